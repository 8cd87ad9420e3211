#include "ClaudeLocalData.h"

#include <signal.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

namespace tarnwick::ClaudeLocalData {

namespace fs = std::filesystem;

namespace {

using cjson::Json;

const Json* member(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Claude Code's files count booleans as the numbers 1 and 0.
std::optional<double> number(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    return std::nullopt;
}
std::optional<double> number(const Json& obj, const char* key) {
    return number(member(obj, key));
}

std::optional<std::string> text(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A process id from outside: a whole number in 1...INT32_MAX, never a boolean
// (0 and -1 would name process groups or every process to kill()).
std::optional<std::int32_t> processID(const Json* v) {
    if (!v || !v->is_number()) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u < 1 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(u);
    }
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i < 1 || i > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
        return static_cast<std::int32_t>(i);
    }
    const double d = v->get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < 1 || d > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(d);
}

fs::path expandTilde(const std::string& path, const fs::path& home) {
    if (path == "~") return home;
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return home / path.substr(2);
    return path;
}

// Each Unicode scalar of valid UTF-8 becomes one character: kept when `keep`
// says so, else "-". Continuation bytes belong to their scalar.
std::string encodeComponent(std::string_view s, bool keepUnderscore) {
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) == 0x80) continue;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          (keepUnderscore && c == '_');
        out.push_back(keep ? ch : '-');
    }
    return out;
}

}  // namespace

fs::path configDirectory(const Environment& environment, const fs::path& home) {
    if (const auto it = environment.find("CLAUDE_CONFIG_DIR"); it != environment.end() && !it->second.empty())
        return expandTilde(it->second, home);
    return home / ".claude";
}

std::optional<Date> millis(const Json* value) {
    const auto n = number(value);
    if (!n) return std::nullopt;
    const double seconds = *n > 10'000'000'000.0 ? *n / 1000.0 : *n;
    return dateFromUnixSecondsSaturating(seconds);
}

std::optional<SessionFile> parseSessionFile(std::string_view bytes) {
    const auto root = parseAgentObject(bytes);
    if (!root) return std::nullopt;
    SessionFile f;
    const auto pid = processID(member(*root, "pid"));
    if (!pid) return std::nullopt;
    f.pid = *pid;
    const auto sid = text(*root, "sessionId");
    if (!sid || sid->empty()) return std::nullopt;
    f.sessionID = *sid;
    f.cwd = text(*root, "cwd").value_or("");
    f.startedAt = millis(member(*root, "startedAt"));
    f.status = text(*root, "status");
    if (const Json* s = member(*root, "statusUpdatedAt"))
        f.statusUpdatedAt = millis(s);
    else
        f.statusUpdatedAt = millis(member(*root, "updatedAt"));
    f.version = text(*root, "version");
    f.kind = text(*root, "kind");
    return f;
}

std::vector<SessionFile> readSessionFiles(const fs::path& configDirectory) {
    std::vector<SessionFile> out;
    std::error_code ec;
    fs::directory_iterator it(configDirectory / "sessions", ec);
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        const auto read = readAgentFile(it->path().string(), kMaxSessionFileBytes);
        if (read.status != AgentFileRead::Status::ok) continue;
        if (auto f = parseSessionFile(read.data)) out.push_back(std::move(*f));
    }
    return out;
}

bool processIsAlive(std::int32_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

fs::path transcriptURL(const fs::path& configDirectory, std::string_view cwd, std::string_view sessionID) {
    return configDirectory / "projects" / encodeComponent(cwd, false) / (encodeComponent(sessionID, true) + ".jsonl");
}

std::optional<std::string> lastModel(std::string_view tail) {
    const auto lines = jsonLines(tail);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const auto type = text(*it, "type");
        if (!type || *type != "assistant") continue;
        const Json* message = member(*it, "message");
        if (!message || !message->is_object()) continue;
        auto model = text(*message, "model");
        if (model && !model->empty() && *model != "<synthetic>") return model;
    }
    return std::nullopt;
}

