#pragma once
// The session state machine: one AgentSnapshot per coding-agent session and
// the latest usage readings per agent, changed by hook events, the agents'
// files and usage reports. Which permission requests a session waits on is
// its owner's to keep; the tracker reads it through a view.
//
// A plain value with no clock, lock or thread: every operation that depends
// on time takes `now`; the owner confines it to one thread. `stuck` is never
// stored, only reported by snapshots() for a running session quiet too long.

#include <algorithm>
#include <chrono>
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

    // What a session waits on, as the tracker's owner keeps it: its
    // permission requests still open, oldest first, each held here (for a
    // decision here or on the phone) or asked in the agent's own terminal.
    // The session waits while any is open; its row shows the oldest held
    // one. The owner alone starts and ends them: the tracker only reads this
    // view, whenever it reports or weighs a session.
    struct OpenRequest {
        OpenRequest(Uuid id, bool held, std::optional<std::string> subagentID = std::nullopt)
            : id(id), held(held), subagentID(std::move(subagentID)) {}
        Uuid id;
        bool held = false;
        // The subagent that asked; none: the main agent.
        std::optional<std::string> subagentID;
    };
    using WaitView = std::function<std::vector<OpenRequest>(const std::string& sessionKey)>;
    // Kept for the tracker's life; none: nothing waits.
    void setWaitView(WaitView view) { waits_ = std::move(view); }

    // Whether the session is known and its work not over.
    bool isOpen(const std::string& key) const;
    // Whether the session's file tells of a live Claude Code process.
    bool hasProcess(const std::string& key) const;
    // Whether one of the session's live Claude Code processes (a resumed
    // session may run in several) works or waits, as its file last read
    // says: the session goes on whatever another of them does.
    bool processWorks(const std::string& key) const;
    // Whether the session's subagent still runs (or waits for the turn that
    // tells of its end).
    bool subagentRuns(const std::string& key, const std::string& subagentID) const;

    // Claude Code's session files; `isAlive` decides whether a file's process
    // still runs. `activity` and `models` are keyed by session id.
    void mergeClaude(const std::vector<ClaudeLocalData::SessionFile>& files,
                     const std::function<bool(std::int32_t)>& isAlive, const std::map<std::string, Date>& activity,
                     const std::map<std::string, std::string>& models, Date now);

    // Codex's rollouts. The processes found holding one (`holders`) are
    // its session's, watched as those its hook events name. An open turn
    // runs only while one of the session's processes that may run it lives:
    // one a prompt, tool or permission hook named, or one that started no
    // later than the turn began. Held by none of those (its Codex went while
    // nobody watched, or a Codex resumed since idles at its prompt), it
    // leaves the session done, or ends it. A session first met here whose
    // turn is over, or so left, ended at its rollout's last event. Holders
    // unknown: the open turn runs unless the processes named as running it
    // have all gone, or, none named, the process it was watched in has.
    // Nor does who holds it tell of a session one of whose prompt, tool or
    // permission hooks found no Codex: its Codex is out of the look's sight,
    // and its open turn runs until the rollout says it is over.
    void mergeCodex(const std::vector<CodexLocalData::Rollout>& rollouts, Date now);
    // When the machine booted, by the wall clock as the scan whose rollouts
    // are merged next read it. A turn's start, first read there, is counted
    // from boot with it once, and so compared with the processes' starts
    // (which the kernel counts from boot) whatever the wall clock does
    // after. Unknown until set, and then any live process of a session may
    // run a turn first read meanwhile.
    void setBootTime(Date booted) { bootedAt_ = booted; }

    // Codex's processes, as its hook events name them and as found holding
    // its rollout (a resumed session may run in several). A killed Codex
    // sends no end and leaves its turn open in its rollout: its process is
    // what tells that it is gone.
    // Every process recorded, for the owner to look at off this thread.
    std::vector<AgentProcess> codexProcesses() const;
    // What the owner found of them: whether each looked-at one still runs
    // (one recorded since is not in the map, and stays). A session whose
    // last process is gone has ended, at `now`, its open requests with it;
    // its rollout's open turn brings it back only by what is written after.
    void settleCodexProcesses(const std::map<AgentProcess, bool>& running, Date now);
    // Processes kept per session: the socket's peers name them.
    static constexpr std::size_t kMaxCodexProcesses = 16;

    // Readings of `tool` replace older ones of the same window; others are ignored.
    void setUsage(const std::vector<UsageLimit>& limits, AgentTool tool);

    // Waiting, stuck, running, done; later start first within a state.
    std::vector<AgentSnapshot> snapshots(Date now) const;
    // Claude Code's then Codex's readings that are not stale at `now`.
    std::vector<UsageLimit> usageLimits(Date now) const;
    // Forgets done sessions past keepDoneFor, sessions known only from hook
    // events that went quiet without ending (stuck for longer than a done
    // one is kept), and stale readings. Ends what waits for an event that
    // may never come: a subagent with no sign of life for
    // kSubagentQuietFor (unless a request of its own is open, or the main
    // agent's latest stop listed it running and its process lives), and a
    // stopped one whose turn has not come within kTurnDueFor of the main
    // agent's stop (counted only once the main agent's own turn is over).
    void prune(Date now);

    static constexpr double kSubagentQuietFor = 1800;
    static constexpr double kTurnDueFor = 60;
    std::size_t sessionCount() const { return sessions_.size(); }

