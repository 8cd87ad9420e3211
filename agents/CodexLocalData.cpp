#include "CodexLocalData.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include "HookInput.h"

namespace tarnwick::CodexLocalData {

namespace fs = std::filesystem;
using cjson::Json;

namespace {

using agent_json::date;
using agent_json::member;
using agent_json::text;

std::optional<double> number(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

bool isRolloutName(const std::string& name) {
    return name.size() >= 14 && name.compare(0, 8, "rollout-") == 0 && name.compare(name.size() - 6, 6, ".jsonl") == 0;
}

}  // namespace

std::chrono::year_month_day localCalendarDay(Date date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::chrono::year_month_day{};
    return std::chrono::year{tm.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
           std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
}

fs::path homeDirectory(const Environment& environment, const fs::path& home) {
    if (const auto it = environment.find("CODEX_HOME"); it != environment.end() && !it->second.empty()) {
        const std::string& p = it->second;
        if (p == "~") return home;
        if (p.size() >= 2 && p[0] == '~' && p[1] == '/') return home / p.substr(2);
        return p;
    }
    return home / ".codex";
}

std::vector<fs::path> recentRollouts(const fs::path& home, Date now, double window, const LocalCalendar& calendar) {
    struct Found {
        fs::path path;
        Date modified;
    };
    if (!std::isfinite(window) || window < 0) window = 0;
    // A caller's absurd window must not make us list years of folders.
    const auto days = static_cast<int>(std::min(window / 86'400.0, 3660.0)) + 1;
    const auto today = std::chrono::sys_days{calendar(now)};
    std::vector<Found> found;
    for (int k = 0; k <= days; ++k) {
        const std::chrono::year_month_day ymd{today - std::chrono::days{k}};
        if (!ymd.ok()) continue;
        char rel[32];
        // Cannot be cut short: a valid date takes at most 20 characters here.
        (void)std::snprintf(rel, sizeof rel, "sessions/%04d/%02u/%02u", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        std::error_code ec;
        fs::directory_iterator it(home / rel, ec);
        if (ec) continue;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            if (!isRolloutName(it->path().filename().string())) continue;
            const auto modified = modificationDate(it->path().string());
            if (!modified) continue;
            if (secondsBetween(*modified, now) <= window) found.push_back({it->path(), *modified});
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.modified > b.modified; });
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.path));
    return out;
}

std::vector<UsageLimit> usageFromRateLimits(const Json* rateLimits, std::optional<Date> observedAt, Date now) {
    if (!rateLimits || !rateLimits->is_object()) return {};
    const Date observed = std::min(observedAt.value_or(now), now);
    std::vector<UsageLimit> out;
    for (const char* key : {"primary", "secondary"}) {
        const Json* entry = member(*rateLimits, key);
        if (!entry || !entry->is_object()) continue;
        const auto used = number(*entry, "used_percent");
        if (!used) continue;
        std::int64_t minutes = 0;
        if (const auto m = number(*entry, "window_minutes"); m && *m >= 0 && *m <= kMaxWindowMinutes)
            minutes = static_cast<std::int64_t>(*m);
        std::optional<Date> resetsAt;
        if (const auto r = number(*entry, "resets_at")) {
            resetsAt = dateFromUnixSecondsSaturating(*r);
        } else if (const auto in = number(*entry, "resets_in_seconds"); in && *in >= 0) {
            // Older Codex builds count the reset from the line's own time.
            resetsAt = addSeconds(observedAt.value_or(now), std::min(*in, kMaxWindowMinutes * 60));
        }
        UsageLimit limit(AgentTool::codex, UsageLimit::Window::fromMinutes(minutes), *used, resetsAt, observed,
                         UsageLimit::Source::codexLog);
        if (!limit.isStale(now)) out.push_back(limit);
    }
    return out;
}

namespace {

bool contains(std::string_view line, std::string_view word) {
    // glibc's memmem skips ahead; a plain find stops at every first letter,
    // and these names begin with letters JSON text is full of.
    return ::memmem(line.data(), line.size(), word.data(), word.size()) != nullptr;
}

}  // namespace

const Json& payloadOf(const Json& record) {
    static const Json kEmpty = Json::object();
    const Json* p = member(record, "payload");
    return p && p->is_object() ? *p : kEmpty;
}

void takeSessionMeta(const Json& record, Rollout& r, std::optional<std::string>& cwd) {
    const auto type = text(record, "type");
    if (!type || *type != "session_meta") return;
    const Json& payload = payloadOf(record);
    if (!r.sessionID) {
        r.sessionID = text(payload, "id");
        if (!r.sessionID) r.sessionID = text(payload, "session_id");
    }
    if (!cwd) cwd = text(payload, "cwd");
    if (!r.startedAt) r.startedAt = date(payload, "timestamp");
}

Rollout parseRollout(const std::optional<std::string>& head, std::string_view body, Date now) {
    // What the rollout says is mostly its latest word (the last line's time,
    // the last usage, model, working folder and turn state), so its lines are
    // read from the end and only until each has been found; a line is parsed
    // only when it can hold something still wanted. Only the session's own
    // record is looked for from the start. Codex writes these names as plain
    // text, so a line without the name of a record kind cannot be one.
    std::vector<std::string_view> lines;
    std::optional<Json> headRecord;
    if (head) {
        auto first = jsonLines(*head);
        if (!first.empty()) headRecord = std::move(first.front());
    }
    for (std::size_t pos = 0; pos < body.size();) {
        auto lf = body.find('\n', pos);
        if (lf == std::string_view::npos) lf = body.size();
        if (lf > pos) lines.push_back(body.substr(pos, lf - pos));
        pos = lf + 1;
    }

    Rollout r;
    bool needTime = true, needUsage = true, needModel = true, needCwd = true, needTurn = true;
    std::optional<std::string> turnCwd;
    // The tool calls after the latest turn marker, as met from the end: an
    // output comes after its call, so a call met with no output met before
    // it has none yet. Met from the end, the earliest output is met last.
    std::map<std::string, std::optional<Date>> outputs;
    std::vector<ToolCall> calls;
    std::optional<Date> lastOutputAt;
    const auto take = [&](const Json& record) {
        const auto ts = date(record, "timestamp");
        if (needTime && ts) {
            r.lastEventAt = ts;
            needTime = false;
        }
        const auto type = text(record, "type");
        if (!type) return;
        const Json& payload = payloadOf(record);
        if (*type == "turn_context") {
            if (needModel) {
                if (auto m = text(payload, "model")) {
                    r.model = std::move(m);
                    needModel = false;
                }
            }
            if (needCwd) {
                if (auto c = text(payload, "cwd")) {
                    turnCwd = std::move(c);
                    needCwd = false;
                }
            }
        } else if (*type == "response_item" && needTurn) {
            const auto item = text(payload, "type");
            const auto call = text(payload, "call_id");
            if (!item || !call) return;
            if (*item == "function_call_output" || *item == "custom_tool_call_output") {
                outputs[*call] = ts;
                if (!lastOutputAt) lastOutputAt = ts;
            } else if (*item == "function_call" || *item == "custom_tool_call") {
                const auto output = outputs.find(*call);
                calls.push_back(
                    {*call, ts, output == outputs.end() ? std::nullopt : output->second, callCommand(payload)});
                // Only the outputs after it answer it.
                if (output != outputs.end()) outputs.erase(output);
            }
        } else if (*type == "event_msg") {
            const auto event = text(payload, "type");
            if (!event) return;
            if (*event == "task_started" || *event == "task_complete" || *event == "turn_aborted") {
                if (needTurn) {
                    r.turnInProgress = *event == "task_started";
                    if (r.turnInProgress) {
                        r.turnStartedAt = ts;
                        std::reverse(calls.begin(), calls.end());
                        boundCalls(calls);
                        r.callAwaitsOutput =
                            std::any_of(calls.begin(), calls.end(), [](const ToolCall& c) { return !c.outputAt; });
                        r.calls = std::move(calls);
                        r.lastCallOutputAt = lastOutputAt;
                    } else {
                        r.turnEndedAt = ts;
                        r.turnAborted = *event == "turn_aborted";
                    }
                }
                needTurn = false;
            } else if (*event == "token_count" && needUsage) {
                auto limits = usageFromRateLimits(member(payload, "rate_limits"), ts, now);
                if (!limits.empty()) {
                    r.usage = std::move(limits);
                    needUsage = false;
                }
            }
        }
    };
    const auto mayHold = [&](std::string_view line) {
        return needTime || (needUsage && contains(line, "token_count")) ||
               ((needModel || needCwd) && contains(line, "turn_context")) ||
               (needTurn && (contains(line, "task_started") || contains(line, "task_complete") ||
                             contains(line, "turn_aborted") || contains(line, "_call")));
    };
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!(needTime || needUsage || needModel || needCwd || needTurn)) break;
        if (!mayHold(*it)) continue;
        if (auto record = parseAgentObject(*it)) take(*record);
    }
    if (headRecord) take(*headRecord);
    r.turnKnown = !needTurn;