TranscriptInfo transcriptInfo(const fs::path& transcript, std::uint64_t tailBytes) {
    TranscriptInfo info;
    info.activity = modificationDate(transcript.string());
    if (const auto tail = FileTail::read(transcript.string(), tailBytes)) info.model = lastModel(*tail);
    return info;
}

std::vector<UsageLimit> usageFromStatusLine(std::string_view statusLine, Date now) {
    const auto root = parseAgentObject(statusLine);
    if (!root) return {};
    const Json* limits = member(*root, "rate_limits");
    if (!limits || !limits->is_object()) return {};

    const std::array<std::pair<const char*, UsageLimit::Window>, 3> windows{{
        {"five_hour", UsageLimit::Window::fiveHour()},
        {"seven_day", UsageLimit::Window::weekly()},
        {"spend_limit", UsageLimit::Window::spend()},
    }};
    std::vector<UsageLimit> out;
    for (const auto& [key, window] : windows) {
        const Json* entry = member(*limits, key);
        if (!entry || !entry->is_object()) continue;
        const auto used = number(*entry, "used_percentage");
        if (!used) continue;
        std::optional<Date> resetsAt;
        if (const auto r = number(*entry, "resets_at")) resetsAt = dateFromUnixSecondsSaturating(*r);
        UsageLimit limit(AgentTool::claudeCode, window, *used, resetsAt, now, UsageLimit::Source::statusLine);
        if (!limit.isStale(now)) out.push_back(limit);
    }
    return out;
}

std::vector<UsageLimit> usageFromGlobalConfig(std::string_view bytes, Date now) {
    const auto root = parseAgentObject(bytes);
    if (!root) return {};
    const Json* cache = member(*root, "cachedUsageUtilization");
    if (!cache || !cache->is_object()) return {};
    const auto fetched = millis(member(*cache, "fetchedAtMs"));
    if (!fetched) return {};
    const Json* utilization = member(*cache, "utilization");
    if (!utilization || !utilization->is_object()) return {};

    const std::array<std::pair<const char*, UsageLimit::Window>, 2> windows{{
        {"five_hour", UsageLimit::Window::fiveHour()},
        {"seven_day", UsageLimit::Window::weekly()},
    }};
    const Date observed = std::min(now, *fetched);
    std::vector<UsageLimit> out;
    for (const auto& [key, window] : windows) {
        const Json* entry = member(*utilization, key);
        if (!entry || !entry->is_object()) continue;
        const auto used = number(*entry, "utilization");
        if (!used) continue;
        std::optional<Date> resetsAt;
        if (const auto r = text(*entry, "resets_at")) resetsAt = parseISODate(*r);
        // A share in use without a reset time cannot be placed in its window.
        if (!resetsAt && !(*used <= 0)) continue;
        UsageLimit limit(AgentTool::claudeCode, window, *used, resetsAt, observed, UsageLimit::Source::usageCache);
        if (!limit.isStale(now)) out.push_back(limit);
    }
    return out;
}

std::vector<fs::path> globalConfigURLs(const fs::path& configDirectory, const fs::path& home) {
    const fs::path a = configDirectory / ".claude.json";
    const fs::path b = home / ".claude.json";
    if (a.lexically_normal() == b.lexically_normal()) return {b};
    return {b, a};
}

std::vector<UsageLimit> readUsageCache(const fs::path& configDirectory, const fs::path& home, Date now) {
    std::vector<UsageLimit> best;
    for (const auto& file : globalConfigURLs(configDirectory, home)) {
        const auto read = readAgentFile(file.string(), kMaxGlobalConfigBytes);
        if (read.status != AgentFileRead::Status::ok) continue;
        auto limits = usageFromGlobalConfig(read.data, now);
        if (limits.empty()) continue;
        if (best.empty() || limits.front().observedAt > best.front().observedAt) best = std::move(limits);
    }
    return best;
}

std::optional<Date> parseISODate(std::string_view text) {
    return parseAgentDate(text);
}

}  // namespace tarnwick::ClaudeLocalData