private:
    // When a done session ended, for keeping it: end, else last activity, else start.
    static std::optional<Date> referenceTime(const AgentSnapshot& s);
    bool keepsDone(const AgentSnapshot& s, Date now) const;
    std::vector<OpenRequest> waitsOf(const std::string& key) const {
        return waits_ ? waits_(key) : std::vector<OpenRequest>{};
    }
    // The session's work goes on beyond the main agent's turn: a subagent
    // runs or has yet to be told of, or a request waits.
    bool goesOn(const std::string& key) const;
    // Claude Code's subagents of a session, as its events tell of them.
    // Returns whether the event came from a subagent taken for ended by its
    // quiet, which it brings back.
    bool trackSubagents(const std::string& key, const HookInput& input, Date at);
    // Whether one of the session's open requests is the subagent's own.
    bool subagentAsks(const std::string& key, const std::string& subagentID) const;
    void eraseSession(const std::string& key);
    // Watches one more Codex process of the session; none of it is gone now.
    void watchCodex(const std::string& key, const AgentProcess& process);
    // Beyond the bound, drops the oldest finished sessions, then the oldest
    // idle ones, then the quietest of the rest; never `keep`, the one just
    // stored, and a session holding an approval only when nothing else is left.
    void enforceBound(const std::string& keep);

    double stuckAfter_;
    double keepDoneFor_;
    std::size_t maxSessions_;
    std::map<std::string, AgentSnapshot> sessions_;
    WaitView waits_;
    // A subagent of Claude Code's: launched, then stopped; a background one
    // then waits for the main agent's turn that tells of its end.
    struct Subagent {
        enum class Phase { running, turnDue, ended };
        Phase phase = Phase::running;
        bool background = false;
        // What its Agent call named it; the user's stop names it so.
        std::string description;
        // Its last sign of life while it runs; while its turn is due, its
        // stop or the main agent's last stop since.
        Date since{};
        // Ended only because nothing was heard of it for long: its next
        // event shows it still works.
        bool quietEnded = false;
    };
    struct Work {
        std::map<std::string, Subagent> subagents;
        // The main agent's turn ended while its subagents went on.
        bool mainStopped = false;
        // The background subagents its latest stop listed as running.
        std::set<std::string> listedRunning;
    };
    std::map<std::string, Work> work_;
    // When each session's last hook event came: a file read before it is
    // older news than the event.
    std::map<std::string, Date> lastEvent_;
    // When each session's main agent last stopped.
    std::map<std::string, Date> lastStop_;
    // Each Claude Code session's live processes, by process id, with the
    // status word its file last said.
    std::map<std::string, std::map<std::int32_t, std::optional<std::string>>> processes_;
    // Each Codex session's processes still running as last looked at,
    // oldest first; once they are all gone, since when. And those a hook
    // named as running a turn, gone or not, until its rollout tells the turn
    // is over.
    struct CodexWatch {
        std::vector<AgentProcess> processes;
        std::optional<Date> goneSince;
        std::vector<AgentProcess> runners;
    };
    std::map<std::string, CodexWatch> codexWatch_;
    // Each Codex session's open turn as its rollout told of it: its start as
    // written there, which tells one turn from the next, and that start
    // counted from boot when it was first read (none when the boot time was
    // not known then).
    struct CodexTurn {
        Date startedAt;
        std::optional<std::chrono::nanoseconds> sinceBoot;
    };
    std::map<std::string, CodexTurn> codexTurn_;
    // The Codex sessions a prompt, tool or permission hook of which named
    // no process: their Codex is not one the processes' look can find, for
    // as long as the session is kept.
    std::set<std::string> codexUnseenRunner_;
    std::optional<Date> bootedAt_;
    // Whether one of the session's watched processes may run its open turn.
    bool turnHasRunner(const std::string& key, const CodexWatch& watch) const;
    // Subagents kept per session: the socket's peers name them.
    static constexpr std::size_t kMaxPerSession = 256;
    std::map<AgentTool, std::vector<UsageLimit>> usage_;
};

}  // namespace tarnwick
