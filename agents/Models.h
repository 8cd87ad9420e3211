#pragma once
// The agent library's shared values: which agent, one session, one usage-limit
// reading, one approval request and its outcome.
//
// Plain values: copyable, compared field by field, free of clocks, locks and
// threads. Everything that depends on time takes `now` from the caller.
// JSON coding is by field name through the companion JSON rules (cjson::Codec
// specialisations below); dates on the agent bridge are whole-second UTC text,
// and a date with a fraction of a second is refused when read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Companion/CompanionJson.h"
#include "Iso8601.h"
#include "Uuid.h"

namespace tarnwick {

enum class AgentTool { claudeCode, codex };

inline constexpr cjson::RawTable<AgentTool> kAgentToolTable{
    {{AgentTool::claudeCode, "claudeCode"}, {AgentTool::codex, "codex"}}};

inline std::string rawValue(AgentTool t) {
    return kAgentToolTable.text(t);
}
std::string displayName(AgentTool tool);
inline constexpr AgentTool kAllAgentTools[] = {AgentTool::claudeCode, AgentTool::codex};

enum class AgentState { running, needsApproval, done, stuck };

inline constexpr cjson::RawTable<AgentState> kAgentStateTable{{{AgentState::running, "running"},
                                                               {AgentState::needsApproval, "needsApproval"},
                                                               {AgentState::done, "done"},
                                                               {AgentState::stuck, "stuck"}}};

// The last path component with trailing separators ignored; when that is empty
// (an empty path, or "/"), the path itself.
std::string lastPathComponentOrSelf(std::string_view path);

struct AgentSnapshot {
    AgentTool tool = AgentTool::claudeCode;
    std::string sessionID;
    std::string project;
    std::string cwd;
    AgentState state = AgentState::running;
    std::optional<Date> startedAt;
    std::optional<Date> lastActivity;
    std::optional<Date> endedAt;
    std::optional<std::string> model;
    std::optional<std::int32_t> pid;
    // The oldest of the session's held requests, the one its card shows.
    std::optional<Uuid> pendingApprovalID;
    // How many requests the session has held in all: its agents (Claude
    // Code's subagents beside the main one) may each be waiting on one.
    int pendingApprovalCount = 0;

    AgentSnapshot() = default;
    AgentSnapshot(AgentTool tool, std::string sessionID, std::string cwd, AgentState state,
                  std::optional<Date> startedAt = std::nullopt, std::optional<Date> lastActivity = std::nullopt,
                  std::optional<Date> endedAt = std::nullopt, std::optional<std::string> model = std::nullopt,
                  std::optional<std::int32_t> pid = std::nullopt, std::optional<Uuid> pendingApprovalID = std::nullopt);

    static std::string projectName(std::string_view cwd) { return lastPathComponentOrSelf(cwd); }

    // "<tool raw value>:<sessionID>": the tracker's key and the phone's agent id.
    std::string id() const { return rawValue(tool) + ":" + sessionID; }
    // Seconds from start to end (or now), never negative; absent without a start.
    std::optional<double> elapsed(Date now) const;

    bool operator==(const AgentSnapshot&) const = default;
};

struct UsageLimit {
    // fiveHour, weekly, spend, or a window of any other length in minutes.
    struct Window {
        enum class Case { fiveHour, weekly, spend, minutes };
        Case kind = Case::fiveHour;
        std::int64_t n = 0;  // meaningful for `minutes` only

        static Window fiveHour() { return {Case::fiveHour, 0}; }
        static Window weekly() { return {Case::weekly, 0}; }
        static Window spend() { return {Case::spend, 0}; }
        static Window minutes(std::int64_t n) { return {Case::minutes, n}; }
        // 300 is fiveHour, 10080 weekly, anything else minutes(n).
        static Window fromMinutes(std::int64_t n);

        std::optional<double> duration() const;
        std::string label() const;
        // (kind text of the phone's usage window, window length in minutes)
        std::pair<std::string, std::optional<std::int64_t>> wire() const;
        // Sort key of a tool's limits: five-hour, weekly, other lengths
        // shortest first, spend last.
        std::int64_t orderRank() const;

        bool operator==(const Window& o) const { return kind == o.kind && (kind != Case::minutes || n == o.n); }
    };

    enum class Source { statusLine, usageCache, codexLog };

    AgentTool tool = AgentTool::claudeCode;
    Window window;
    double usedPercent = 0;
    std::optional<Date> resetsAt;
    Date observedAt;
    std::optional<Source> source;
    std::optional<bool> isEstimate;

    UsageLimit() = default;
    // Clamps usedPercent into 0...100; NaN becomes 0. Decoding keeps the value as sent.
    UsageLimit(AgentTool tool, Window window, double usedPercent, std::optional<Date> resetsAt, Date observedAt,
               std::optional<Source> source = std::nullopt, std::optional<bool> isEstimate = std::nullopt);