    // The session's record: the first that names each of its fields.
    std::optional<std::string> metaCwd;
    const auto takeMeta = [&](const Json& record) { takeSessionMeta(record, r, metaCwd); };
    if (headRecord) takeMeta(*headRecord);
    for (const auto line : lines) {
        if (r.sessionID && metaCwd && r.startedAt) break;
        if (!contains(line, "session_meta")) continue;
        if (auto record = parseAgentObject(line)) takeMeta(*record);
    }
    // A turn's folder is newer than the session's.
    r.cwd = turnCwd ? std::move(turnCwd) : std::move(metaCwd);
    return r;
}

std::uint64_t commandDigest(std::string_view command) {
    return std::hash<std::string_view>{}(command);
}

std::optional<std::uint64_t> callCommand(const Json& payload) {
    if (text(payload, "type") != "function_call") return std::nullopt;
    const auto arguments = text(payload, "arguments");
    if (!arguments) return std::nullopt;
    const auto parsed = parseAgentObject(*arguments);
    if (!parsed) return std::nullopt;
    const auto command = HookInput::commandOf(*parsed);
    if (!command) return std::nullopt;
    return commandDigest(*command);
}

void boundCalls(std::vector<ToolCall>& calls) {
    if (calls.size() <= kMaxTurnCalls) return;
    std::size_t excess = calls.size() - kMaxTurnCalls;
    // A call still waiting tells whether Codex asks; an answered one only
    // when its output came.
    std::vector<ToolCall> kept;
    kept.reserve(kMaxTurnCalls);
    for (auto& c : calls) {
        if (excess > 0 && c.outputAt) {
            --excess;
            continue;
        }
        kept.push_back(std::move(c));
    }
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(excess));
    calls = std::move(kept);
}

