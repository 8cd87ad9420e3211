#include "ClaudeLocalData.h"

#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

namespace tarnwick::ClaudeLocalData {

namespace fs = std::filesystem;

namespace {

using cjson::Json;

using agent_json::member;
using agent_json::text;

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
    // From the last line back, parsing only lines that can be an answer of
    // the model: the tail's other lines (long tool output, mostly) are never
    // parsed. Claude Code writes its lines with JSON.stringify, which never
    // escapes a letter, so an answer line holds the bytes of "assistant".
    std::size_t end = tail.size();
    while (end > 0) {
        const void* lf = ::memrchr(tail.data(), '\n', end);
        const std::size_t start = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - tail.data()) + 1 : 0;
        const std::string_view line = tail.substr(start, end - start);
        end = start > 0 ? start - 1 : 0;
        if (line.empty() || line.find("assistant") == std::string_view::npos) continue;
        const auto obj = parseAgentObject(line);
        if (!obj) continue;
        const auto type = text(*obj, "type");
        if (!type || *type != "assistant") continue;
        const Json* message = member(*obj, "message");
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

namespace {

std::optional<GlobalConfigUsage> usageOfRoot(const Json& root) {
    const Json* cache = member(root, "cachedUsageUtilization");
    if (!cache || !cache->is_object()) return std::nullopt;
    const auto fetched = millis(member(*cache, "fetchedAtMs"));
    if (!fetched) return std::nullopt;
    const Json* utilization = member(*cache, "utilization");
    if (!utilization || !utilization->is_object()) return std::nullopt;

    const std::array<std::pair<const char*, UsageLimit::Window>, 2> windows{{
        {"five_hour", UsageLimit::Window::fiveHour()},
        {"seven_day", UsageLimit::Window::weekly()},
    }};
    GlobalConfigUsage usage{*fetched, {}};
    for (const auto& [key, window] : windows) {
        const Json* entry = member(*utilization, key);
        if (!entry || !entry->is_object()) continue;
        const auto used = number(*entry, "utilization");
        if (!used) continue;
        std::optional<Date> resetsAt;
        if (const auto r = text(*entry, "resets_at")) resetsAt = parseISODate(*r);
        // A share in use without a reset time cannot be placed in its window.
        if (!resetsAt && !(*used <= 0)) continue;
        usage.windows.push_back({window, *used, resetsAt});
    }
    return usage;
}

}  // namespace

std::optional<GlobalConfigUsage> parseGlobalConfigUsage(std::string_view bytes) {
    const auto root = parseAgentObject(bytes);
    if (!root) return std::nullopt;
    return usageOfRoot(*root);
}

std::vector<UsageLimit> usageLimits(const GlobalConfigUsage& usage, Date now) {
    const Date observed = std::min(now, usage.fetched);
    std::vector<UsageLimit> out;
    for (const auto& w : usage.windows) {
        UsageLimit limit(AgentTool::claudeCode, w.window, w.used, w.resetsAt, observed, UsageLimit::Source::usageCache);
        if (!limit.isStale(now)) out.push_back(limit);
    }
    return out;
}

std::vector<UsageLimit> usageFromGlobalConfig(std::string_view bytes, Date now) {
    const auto usage = parseGlobalConfigUsage(bytes);
    return usage ? usageLimits(*usage, now) : std::vector<UsageLimit>{};
}

std::vector<fs::path> globalConfigURLs(const fs::path& configDirectory, const fs::path& home) {
    const fs::path a = configDirectory / ".claude.json";
    const fs::path b = home / ".claude.json";
    if (a.lexically_normal() == b.lexically_normal()) return {b};
    return {b, a};
}

namespace {

// The later fetch wins; on a tie the file listed first (the home folder's).
void keepLatest(std::vector<UsageLimit>& best, std::vector<UsageLimit> limits) {
    if (limits.empty()) return;
    if (best.empty() || limits.front().observedAt > best.front().observedAt) best = std::move(limits);
}

}  // namespace

std::vector<UsageLimit> readUsageCache(const fs::path& configDirectory, const fs::path& home, Date now) {
    std::vector<UsageLimit> best;
    for (const auto& file : globalConfigURLs(configDirectory, home)) {
        const auto read = readAgentFile(file.string(), kMaxGlobalConfigBytes);
        if (read.status != AgentFileRead::Status::ok) continue;
        keepLatest(best, usageFromGlobalConfig(read.data, now));
    }
    return best;
}

namespace {

constexpr std::int64_t kStillWritingNs = 2'000'000'000;
constexpr std::size_t kTrimAfterBytes = 4 << 20;

std::int64_t nanosecondsSinceEpoch(Date d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
}

}  // namespace

std::vector<UsageLimit> UsageCacheReader::read(const fs::path& configDirectory, const fs::path& home, Date now) {
    std::vector<UsageLimit> best;
    std::map<std::string, Seen> kept;
    for (const auto& file : globalConfigURLs(configDirectory, home)) {
        const std::string path = file.string();
        struct stat st {};
        // A file that cannot be read is skipped, as it was found.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        Seen now_{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, std::nullopt};
        const auto known = files_.find(path);
        if (known != files_.end() && known->second.device == now_.device && known->second.inode == now_.inode &&
            known->second.size == now_.size && known->second.modifiedNs == now_.modifiedNs) {
            now_.usage = known->second.usage;
        } else {
            std::uint64_t size = 0;
            const auto h = AgentFileHandle::openRegular(path, &size);
            if (!h || size > kMaxGlobalConfigBytes) continue;
            struct stat opened {};
            const auto data = h.readAt(0, kMaxGlobalConfigBytes + 1);
            if (!data || data->size() > kMaxGlobalConfigBytes) continue;
            ++parses_;
            // Remembered under what the open file says it is: a write that
            // lands between stat and read is seen by the next call.
            if (::fstat(h.get(), &opened) == 0) {
                now_.device = static_cast<std::uint64_t>(opened.st_dev);
                now_.inode = static_cast<std::uint64_t>(opened.st_ino);
                now_.size = data->size() == static_cast<std::uint64_t>(opened.st_size)
                                ? static_cast<std::uint64_t>(opened.st_size)
                                : std::numeric_limits<std::uint64_t>::max();
                now_.modifiedNs =
                    static_cast<std::int64_t>(opened.st_mtim.tv_sec) * 1'000'000'000 + opened.st_mtim.tv_nsec;
            }
            if (auto root = parseAgentObject(*data)) {
                now_.usage = usageOfRoot(*root);
                root.reset();
                // The parsed tree of a large file is many small blocks the
                // allocator would otherwise keep resident between polls.
                if (data->size() >= kTrimAfterBytes) ::malloc_trim(0);
            } else if (now_.modifiedNs >= nanosecondsSinceEpoch(now) - kStillWritingNs) {
                // Perhaps caught in the middle of a write whose end lands in
                // the same clock tick: read again next time. A file broken
                // for longer is left until it changes.
                now_.size = std::numeric_limits<std::uint64_t>::max();
            }
        }
        if (now_.usage) keepLatest(best, usageLimits(*now_.usage, now));
        kept[path] = std::move(now_);
    }
    files_ = std::move(kept);
    return best;
}

std::optional<Date> parseISODate(std::string_view text) {
    return parseAgentDate(text);
}

}  // namespace tarnwick::ClaudeLocalData
