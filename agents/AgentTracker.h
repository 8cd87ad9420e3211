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
#include <set>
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

    // The bridge's marks on a session's permission requests: only the bridge
    // sets and ends them (events never do), and the session's end forgets
    // them. A held request waits for a decision here or on the phone; one
    // asked in the agent's own terminal (never held, or its hold ended with
    // "fallback") waits there. The session waits while any mark stays, and
    // runs again when the last one ends otherwise; its row shows the oldest
    // held request.
    //
    // With a request: it is held. Without one: every mark of the session
    // ends with `outcome`.
    void setPendingApproval(const std::optional<ApprovalRequest>& request, const std::string& agentID,
                            std::optional<ApprovalOutcome> outcome, Date at);
    // One mark ends with `outcome`: "fallback" leaves the request waiting in
    // the agent's terminal; anything else, or none (its call ran, its agent
    // went on), ends it. Nothing happens for a request the session has no
    // mark of.
    void endPendingApproval(const std::string& agentID, const Uuid& requestID, std::optional<ApprovalOutcome> outcome,
                            Date at);
    // A request that is not held: its agent asks in its own terminal.
    void setTerminalWait(const std::string& agentID, const Uuid& requestID, Date at);
    // Whether the session still has a mark of the request.
    bool waitsOn(const std::string& agentID, const Uuid& requestID) const;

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
    // while any mark stays.
    void syncHeld(const std::string& key, AgentSnapshot& s);
    // The session's work goes on beyond the main agent's turn: a subagent
    // runs, or a request waits.
    bool goesOn(const std::string& key) const;
    // Ends one mark; the session runs again when it was the last.
    void endMark(const std::string& key, AgentSnapshot& s, const Uuid& requestID);
    void eraseSession(const std::string& key);
    // Beyond the bound, drops the oldest finished sessions, then the oldest
    // idle ones, then the quietest of the rest; never `keep`, the one just
    // stored, and a session holding an approval only when nothing else is left.
    void enforceBound(const std::string& keep);

    double stuckAfter_;
    double keepDoneFor_;
    std::size_t maxSessions_;
    std::map<std::string, AgentSnapshot> sessions_;
    // Per session, oldest first.
    struct WaitMark {
        Uuid id;
        bool held;
    };
    std::map<std::string, std::vector<WaitMark>> marks_;
    // Claude Code's subagents of a session that started and have not
    // stopped, and whether one stopped since the main agent's last stop
    // (Claude Code then brings the main agent a turn to hear of it).
    struct Subagents {
        std::set<std::string> running;
        bool turnDue = false;
    };
    std::map<std::string, Subagents> subagents_;
    // Running subagents, and requests asked in the terminal, kept per
    // session: the socket's peers name them.
    static constexpr std::size_t kMaxPerSession = 256;
    std::map<AgentTool, std::vector<UsageLimit>> usage_;
};

}  // namespace tarnwick