std::optional<Rollout> readRollout(const fs::path& file, Date now, std::uint64_t tailBytes) {
    std::uint64_t size = 0;
    if (!AgentFileHandle::openRegular(file.string(), &size)) return std::nullopt;
    const auto body = FileTail::read(file.string(), tailBytes);
    if (!body) return std::nullopt;
    const auto head = FileTail::firstLine(file.string(), kHeadBytes);
    auto rollout = parseRollout(head, *body, now);
    // The whole file without a marker: no turn has started.
    if (body->size() >= size) rollout.turnKnown = true;
    if (const auto modified = modificationDate(file.string()))
        rollout.lastEventAt = std::max(rollout.lastEventAt.value_or(*modified), *modified);
    return rollout;
}

std::vector<UsageLimit> latestUsage(const fs::path& home, Date now, double window, std::size_t maxFiles,
                                    const LocalCalendar& calendar) {
    if (maxFiles == 0) return {};
    auto files = recentRollouts(home, now, window, calendar);
    if (files.size() > maxFiles) files.resize(maxFiles);
    for (const auto& f : files) {
        const auto bytes = FileTail::read(f.string(), kUsageTailBytes);
        if (!bytes) continue;
        auto rollout = parseRollout(std::nullopt, *bytes, now);
        if (!rollout.usage.empty()) return rollout.usage;
    }
    return {};
}

}  // namespace tarnwick::CodexLocalData