    std::optional<double> duration() const { return window.duration(); }
    bool isSameWindow(const UsageLimit& other) const { return tool == other.tool && window == other.window; }
    // The window this reading describes is over.
    bool isStale(Date now) const;

    bool operator==(const UsageLimit&) const = default;
};

inline constexpr cjson::RawTable<UsageLimit::Source> kUsageSourceTable{{{UsageLimit::Source::statusLine, "statusLine"},
                                                                        {UsageLimit::Source::usageCache, "usageCache"},
                                                                        {UsageLimit::Source::codexLog, "codexLog"}}};

struct ApprovalRequest {
    enum class Kind { command, edit, other };

    Uuid id;
    AgentTool tool = AgentTool::claudeCode;
    std::string sessionID;
    std::string cwd;
    std::string project;
    std::string toolName;
    Kind kind = Kind::other;
    std::string summary;
    std::optional<std::string> detail;
    Date createdAt;
    // The Claude Code subagent that asks (HookInput::subagentID); absent for
    // the main agent. A session's agents ask, and are answered, apart.
    std::optional<std::string> subagentID;

    ApprovalRequest() = default;
    ApprovalRequest(Uuid id, AgentTool tool, std::string sessionID, std::string cwd, std::string toolName, Kind kind,
                    std::string summary, std::optional<std::string> detail, Date createdAt);

    // The AgentSnapshot id of the asking session.
    std::string agentID() const { return rawValue(tool) + ":" + sessionID; }

    bool operator==(const ApprovalRequest&) const = default;
};

inline constexpr cjson::RawTable<ApprovalRequest::Kind> kApprovalKindTable{{{ApprovalRequest::Kind::command, "command"},
                                                                            {ApprovalRequest::Kind::edit, "edit"},
                                                                            {ApprovalRequest::Kind::other, "other"}}};

// "fallback" is no decision: the agent asks its user itself.
enum class ApprovalOutcome { allow, deny, fallback };

inline constexpr cjson::RawTable<ApprovalOutcome> kApprovalOutcomeTable{
    {{ApprovalOutcome::allow, "allow"}, {ApprovalOutcome::deny, "deny"}, {ApprovalOutcome::fallback, "fallback"}}};

// Seconds since 1970 as a date, saturating at the representable range so that
// an absurd number from outside cannot overflow the clock's integer.
Date dateFromUnixSecondsSaturating(double seconds);

namespace agentjson {
// Whole-second internet date-time; a fraction of a second is refused.
Date decodeDate(const cjson::Json& j);
std::optional<Date> optionalDate(const cjson::Json& obj, std::string_view key);
}  // namespace agentjson

}  // namespace tarnwick

namespace tarnwick::cjson {

template <>
struct Codec<AgentTool> {
    static Json encode(AgentTool v) { return kAgentToolTable.encode(v); }
    static AgentTool decode(const Json& j) { return kAgentToolTable.decode(j); }
};
template <>
struct Codec<AgentState> {
    static Json encode(AgentState v) { return kAgentStateTable.encode(v); }
    static AgentState decode(const Json& j) { return kAgentStateTable.decode(j); }
};
template <>
struct Codec<UsageLimit::Source> {
    static Json encode(UsageLimit::Source v) { return kUsageSourceTable.encode(v); }
    static UsageLimit::Source decode(const Json& j) { return kUsageSourceTable.decode(j); }
};
template <>
struct Codec<ApprovalRequest::Kind> {
    static Json encode(ApprovalRequest::Kind v) { return kApprovalKindTable.encode(v); }
    static ApprovalRequest::Kind decode(const Json& j) { return kApprovalKindTable.decode(j); }
};
template <>
struct Codec<ApprovalOutcome> {
    static Json encode(ApprovalOutcome v) { return kApprovalOutcomeTable.encode(v); }
    static ApprovalOutcome decode(const Json& j) { return kApprovalOutcomeTable.decode(j); }
};
template <>
struct Codec<UsageLimit::Window> {
    static Json encode(const UsageLimit::Window& w);
    static UsageLimit::Window decode(const Json& j);
};
template <>
struct Codec<AgentSnapshot> {
    static Json encode(const AgentSnapshot& s);
    static AgentSnapshot decode(const Json& j);
};
template <>
struct Codec<UsageLimit> {
    static Json encode(const UsageLimit& u);
    static UsageLimit decode(const Json& j);
};
template <>
struct Codec<ApprovalRequest> {
    static Json encode(const ApprovalRequest& r);
    static ApprovalRequest decode(const Json& j);
};

}  // namespace tarnwick::cjson
