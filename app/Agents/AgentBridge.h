#pragma once
// The application's side of coding-agent monitoring: the bridge socket the
// hook program talks to, the session tracker behind the panel's agent rows,
// permission requests held for a decision here or on the phone, and the
// polling of the agents' own folders with the usage estimates.
//
// GUI thread only, apart from what the socket's connection threads and the
// folder workers do internally: they hand every request and result over to
// the GUI thread, in the order they came and in batches, and never block it.
// A held permission request waits on its connection thread, until it is
// decided, its wait ends, its hook hangs up, or a later event of the agent
// that asked shows that it went on without it. A request asked in the
// agent's own terminal (not held, or its hold ended with "fallback") keeps
// its row waiting until a later event shows it was answered there or the
// agent went on, the agent's own file shows it answered (Claude Code's
// session file of the process that asked goes idle; Codex's rollout writes
// the call's output or ends the turn), or, with no file saying it still
// waits, five minutes have passed. A session may hold any number (Claude
// Code's subagents ask side by side, Codex asks for the calls of a response
// at once); its row shows the oldest. Observers of the sessions are told at
// most once a frame (16 ms) while events keep coming; what the phone is
// sent is read from the requests as they are when it is sent. stop() (and
// the destructor) ends every held request with "fallback". The owner
// authenticator must outlive the bridge.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "AgentEvent.h"
#include "AgentTracker.h"
#include "Agents/AgentDataAccess.h"
#include "Agents/AgentStatus.h"
#include "Agents/ApprovalAuthentication.h"
#include "Alerts/AlertSources.h"
#include "ApprovalBroker.h"
#include "BridgeSocket.h"
#include "ClaudeLocalData.h"
#include "CodexRolloutReader.h"
#include "MenuBar/StatusProviders.h"
#include "Status.h"
#include "TranscriptTokenLedger.h"
#include "UsageWindow.h"

namespace tarnwick {

class OwnerAuthenticator;
struct AgentFolderScan;

class AgentBridge final : public QObject, public AgentStatusProviding, public AgentAlertSource {
public:
    struct Options {
        // Empty: the default path in the support folder.
        std::string socketPath;
        double pollInterval = 5;
        std::function<Date()> clock = [] { return std::chrono::system_clock::now(); };
    };

    explicit AgentBridge(OwnerAuthenticator& authenticator);
    AgentBridge(OwnerAuthenticator& authenticator, Options options);
    ~AgentBridge() override;
    AgentBridge(const AgentBridge&) = delete;
    AgentBridge& operator=(const AgentBridge&) = delete;

    void start();
    void stop();
    // Between start() and stop(), whether or not the socket could be opened.
    bool isStarted() const { return started_; }
    // The socket is open.
    bool isListening() const { return server_ != nullptr; }
    const std::string& socketPath() const { return socketPath_; }

    // Set by the companion wiring.
    std::function<void()> onChange;
    std::function<void(const AgentEvent&)> publishEvent;
    std::function<bool(const ApprovalRequest&)> shouldHoldApproval;

    const std::vector<AgentSnapshot>& snapshots() const { return snapshots_; }
    const std::vector<UsageLimit>& usageLimits() const { return usageLimits_; }
    const std::vector<ApprovalRequest>& pendingApprovals() const { return pendingApprovals_; }
    std::vector<AgentStatus> agents() const override;
    std::vector<UsageWindow> usageWindows() const override;
    // The sessions as the phone's status tells them, read now: waiting for
    // approval exactly while a request of theirs is held here.
    std::vector<Status::Agent> statusAgents() const;
    // None while the socket is closed: then nothing is known of the agents.
    std::optional<Reading> alertReading() const override;

    // Allows, after the owner authenticated, exactly the request the row's
    // card showed; nothing when it is no longer held (then nobody is asked).
    void approve(const std::string& rowID, const Uuid& requestID) override;
    void deny(const std::string& rowID, const Uuid& requestID) override;

    // The phone's answer: true when the request it names was held and is
    // now decided. The phone takes that card down itself; where a request
    // ends any other way while another of its session stays held, those
    // still held once the endings that came with it have settled are dealt
    // to the phone afresh.
    bool decide(const AgentDecision& decision);

