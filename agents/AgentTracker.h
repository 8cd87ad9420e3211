#pragma once
// The session state machine: one AgentSnapshot per coding-agent session and
// the latest usage readings per agent, changed by hook events, held
// approvals, the agents' files and usage reports.
//
// A plain value with no clock, lock or thread: every operation that depends
// on time takes `now`; the owner confines it to one thread. `stuck` is never
// stored, only reported by snapshots() for a running session quiet too long.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ClaudeLocalData.h"
#include "CodexLocalData.h"
#include "HookInput.h"
#include "Models.h"

namespace tarnwick {

class AgentTracker {
public:
    enum class Transition { started, finished, failed };

    // Sessions kept at most: anyone who can reach the bridge socket can name
    // new sessions without end.
    static constexpr std::size_t kDefaultMaxSessions = 300;

    AgentTracker(double stuckAfter, double keepDoneFor, std::size_t maxSessions = kDefaultMaxSessions)
        : stuckAfter_(stuckAfter), keepDoneFor_(keepDoneFor), maxSessions_(std::max<std::size_t>(maxSessions, 1)) {}

    double stuckAfter() const { return stuckAfter_; }
    double keepDoneFor() const { return keepDoneFor_; }

    // Records one hook event; every event stores its session.
    std::optional<Transition> apply(const HookInput& input, AgentTool tool, Date at);

    // With a request the session waits on it too (its agents may each hold
    // one); without one every wait of the session ended with `outcome` (a
    // fallback leaves it waiting for the agent's own prompt).
    void setPendingApproval(const std::optional<ApprovalRequest>& request, const std::string& agentID,
                            std::optional<ApprovalOutcome> outcome, Date at);
    // The wait on one held request ended with `outcome`; none means it ended
    // without a fallback (its call ran: the agent was answered). The session
    // waits as long as any other request is held. Nothing happens for a
    // request the session no longer holds.
    void endPendingApproval(const std::string& agentID, const Uuid& requestID, std::optional<ApprovalOutcome> outcome,
                            Date at);

    // Claude Code's session files; `isAlive` decides whether a file's process
    // still runs. `activity` and `models` are keyed by session id.
    void mergeClaude(const std::vector<ClaudeLocalData::SessionFile>& files,
                     const std::function<bool(std::int32_t)>& isAlive, const std::map<std::string, Date>& activity,
                     const std::map<std::string, std::string>& models, Date now);

    void mergeCodex(const std::vector<CodexLocalData::Rollout>& rollouts, Date now);

    // Readings of `tool` replace older ones of the same window; others are ignored.
    void setUsage(const std::vector<UsageLimit>& limits, AgentTool tool);

    // Waiting, stuck, running, done; later start first within a state.
    std::vector<AgentSnapshot> snapshots(Date now) const;
    // Claude Code's then Codex's readings that are not stale at `now`.
    std::vector<UsageLimit> usageLimits(Date now) const;
    // Forgets done sessions past keepDoneFor, sessions known only from hook
    // events that went quiet without ending (stuck for longer than a done
    // one is kept), and stale readings.
    void prune(Date now);
    std::size_t sessionCount() const { return sessions_.size(); }

private:
    // When a done session ended, for keeping it: end, else last activity, else start.
    static std::optional<Date> referenceTime(const AgentSnapshot& s);
    bool keepsDone(const AgentSnapshot& s, Date now) const;
    // Points the session at its oldest held request, and keeps it waiting
    // while any is held.
    void syncHeld(const std::string& key, AgentSnapshot& s);
    void eraseSession(const std::string& key);
    // Beyond the bound, drops the oldest finished sessions, then the oldest
    // idle ones, then the quietest of the rest; never `keep`, the one just
    // stored, and a session holding an approval only when nothing else is left.
    void enforceBound(const std::string& keep);

    double stuckAfter_;
    double keepDoneFor_;
    std::size_t maxSessions_;
    std::map<std::string, AgentSnapshot> sessions_;
    // A held request and the agent of the session that asked it (none: the
    // main agent), oldest first. Only that agent's own events end it, and the
    // session's end.
    struct HeldMark {
        Uuid id;
        std::optional<std::string> subagentID;
    };
    std::map<std::string, std::vector<HeldMark>> held_;
    std::map<AgentTool, std::vector<UsageLimit>> usage_;
};

}  // namespace tarnwick
