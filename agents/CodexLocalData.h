#pragma once
// Readers of what Codex keeps on disk about its sessions: its home folder,
// the rollout files of recent days, what one rollout says about its session,
// and the newest usage limits Codex recorded.
//
// Stateless; nothing here throws, logs or writes. Rollouts are outside input,
// read only through the bounded readers of AgentFiles.h (a tail, a first line
// of at most 256 KiB). CodexRolloutReader.h reads them on from poll to poll.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AgentFiles.h"
#include "AgentProcess.h"
#include "Models.h"

namespace tarnwick::CodexLocalData {

using Environment = std::map<std::string, std::string>;

// The calendar day a date falls on where the user is. Codex files its
// rollouts by local date, so the readers take the calendar from the caller.
using LocalCalendar = std::function<std::chrono::year_month_day(Date)>;
// The process's time zone (localtime_r).
std::chrono::year_month_day localCalendarDay(Date date);

// A tool call of the turn in progress, by the id Codex gives it.
struct ToolCall {
    std::string id;
    std::optional<Date> calledAt;
    // When its first output was written; absent while it runs or Codex asks
    // in its own prompt whether it may.
    std::optional<Date> outputAt;
    // What it runs (commandDigest of its command), when its arguments name
    // a command: the one thing Codex's hook input shares with it, which has
    // no call id. Calls asked for side by side are told apart by it.
    std::optional<std::uint64_t> command;

    bool operator==(const ToolCall&) const = default;
};

struct Rollout {
    std::optional<std::string> sessionID;
    std::optional<std::string> cwd;
    std::optional<Date> startedAt;
    std::optional<std::string> model;
    bool turnInProgress = false;
    std::optional<Date> lastEventAt;
    std::vector<UsageLimit> usage;
    // The turn in progress holds a tool call whose output is not written
    // yet: the call runs, or Codex asks in its own prompt whether it may.
    bool callAwaitsOutput = false;
    // When the turn in progress last wrote a call's output.
    std::optional<Date> lastCallOutputAt;
    // When the latest turn ended, if it has, and whether it was cut short
    // (the user said No in Codex's prompt, or interrupted it).
    std::optional<Date> turnEndedAt;
    bool turnAborted = false;
    // False when what was read held no turn marker: whether a turn runs is
    // then not known, and `turnInProgress` says nothing.
    bool turnKnown = true;
    // The calls of the turn in progress (or of what was read, when the turn
    // is unknown), oldest first; at most `kMaxTurnCalls`, the oldest answered
    // ones dropped first.
    std::vector<ToolCall> calls;
    // The live Codex processes that hold the file open, as the reader's
    // caller found them; none when it did not look or could not tell. Held
    // by none, or only by a Codex started after the turn began (one resumed
    // at its prompt), an open turn is one its Codex left when it went.
    std::optional<std::vector<AgentProcess>> holders;
    // When the turn in progress began (its start marker's time): a Codex
    // started after it cannot be the one running it.
    std::optional<Date> turnStartedAt;

    bool operator==(const Rollout&) const = default;
};

inline constexpr std::uint64_t kHeadBytes = 262'144;
inline constexpr std::size_t kMaxTurnCalls = 256;
inline constexpr std::uint64_t kUsageTailBytes = 524'288;
// A window length beyond this (about 19 years) is no window at all.
inline constexpr double kMaxWindowMinutes = 1e7;

// $CODEX_HOME (a leading "~" expanded), else ~/.codex.
std::filesystem::path homeDirectory(const Environment& environment, const std::filesystem::path& home);

// "rollout-*.jsonl" files of the day folders sessions/YYYY/MM/DD from today
// back to window/86400 + 1 days, modified at most `window` seconds before
// now, newest first (a stable sort: today's folder, then listing order).
std::vector<std::filesystem::path> recentRollouts(const std::filesystem::path& home, Date now, double window,
                                                  const LocalCalendar& calendar = localCalendarDay);

// Absent only when the file's tail cannot be read.
std::optional<Rollout> readRollout(const std::filesystem::path& file, Date now, std::uint64_t tailBytes);

// The limits of the newest of the first `maxFiles` recent rollouts that
// yields any; empty when none does.
std::vector<UsageLimit> latestUsage(const std::filesystem::path& home, Date now, double window, std::size_t maxFiles,
                                    const LocalCalendar& calendar = localCalendarDay);

// `turnKnown` is false when neither holds a turn marker.
Rollout parseRollout(const std::optional<std::string>& head, std::string_view body, Date now);

// A command as calls keep it: a digest, so that a turn's calls stay small
// however long the scripts they run.
std::uint64_t commandDigest(std::string_view command);
// What a "function_call" record's payload runs, from its "arguments" (JSON
// in a string); absent for other calls and for arguments that name none.
std::optional<std::uint64_t> callCommand(const cjson::Json& payload);

// Keeps `calls` (oldest first) within kMaxTurnCalls: the oldest answered
// calls go first, then the oldest of the rest.
void boundCalls(std::vector<ToolCall>& calls);

// A record's "payload" object, or an empty one.
const cjson::Json& payloadOf(const cjson::Json& record);

// Takes from a "session_meta" record what `r` (and `cwd`) does not hold yet:
// the session's id, where it runs and when it began. Other records change nothing.
void takeSessionMeta(const cjson::Json& record, Rollout& r, std::optional<std::string>& cwd);

// "primary" then "secondary" of one token-count event; stale limits dropped.
std::vector<UsageLimit> usageFromRateLimits(const cjson::Json* rateLimits, std::optional<Date> observedAt, Date now);

}  // namespace tarnwick::CodexLocalData