    // Where held requests wait (thread-safe). Decisions go through decide(),
    // approve() and deny(), which tell the phone's cards who answered.
    ApprovalBroker& broker() { return broker_; }
    const AgentDataAccess& dataAccess() const { return dataAccess_; }

private:
    struct Handoff;
    // A request on its way to the GUI thread; an approval carries the
    // handoff its connection thread waits on.
    struct Inbound {
        BridgeRequest request;
        std::shared_ptr<Handoff> handoff;
    };

    // Connection thread.
    std::optional<BridgeReply> serve(const BridgeRequest& request, std::stop_token stop);
    void post(Inbound inbound);
    // GUI thread.
    void drainInbox();
    // GUI thread.
    void handleEvent(const BridgeRequest& request);
    void handleUsage(const BridgeRequest& request);
    // How the wait on a held request ended, as its log line tells it.
    enum class Ending {
        decided,
        answeredInTerminal,
        // Its hook was ended and the main agent's session went idle: the
        // user said No in the agent's own prompt.
        answeredNoInTerminal,
        stoppedByUser,
        agentWentOn,
        sessionEnded,
        waitRanOut,
        hookHungUp,
        bridgeStopped
    };
    // What the log line adds to "fallback".
    static const char* endingText(Ending ending);
    // `byPhone`: the phone answered, and takes its card down itself.
    bool settle(const AgentDecision& decision, bool byPhone);
    std::optional<ApprovalRequest> beginApproval(const BridgeRequest& request);
    // `hungUp`: the connection was cancelled while the broker held it.
    void finishApproval(const ApprovalRequest& request, ApprovalOutcome outcome, bool hungUp);
    // Ends the session's requests that `later` shows their agent has gone
    // on from.
    void withdrawEndedBy(const std::string& agentID, const HookInput& later);
    // Ends one open request, held or asked in the terminal.
    void endWait(const Uuid& id, Ending ending);
    // Forgets an ended request, or keeps it as `over` (Codex's).
    void retire(const Uuid& id);
    // Forgets the `over` requests of sessions that no longer ask.
    void forgetRetired();
    void withdrawHeld(const Uuid& id, Ending ending);
    void retryWithdraw(const Uuid& id);
    // Ends the requests whose session is over, or whose subagent no longer
    // runs (then as `subagentEnding` says).
    void endOrphans(Ending subagentEnding);
    // What the agents' own files say of the requests (`scanned`: when they
    // were read): Claude Code's session files and Codex's rollouts end a
    // request they show answered, and keep one they show still asked; one
    // asked in the terminal that no file tells of ends after
    // kTerminalWaitLimit.
    void endByAgentFiles(const AgentFolderScan& scan, Date scanned, Date now);
    // A Claude Code main agent's request ends when the file of the process
    // that asked goes idle after it was asked, or goes with its process (a
    // resumed session may run in a second process, idle at its own prompt
    // or waiting on a prompt of its own).
    void endByClaudeFiles(const AgentFolderScan& scan, Date scanned, std::set<std::string>& asking,
                          std::vector<std::pair<Uuid, Ending>>& gone);
    // A Codex request ends when its rollout shows its own call answered (the
    // call running its command, else by the order Codex asks in) or the
    // turn over, and is still asked while a call awaits its output.
    void endByCodexRollouts(const AgentFolderScan& scan, Date scanned, std::set<std::string>& asking,
                            std::vector<std::pair<Uuid, Ending>>& gone);
    // The session's open requests, oldest first: the tracker's view.
    std::vector<AgentTracker::OpenRequest> openRequests(const std::string& agentID) const;
    void logEnd(const ApprovalRequest& request, ApprovalOutcome outcome, Ending ending);
    void publish(AgentTracker::Transition transition, const HookInput& hook, AgentTool tool);
    void refresh(Date now);
    // Brings the phone's cards in line with the requests held: deals each
    // newly held one, and where a card's request ended otherwise than by the
    // phone's answer while another of its session is still held, takes the
    // session's cards down and deals those still held again, once the
    // endings that came with it have settled. True when it told the phone
    // anything; a status must follow.
    bool dealCards();
    void scheduleRefresh();
    void setPending(std::vector<ApprovalRequest> list);
    std::optional<Uuid> heldRequestID(const std::string& rowID) const;
    void schedulePoll();
    void poll();
    void applyScan(const AgentFolderScan& scan, const std::optional<std::filesystem::path>& claudeDir, Date scanned);
    void updateEstimates(const std::filesystem::path& claudeDir, Date now);
    void finishPoll();

    ApprovalAuthentication ownerCheck_;
    Options options_;
    std::string socketPath_;
    AgentDataAccess dataAccess_;
    ApprovalBroker broker_;
    AgentTracker tracker_;
    std::vector<AgentSnapshot> snapshots_;
    std::vector<UsageLimit> usageLimits_;
    std::vector<ApprovalRequest> pendingApprovals_;
    // Every permission request that still waits, held or asked in the
    // agent's own terminal, with its session and the agent's own words for
    // it, so that a later event showing its agent went on ends it; and one
    // that ended, until its connection thread is done with it (and, Codex's,
    // while its session still asks). The one record of what the sessions
    // wait on: the tracker's view, the rows and the phone's cards and
    // statuses are read from it.
    struct Asked {
        enum class Stage {
            // Held; the phone hears of it once the broker holds it (an
            // answer that came sooner would find nothing to decide).
            awaitingBroker,
            held,
            // Ended by its agent going on while its connection thread still
            // waits on the broker.
            withdrawn,
            // Decided, here or on the phone; its connection thread has yet
            // to hand the answer back.
            answered,
            // Ended. Codex names no call in its hook input: while another
            // request of the session is asked, an ended one still tells
            // which of the calls written together was its own.
            over,
            // Its agent asks in its own terminal: never held, or its hold
            // ended with "fallback".
            inTerminal,
        };
        std::string agentID;
        // With the id of its call once Codex's rollout ties it to one.
        HookInput words;
        ApprovalRequest request;
        Stage stage;
        // In the order asked.
        std::uint64_t order = 0;
        // Why it was withdrawn.
        Ending ending = Ending::decided;
        // Its hook was ended while held, and its log line waits to tell
        // why: the session's file or a later event says it.
        bool logPending = false;
        // The Claude Code process that asked, once its session file was
        // seen waiting.
        std::optional<std::int32_t> askerPID = std::nullopt;

        // Its agent still waits on it: held, or asked in its terminal.
        bool open() const { return held() || stage == Stage::inTerminal; }
        // Held here, whether or not the broker has parked it yet.
        bool held() const { return stage == Stage::awaitingBroker || stage == Stage::held; }
    };
    // The requests in `stage`, in the order asked.
    std::vector<const Asked*> inOrder(Asked::Stage stage) const;
    std::uint64_t askedCount_ = 0;
    // The cards each session shows on the phone, as dealt to it. The phone
    // takes a session's cards down when its status stops saying it waits
    // for approval, and a card when it answers it.
    std::map<std::string, std::set<Uuid>> phoneCards_;
    // Sessions the phone is told, for the moment, wait for no approval.
    std::set<std::string> hiddenFromPhone_;
    // Sessions a card of which ended otherwise than by the phone's answer
    // while another was held: their cards are dealt again once the endings
    // that came with it have settled (`redealTimer_` ran out).
    std::set<std::string> redealDue_;
    QTimer redealTimer_;
    bool redealSettled_ = false;
    // Requests asked in a terminal, and ended ones kept, per session: the
    // socket's peers name them.
    static constexpr std::size_t kMaxTerminalWaits = 256;
    std::map<Uuid, Asked> asked_;
    std::unique_ptr<BridgeServer> server_;
    std::jthread changesThread_;
    std::jthread pollWorker_;
    QTimer pollTimer_;
    QTimer refreshTimer_;
    QElapsedTimer lastRefresh_;
    std::mutex inboxMutex_;
    std::vector<Inbound> inbox_;
    bool started_ = false;
    bool polling_ = false;
    // A scan was asked for while one ran: it follows at once.
    bool pollAgain_ = false;
    TranscriptTokenLedger ledger_;
    // Used by one poll's worker at a time.
    std::shared_ptr<ClaudeLocalData::UsageCacheReader> usageCache_ =
        std::make_shared<ClaudeLocalData::UsageCacheReader>();
    std::shared_ptr<CodexLocalData::RolloutReader> rollouts_ = std::make_shared<CodexLocalData::RolloutReader>();
    Date ledgerNextRun_ = Date::min();
    std::vector<UsageLimit> claudeEstimates_;
};

}  // namespace tarnwick
