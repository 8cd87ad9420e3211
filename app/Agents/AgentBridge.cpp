#include "Agents/AgentBridge.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "Agents/AgentFolderScan.h"
#include "Agents/HeldRequestRule.h"
#include "ClaudeUsageEstimate.h"
#include "Logging/AppLog.h"
#include "MenuBar/Sections/AgentText.h"
#include "OwnerAuthenticator.h"
#include "PhoneRecords.h"

namespace tarnwick {
namespace {

constexpr double kMaxWait = 90;
constexpr double kStuckAfter = 300;
constexpr double kKeepDoneFor = 1800;
// A request asked in the agent's terminal, with no file saying the agent
// still waits on it and no event ending it, ends this long after it was asked.
constexpr double kTerminalWaitLimit = 300;
// A Claude Code process's file turns to "waiting" as its prompt shows, within
// moments of the hook it starts for the same request; a wait that began
// longer before the request came is another prompt, of another process.
constexpr double kAskerLeadTime = 10;
constexpr std::uint64_t kLedgerBudget = 100663296;
// A frame of a 60 Hz display.
constexpr qint64 kRefreshIntervalMs = 16;
// Endings of a session's requests this close together are taken as one:
// Claude Code ends the hooks of the agents it stops within a few hundredths
// of a second of each other.
constexpr int kRedealSettleMs = 250;
// Requests taken from the inbox per slice, and the GUI thread's time spent
// on them before it takes its next turn.
constexpr std::size_t kInboxSlice = 64;
constexpr qint64 kInboxBudgetMs = 4;

Date after(Date t, double seconds) {
    return t + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

std::string describe(const BridgeServer::StartError& e) {
    switch (e.kind()) {
        case BridgeServer::StartError::Kind::pathTooLong:
            return "pathTooLong";
        case BridgeServer::StartError::Kind::pathInUseByNonSocket:
            return "pathInUseByNonSocket";
        case BridgeServer::StartError::Kind::system:
            break;
    }
    return "system (" + e.call() + ": " + std::strerror(e.error()) + ")";
}

std::string lowerFirst(const std::string& text) {
    QString s = QString::fromStdString(text);
    if (!s.isEmpty()) s[0] = s[0].toLower();
    return s.toStdString();
}

}  // namespace

// Carries the GUI thread's answer (is the request held, and as what) back to
// the connection thread that waits for it. The waiter may give up (the hook
// hung up, the bridge stops); the GUI side then learns that nobody will wait
// on the broker for the request and must not leave it marked as held.
struct AgentBridge::Handoff {
    std::mutex mutex;
    std::condition_variable_any ready;
    bool done = false;
    bool abandoned = false;
    std::optional<ApprovalRequest> held;

    bool deliver(std::optional<ApprovalRequest> request) {
        std::lock_guard lock(mutex);
        if (abandoned) return false;
        held = std::move(request);
        done = true;
        ready.notify_all();
        return true;
    }
    std::optional<std::optional<ApprovalRequest>> wait(std::stop_token stop) {
        std::unique_lock lock(mutex);
        ready.wait(lock, stop, [this] { return done; });
        if (!done) {
            abandoned = true;
            return std::nullopt;
        }
        return held;
    }
};

AgentBridge::AgentBridge(OwnerAuthenticator& authenticator) : AgentBridge(authenticator, Options{}) {}

AgentBridge::AgentBridge(OwnerAuthenticator& authenticator, Options options)
    : ownerCheck_(authenticator),
      options_(std::move(options)),
      socketPath_(options_.socketPath.empty() ? BridgePaths::defaultSocketPath() : options_.socketPath),
      broker_(kMaxWait),
      tracker_(kStuckAfter, kKeepDoneFor) {
    pollTimer_.setSingleShot(true);
    connect(&pollTimer_, &QTimer::timeout, this, [this] { poll(); });
    refreshTimer_.setSingleShot(true);
    refreshTimer_.setTimerType(Qt::PreciseTimer);
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { refresh(options_.clock()); });
    redealTimer_.setSingleShot(true);
    connect(&redealTimer_, &QTimer::timeout, this, [this] {
        redealSettled_ = true;
        refresh(options_.clock());
    });
    tracker_.setWaitView([this](const std::string& key) { return openRequests(key); });
}

AgentBridge::~AgentBridge() {
    stop();
    if (pollWorker_.joinable()) pollWorker_.join();
}

void AgentBridge::start() {
    if (started_) return;
    started_ = true;
    auto server = std::make_unique<BridgeServer>(
        socketPath_, [this](const BridgeRequest& r, std::stop_token stop) { return serve(r, stop); });
    try {
        server->start();
        server_ = std::move(server);
        AppLog::write("agent bridge listening on " + socketPath_);
    } catch (const BridgeServer::StartError& e) {
        AppLog::write("agent bridge could not start: " + describe(e));
    }
    changesThread_ = std::jthread([this](std::stop_token stop) {
        while (auto list = broker_.changes().take(stop)) {
            QMetaObject::invokeMethod(
                this, [this, l = std::move(*list)]() mutable { setPending(std::move(l)); }, Qt::QueuedConnection);
        }
    });
    pollTimer_.start(0);
}

void AgentBridge::stop() {
    if (!started_) return;
    started_ = false;
    pollTimer_.stop();
    ownerCheck_.endAny("the bridge stopped");
    // Destroying the server asks every connection to stop and waits for its
    // handler: a held request returns "fallback" to its hook at once.
    server_.reset();
    changesThread_ = {};
    broker_.releaseAll();
    // Their agents ask in their terminals now, which nobody watches; the log
    // lines of the held ones follow as their handlers' ends come in, and
    // those whose hooks were ended before say so now.
    for (const auto& [id, asked] : asked_)
        if (asked.logPending) logEnd(asked.request, ApprovalOutcome::fallback, Ending::hookHungUp);
    asked_.clear();
    phoneCards_.clear();
    redealDue_.clear();
    redealTimer_.stop();
    redealSettled_ = false;
    pollAgain_ = false;
    setPending(broker_.pendingRequests());
}

std::optional<BridgeReply> AgentBridge::serve(const BridgeRequest& request, std::stop_token stop) {
    if (request.kind != BridgeRequest::Kind::approval) {
        post(Inbound{request, nullptr});
        return std::nullopt;
    }
    const BridgeReply fallback{ApprovalOutcome::fallback, std::nullopt};
    if (stop.stop_requested()) return fallback;
    auto handoff = std::make_shared<Handoff>();
    post(Inbound{request, handoff});
    const auto answer = handoff->wait(stop);
    if (!answer || !*answer) return fallback;
    const ApprovalRequest held = **answer;
    const ApprovalOutcome outcome = broker_.submit(held, request.waitSeconds.value_or(0), stop);
    const bool hungUp = stop.stop_requested();
    QMetaObject::invokeMethod(
        this,
        [this, held, outcome, hungUp] {
            ownerCheck_.end(held.id, ApprovalAuthentication::endedBy(outcome, hungUp));
            finishApproval(held, outcome, hungUp);
        },
        Qt::QueuedConnection);
    return BridgeReply{outcome, std::nullopt};
}

void AgentBridge::post(Inbound inbound) {
    bool first = false;
    {
        std::lock_guard lock(inboxMutex_);
        first = inbox_.empty();
        inbox_.push_back(std::move(inbound));
    }
    // One turn of the GUI thread takes what has come in meanwhile, in the
    // order it came: a flood of hooks costs one queued call per batch, not
    // one each.
    if (first)
        QMetaObject::invokeMethod(
            this, [this] { drainInbox(); }, Qt::QueuedConnection);
}

void AgentBridge::drainInbox() {
    QElapsedTimer spent;
    spent.start();
    for (;;) {
        std::vector<Inbound> batch;
        {
            std::lock_guard lock(inboxMutex_);
            if (inbox_.empty()) return;
            // A slice at a time, so that a long queue leaves the GUI thread
            // its turns in between.
            const auto end = inbox_.begin() + static_cast<std::ptrdiff_t>(std::min(inbox_.size(), kInboxSlice));
            batch.assign(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(end));
            inbox_.erase(inbox_.begin(), end);
        }
        for (auto& item : batch) {
            if (!item.handoff) {
                if (item.request.kind == BridgeRequest::Kind::event)
                    handleEvent(item.request);
                else
                    handleUsage(item.request);
                continue;
            }
            auto held = beginApproval(item.request);
            if (!item.handoff->deliver(held) && held) finishApproval(*held, ApprovalOutcome::fallback, true);
        }
        if (spent.elapsed() >= kInboxBudgetMs) break;
    }
    std::lock_guard lock(inboxMutex_);
    if (!inbox_.empty())
        QMetaObject::invokeMethod(
            this, [this] { drainInbox(); }, Qt::QueuedConnection);
}

void AgentBridge::handleEvent(const BridgeRequest& request) {
    if (!request.hook) return;
    const Date now = options_.clock();
    const HookInput& hook = *request.hook;
    const std::string agentID = rawValue(request.tool) + ":" + hook.sessionID;
    withdrawEndedBy(agentID, hook);
    if (auto transition = tracker_.apply(hook, request.tool, now)) publish(*transition, hook, request.tool);
    endOrphans(hook.stoppedSubagents ? Ending::stoppedByUser : Ending::agentWentOn);
    scheduleRefresh();
}

void AgentBridge::handleUsage(const BridgeRequest& request) {
    tracker_.setUsage(request.usage.value_or(std::vector<UsageLimit>{}), request.tool);
    scheduleRefresh();
}

std::optional<ApprovalRequest> AgentBridge::beginApproval(const BridgeRequest& request) {
    if (!request.hook) return std::nullopt;
    const Date now = options_.clock();
    const HookInput& hook = *request.hook;
    const std::string agentID = rawValue(request.tool) + ":" + hook.sessionID;
    // The agent asks for something else: it has gone on from what it asked
    // before. The session's other agents' requests stay.
    withdrawEndedBy(agentID, hook);
    (void)tracker_.apply(hook, request.tool, now);
    // Codex sends no call id with the request, and its calls' outputs are
    // told apart by the ids only once the rollout tied each request to its
    // call: the user may answer within moments, before the next poll.
    if (request.tool == AgentTool::codex) schedulePoll();
    ApprovalRequest approval = hook.approvalRequest(request.tool, Uuid::random(), now);
    if (!shouldHoldApproval || !shouldHoldApproval(approval)) {
        // Its agent asks in its own terminal; the row waits until the rule
        // sees the answer (its call ran) or the agent going on.
        const auto open = std::count_if(asked_.begin(), asked_.end(),
                                        [&](const auto& e) { return e.second.agentID == agentID && e.second.open(); });
        if (static_cast<std::size_t>(open) < kMaxTerminalWaits)
            asked_.emplace(approval.id, Asked{agentID, hook, approval, Asked::Stage::inTerminal, ++askedCount_});
        scheduleRefresh();
        return std::nullopt;
    }
    asked_.emplace(approval.id, Asked{agentID, hook, approval, Asked::Stage::awaitingBroker, ++askedCount_});
    scheduleRefresh();
    return approval;
}

const char* AgentBridge::endingText(Ending ending) {
    using E = Ending;
    switch (ending) {
        case E::decided:
            return "";
        case E::answeredInTerminal:
            return " (answered in the terminal)";
        case E::answeredNoInTerminal:
            return " (answered No in the terminal)";
        case E::stoppedByUser:
            return " (stopped by the user)";
        case E::agentWentOn:
            return " (the agent went on)";
        case E::sessionEnded:
            return " (the session ended)";
        case E::waitRanOut:
            return " (the wait ran out)";
        case E::hookHungUp:
            return " (the hook hung up)";
        case E::bridgeStopped:
            return " (the bridge stopped)";
    }
    return "";
}

void AgentBridge::finishApproval(const ApprovalRequest& request, ApprovalOutcome outcome, bool hungUp) {
    const Date now = options_.clock();
    Ending ending = Ending::decided;
    const auto it = asked_.find(request.id);
    if (it == asked_.end()) {
        // stop() let go of every request.
        ending = Ending::bridgeStopped;
    } else if (it->second.stage == Asked::Stage::withdrawn) {
        ending = it->second.ending;
        retire(it->first);
    } else if (outcome == ApprovalOutcome::fallback && it->second.held()) {
        // The agent asks in its terminal now: its row waits until the rule
        // sees the answer there.
        it->second.stage = Asked::Stage::inTerminal;
        ending = hungUp ? Ending::hookHungUp : Ending::waitRanOut;
        // Claude Code ends the hook itself when the user says No in its
        // prompt or stops the agent that asked; its session file or its next
        // event tells which, and the log line waits for it.
        if (hungUp && tracker_.hasProcess(request.agentID())) {
            it->second.logPending = true;
            refresh(now);
            return;
        }
    } else {
        retire(it->first);
    }
    refresh(now);
    logEnd(request, outcome, ending);
}

void AgentBridge::retire(const Uuid& id) {
    const auto it = asked_.find(id);
    if (it == asked_.end()) return;
    if (it->second.request.tool != AgentTool::codex) {
        asked_.erase(it);
        return;
    }
    it->second.stage = Asked::Stage::over;
    it->second.logPending = false;
}

void AgentBridge::forgetRetired() {
    std::map<std::string, std::vector<std::pair<std::uint64_t, Uuid>>> retired;
    std::set<std::string> asking;
    for (const auto& [id, asked] : asked_) {
        if (asked.open()) asking.insert(asked.agentID);
        if (asked.stage == Asked::Stage::over) retired[asked.agentID].emplace_back(asked.order, id);
    }
    for (auto& [agentID, list] : retired) {
        // Newest first: the oldest beyond the bound go.
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        const std::size_t keep = asking.contains(agentID) ? std::min(list.size(), kMaxTerminalWaits) : 0;
        for (std::size_t i = keep; i < list.size(); ++i) asked_.erase(list[i].second);
    }
}

void AgentBridge::logEnd(const ApprovalRequest& request, ApprovalOutcome outcome, Ending ending) {
    AppLog::write("agent approval " + rawValue(request.tool) + " " + request.toolName + ": " +
                  kApprovalOutcomeTable.text(outcome) + (outcome == ApprovalOutcome::fallback ? endingText(ending) : ""));
}

std::vector<AgentTracker::OpenRequest> AgentBridge::openRequests(const std::string& agentID) const {
    std::vector<std::pair<std::uint64_t, AgentTracker::OpenRequest>> open;
    for (const auto& [id, asked] : asked_)
        if (asked.agentID == agentID && asked.open())
            open.push_back({asked.order, {id, asked.held(), asked.words.subagentID}});
    std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<AgentTracker::OpenRequest> out;
    out.reserve(open.size());
    for (auto& [order, request] : open) out.push_back(request);
    return out;
}

void AgentBridge::withdrawEndedBy(const std::string& agentID, const HookInput& later) {
    // One process of a resumed session quits while another works or waits:
    // a request stays while the process that asked lives, as its file tells.
    if (later.event() == HookInput::Event::sessionEnd && tracker_.processWorks(agentID)) return;
    std::vector<std::pair<Uuid, HeldRequestRule::Effect>> ended;
    for (const auto& [id, asked] : asked_) {
        if (asked.agentID != agentID || !asked.open()) continue;
        const auto effect = HeldRequestRule::effectOf(later, asked.words, asked.request.tool);
        if (effect != HeldRequestRule::Effect::none) ended.emplace_back(id, effect);
    }
    for (const auto& [id, effect] : ended)
        endWait(id, effect == HeldRequestRule::Effect::callRan ? Ending::answeredInTerminal : Ending::agentWentOn);
}

void AgentBridge::endWait(const Uuid& id, Ending ending) {
    const auto it = asked_.find(id);
    if (it == asked_.end() || !it->second.open()) return;
    if (it->second.held()) return withdrawHeld(id, ending);
    // Answered in the terminal, or gone past: the row waits no more.
    if (it->second.logPending)
        logEnd(it->second.request, ApprovalOutcome::fallback,
               ending == Ending::answeredInTerminal || ending == Ending::answeredNoInTerminal ||
                       ending == Ending::stoppedByUser
                   ? ending
                   : Ending::hookHungUp);
    retire(it->first);
    scheduleRefresh();
}

void AgentBridge::withdrawHeld(const Uuid& id, Ending ending) {
    // The agent moved on (the user answered in the terminal, the turn or the
    // session ended): a decision on the old request would come too late to
    // mean anything, and its card must not stay up.
    const auto it = asked_.find(id);
    if (it == asked_.end() || !it->second.held()) return;
    it->second.stage = Asked::Stage::withdrawn;
    it->second.ending = ending;
    ownerCheck_.end(id, ending == Ending::answeredInTerminal     ? "its call ran"
                        : ending == Ending::answeredNoInTerminal ? "it was answered No in the terminal"
                        : ending == Ending::stoppedByUser        ? "its agent was stopped"
                        : ending == Ending::sessionEnded         ? "its session ended"
                                                                 : "its agent went on without it");
    // The card goes now, not when the hook's thread has let go.
    scheduleRefresh();
    // Its connection thread may not have parked it in the broker yet; then
    // the release is tried again until it is parked or its handler is done.
    if (!broker_.release(id)) retryWithdraw(id);
}

void AgentBridge::retryWithdraw(const Uuid& id) {
    QTimer::singleShot(1, this, [this, id] {
        const auto it = asked_.find(id);
        if (it == asked_.end() || it->second.stage != Asked::Stage::withdrawn || broker_.release(id)) return;
        retryWithdraw(id);
    });
}

void AgentBridge::endOrphans(Ending subagentEnding) {
    std::vector<std::pair<Uuid, Ending>> gone;
    for (const auto& [id, asked] : asked_) {
        if (!asked.open()) continue;
        if (!tracker_.isOpen(asked.agentID))
            gone.emplace_back(id, Ending::sessionEnded);
        else if (asked.words.subagentID && !tracker_.subagentRuns(asked.agentID, *asked.words.subagentID))
            gone.emplace_back(id, subagentEnding);
    }
    for (const auto& [id, ending] : gone) endWait(id, ending);
}

void AgentBridge::endByAgentFiles(const AgentFolderScan& scan, Date scanned, Date now) {
    // Sessions whose own files say they still ask.
    std::set<std::string> asking;
    std::vector<std::pair<Uuid, Ending>> gone;
    endByClaudeFiles(scan, scanned, asking, gone);
    endByCodexRollouts(scan, scanned, asking, gone);
    for (const auto& [id, asked] : asked_)
        if (asked.stage == Asked::Stage::inTerminal && !asking.contains(asked.agentID) &&
            secondsBetween(asked.request.createdAt, now) > kTerminalWaitLimit)
            gone.emplace_back(id, Ending::waitRanOut);
    for (const auto& [id, ending] : gone) endWait(id, ending);
}

void AgentBridge::endByClaudeFiles(const AgentFolderScan& scan, Date scanned, std::set<std::string>& asking,
                                   std::vector<std::pair<Uuid, Ending>>& gone) {
    using File = ClaudeLocalData::SessionFile;
    std::map<std::string, std::vector<const File*>> live;
    for (const auto& file : scan.claudeFiles) {
        if (file.pid <= 0 || !scan.alivePIDs.contains(file.pid)) continue;
        const std::string key = rawValue(AgentTool::claudeCode) + ":" + file.sessionID;
        live[key].push_back(&file);
        if (file.status == "waiting") asking.insert(key);
    }
    for (auto& [id, asked] : asked_) {
        // Between turns the file is idle while subagents still ask: it
        // tells only of the main agent's requests.
        if (!asked.open() || asked.words.subagentID || asked.request.createdAt >= scanned) continue;
        const auto files = live.find(asked.agentID);
        if (files == live.end()) continue;
        // Only a file written after the request was asked, when it says
        // when, tells of its answer.
        const auto idleSince = [&](const File& f) {
            return f.status == "idle" && (!f.statusUpdatedAt || *f.statusUpdatedAt >= asked.request.createdAt);
        };
        // The process that asked is the one waiting since closest to when
        // the request came, among those whose wait began with it.
        if (!asked.askerPID) {
            const File* asker = nullptr;
            const auto distance = [&](const File& f) {
                return std::abs(secondsBetween(*f.statusUpdatedAt, asked.request.createdAt));
            };
            for (const File* f : files->second)
                if (f->status == "waiting" && f->statusUpdatedAt &&
                    secondsBetween(*f->statusUpdatedAt, asked.request.createdAt) <= kAskerLeadTime &&
                    (!asker || distance(*f) < distance(*asker)))
                    asker = f;
            if (asker) asked.askerPID = asker->pid;
        }
        const auto asker = std::find_if(files->second.begin(), files->second.end(),
                                        [&](const File* f) { return asked.askerPID == f->pid; });
        // The process that asked has quit: nobody asks any more, whatever
        // its session's other processes do.
        if (asked.askerPID && asker == files->second.end()) {
            gone.emplace_back(id, Ending::sessionEnded);
            continue;
        }
        // Idle while the main agent asked: its prompt was answered No (or
        // interrupted). Not yet tied to its process, only when none of the
        // session's files still waits.
        const bool answered =
            asker != files->second.end()
                ? idleSince(**asker)
                : !asking.contains(asked.agentID) && std::any_of(files->second.begin(), files->second.end(),
                                                                 [&](const File* f) { return idleSince(*f); });
        if (answered) gone.emplace_back(id, Ending::answeredNoInTerminal);
    }
}

void AgentBridge::endByCodexRollouts(const AgentFolderScan& scan, Date scanned, std::set<std::string>& asking,
                                     std::vector<std::pair<Uuid, Ending>>& gone) {
    // A resumed session's newest rollout speaks for it.
    std::map<std::string, const CodexLocalData::Rollout*> latest;
    for (const auto& r : scan.codexRollouts) {
        if (!r.sessionID) continue;
        auto& slot = latest[rawValue(AgentTool::codex) + ":" + *r.sessionID];
        if (!slot || r.lastEventAt > slot->lastEventAt) slot = &r;
    }
    // A turn not known to be over may still ask.
    for (const auto& [key, r] : latest)
        if (r->callAwaitsOutput) asking.insert(key);
    // Each request is told of by the call it asked for. Codex writes a call
    // before it asks and its output only once it ran (or was refused); of
    // the calls without output then, the one running the request's command,
    // else the latest (another call, a command the model polls, may stay
    // open long after). Codex asks for the calls of a response side by side,
    // in the order it made them: taken newest request first, each takes a
    // call no later request took, those that ended too.
    std::vector<std::pair<Uuid, Asked*>> codex;
    for (auto& [id, asked] : asked_)
        if (asked.request.tool == AgentTool::codex && asked.request.createdAt < scanned &&
            latest.contains(asked.agentID))
            codex.emplace_back(id, &asked);
    std::sort(codex.begin(), codex.end(),
              [](const auto& a, const auto& b) { return a.second->order > b.second->order; });
    std::set<const CodexLocalData::ToolCall*> taken;
    for (const auto& [id, asked] : codex) {
        const auto& r = *latest.at(asked->agentID);
        // Only what was written after the request was asked answers it: a
        // rollout read too early may not show its call yet.
        const Date createdAt = asked->request.createdAt;
        const auto since = [&](const std::optional<Date>& t) { return t && *t >= createdAt; };
        const auto command =
            asked->words.command ? std::optional(CodexLocalData::commandDigest(*asked->words.command)) : std::nullopt;
        const CodexLocalData::ToolCall* asker = nullptr;
        bool runsIt = false;
        for (const auto& c : r.calls) {
            if (!c.calledAt || *c.calledAt > createdAt || (c.outputAt && !since(c.outputAt)) || taken.contains(&c))
                continue;
            // The later in the rollout, unless only the earlier runs the
            // request's command.
            const bool same = command && c.command == command;
            if (!asker || same || !runsIt) {
                asker = &c;
                runsIt = same;
            }
        }
        if (asker) {
            taken.insert(asker);
            // Its call's output names it by this id, which tells it from
            // another call of the response that runs the same command.
            asked->words.toolUseID = asker->id;
        }
        if (!asked->open()) continue;
        if (r.turnKnown && !r.turnInProgress && since(r.turnEndedAt))
            gone.emplace_back(id, r.turnAborted ? Ending::answeredNoInTerminal : Ending::agentWentOn);
        // While its hook waits for our answer Codex runs none of the call:
        // an output is another's.
        else if (!asked->held() &&
                 (asker ? asker->outputAt.has_value()
                        : r.turnKnown && r.turnInProgress && !r.callAwaitsOutput && since(r.lastCallOutputAt)))
            gone.emplace_back(id, Ending::answeredInTerminal);
    }
}

void AgentBridge::publish(AgentTracker::Transition transition, const HookInput& hook, AgentTool tool) {
    if (!publishEvent) return;
    const std::string project = AgentSnapshot::projectName(hook.cwd);
    AgentEvent e;
    e.eventID = Uuid::random();
    e.agentID = rawValue(tool) + ":" + hook.sessionID;
    e.agentName = agentDisplayName(tool, project);
    switch (transition) {
        case AgentTracker::Transition::started:
            e.kind = AgentEvent::Kind::started;
            e.summary = "Started in " + project;
            break;
        case AgentTracker::Transition::finished:
            e.kind = AgentEvent::Kind::finished;
            e.summary = "Finished in " + project;
            break;
        case AgentTracker::Transition::failed:
            e.kind = AgentEvent::Kind::failed;
            e.summary = hook.message ? *hook.message : "Stopped with an error in " + project;
            break;
    }
    publishEvent(e);
}

void AgentBridge::scheduleRefresh() {
    // At most once per frame while events keep coming: everything that shows
    // the sessions (rows, tray images, the phone's status) is rebuilt from
    // one refresh, and a flood of hooks must not rebuild it for each event.
    if (refreshTimer_.isActive()) return;
    const qint64 since = lastRefresh_.isValid() ? lastRefresh_.elapsed() : kRefreshIntervalMs;
    refreshTimer_.start(static_cast<int>(std::max<qint64>(0, kRefreshIntervalMs - since)));
}

void AgentBridge::refresh(Date now) {
    refreshTimer_.stop();
    auto snaps = tracker_.snapshots(now);
    auto merged = mergeEstimates(tracker_.usageLimits(now), claudeEstimates_);
    const bool told = dealCards();
    forgetRetired();
    if (snaps == snapshots_ && merged == usageLimits_ && !told) return;
    snapshots_ = std::move(snaps);
    usageLimits_ = std::move(merged);
    if (onChange) onChange();
    notifyObservers();
    // Counted from the end of the rebuild: the GUI thread gets its frame in
    // between, however long the observers took.
    lastRefresh_.start();
}

std::vector<const AgentBridge::Asked*> AgentBridge::inOrder(Asked::Stage stage) const {
    std::vector<const Asked*> out;
    for (const auto& [id, asked] : asked_)
        if (asked.stage == stage) out.push_back(&asked);
    std::sort(out.begin(), out.end(), [](const Asked* a, const Asked* b) { return a->order < b->order; });
    return out;
}

bool AgentBridge::dealCards() {
    if (!publishEvent) {
        phoneCards_.clear();
        redealDue_.clear();
        redealSettled_ = false;
        return false;
    }
    // Cards whose requests are no longer held. The phone took down those it
    // answered; a tap on any other would answer nothing while its agent asks
    // in a terminal nobody watches, or has gone on.
    for (auto it = phoneCards_.begin(); it != phoneCards_.end();) {
        auto& [agentID, cards] = *it;
        const auto before = cards.size();
        std::erase_if(cards, [&](const Uuid& id) {
            const auto asked = asked_.find(id);
            return asked == asked_.end() || asked->second.stage != Asked::Stage::held;
        });
        // With nothing else of the session held, the status sent next says
        // it no longer waits, which takes them down.
        const bool stillHeld = std::any_of(asked_.begin(), asked_.end(), [&](const auto& e) {
            return e.second.agentID == agentID && e.second.held();
        });
        if (cards.size() < before && stillHeld) redealDue_.insert(agentID);
        it = cards.empty() ? phoneCards_.erase(it) : std::next(it);
    }
    // Requests of a session often end together (Claude Code ends the hooks
    // of the agents the user stopped one after the other): the session's
    // cards are dealt again once its endings have settled, and only when one
    // is still held then, so that no card comes back just to go.
    std::set<std::string> redeal;
    if (redealSettled_) {
        for (const auto& agentID : std::exchange(redealDue_, {}))
            if (std::any_of(asked_.begin(), asked_.end(),
                            [&](const auto& e) { return e.second.agentID == agentID && e.second.held(); }))
                redeal.insert(agentID);
        redealSettled_ = false;
    } else if (!redealDue_.empty() && !redealTimer_.isActive()) {
        redealTimer_.start(kRedealSettleMs);
    }
    const auto held = inOrder(Asked::Stage::held);
    bool told = false;
    if (!redeal.empty() && onChange) {
        // The protocol has no word for one card's end: the session reads as
        // not waiting for approval, which takes its cards down, then those
        // still held are dealt again, oldest first.
        hiddenFromPhone_ = std::move(redeal);
        onChange();
        const auto hidden = std::exchange(hiddenFromPhone_, {});
        for (const Asked* asked : held)
            if (const auto cards = phoneCards_.find(asked->agentID); hidden.contains(asked->agentID) &&
                                                                     cards != phoneCards_.end() &&
                                                                     cards->second.contains(asked->request.id))
                publishEvent(agentEvent(asked->request));
        told = true;
    }
    for (const Asked* asked : held) {
        if (!phoneCards_[asked->agentID].insert(asked->request.id).second) continue;
        publishEvent(agentEvent(asked->request));
        told = true;
    }
    return told;
}

void AgentBridge::setPending(std::vector<ApprovalRequest> list) {
    for (const auto& request : list) {
        const auto it = asked_.find(request.id);
        if (it != asked_.end() && it->second.stage == Asked::Stage::awaitingBroker)
            it->second.stage = Asked::Stage::held;
    }
    // The phone hears of a request once the broker holds it: an answer that
    // came sooner would find nothing to decide.
    const bool told = dealCards();
    std::sort(list.begin(), list.end(),
              [](const ApprovalRequest& a, const ApprovalRequest& b) { return a.createdAt < b.createdAt; });
    if (list == pendingApprovals_ && !told) return;
    pendingApprovals_ = std::move(list);
    if (onChange) onChange();
    notifyObservers();
}

std::vector<AgentStatus> AgentBridge::agents() const {
    const Date now = options_.clock();
    std::vector<AgentStatus> rows;
    rows.reserve(snapshots_.size());
    for (const auto& s : snapshots_) {
        const ApprovalRequest* held = nullptr;
        if (s.pendingApprovalID)
            for (const auto& r : pendingApprovals_)
                if (r.id == *s.pendingApprovalID) held = &r;
        rows.push_back(AgentStatus::make(s, held, now));
    }
    return rows;
}

std::optional<AgentAlertSource::Reading> AgentBridge::alertReading() const {
    if (!isListening()) return std::nullopt;
    return Reading{snapshots_, usageWindows()};
}

std::vector<UsageWindow> AgentBridge::usageWindows() const {
    std::vector<UsageWindow> out;
    for (const auto& l : usageLimits_) out.push_back(wire(l));
    return out;
}

std::vector<Status::Agent> AgentBridge::statusAgents() const {
    // Not the picture the rows were last given: a status goes out the moment
    // a card is dealt or answered, before the next refresh.
    std::vector<Status::Agent> out;
    for (auto& s : tracker_.snapshots(options_.clock())) {
        if (hiddenFromPhone_.contains(s.id())) {
            s.pendingApprovalID.reset();
            s.pendingApprovalCount = 0;
        }
        out.push_back(statusAgent(s));
    }
    return out;
}

std::optional<Uuid> AgentBridge::heldRequestID(const std::string& rowID) const {
    for (const auto& s : snapshots_)
        if (s.id() == rowID) return s.pendingApprovalID;
    return std::nullopt;
}

void AgentBridge::approve(const std::string& rowID, const Uuid& requestID) {
    if (heldRequestID(rowID) != requestID) return;
    const auto pending = broker_.pendingRequests();
    const auto it =
        std::find_if(pending.begin(), pending.end(), [&](const ApprovalRequest& r) { return r.id == requestID; });
    if (it == pending.end()) return;
    // The owner reads the agent's own words here: made visible like on the card.
    const std::string reason =
        "allow " + displayName(it->tool) + " to " + AgentText::visibleLine(lowerFirst(it->summary));
    ownerCheck_.begin(*it, reason, [this, requestID] {
        // Decides only the request the owner saw; when it was withdrawn or
        // decided meanwhile, the broker finds nothing and nothing happens.
        settle(AgentDecision{requestID, AgentDecision::Decision::approve}, false);
    });
}

void AgentBridge::deny(const std::string& rowID, const Uuid& requestID) {
    if (heldRequestID(rowID) != requestID) return;
    ownerCheck_.end(requestID, "denied in the panel");
    settle(AgentDecision{requestID, AgentDecision::Decision::deny}, false);
}

bool AgentBridge::decide(const AgentDecision& decision) {
    return settle(decision, true);
}

bool AgentBridge::settle(const AgentDecision& decision, bool byPhone) {
    if (!broker_.decide(decision)) return false;
    const auto it = asked_.find(decision.eventID);
    if (it == asked_.end() || !it->second.held()) return true;
    // No longer held from now on, for the rows and the phone alike.
    it->second.stage = Asked::Stage::answered;
    if (const auto cards = phoneCards_.find(it->second.agentID); byPhone && cards != phoneCards_.end()) {
        cards->second.erase(decision.eventID);
        if (cards->second.empty()) phoneCards_.erase(cards);
    }
    scheduleRefresh();
    return true;
}

// Polling ------------------------------------------------------------------

void AgentBridge::schedulePoll() {
    if (!started_) return;
    // The scan under way may have read the folders before what asked for
    // this one was there.
    if (polling_) {
        pollAgain_ = true;
        return;
    }
    pollTimer_.start(0);
}

void AgentBridge::poll() {
    if (!started_ || polling_) return;
    polling_ = true;
    if (pollWorker_.joinable()) pollWorker_.join();
    auto claudeDir = dataAccess_.directory(AgentTool::claudeCode);
    auto codexDir = dataAccess_.directory(AgentTool::codex);
    const auto home = AgentDataAccess::homeFolder();
    const Date now = options_.clock();
    pollWorker_ = std::jthread([claudeDir, codexDir, home, now, this, usageCache = usageCache_, rollouts = rollouts_,
                                codexProcesses = tracker_.codexProcesses()] {
        auto scan = std::make_shared<AgentFolderScan>(
            AgentFolderScan::scan(claudeDir, codexDir, home, now, usageCache.get(), rollouts.get(), codexProcesses));
        QMetaObject::invokeMethod(
            this, [this, scan, claudeDir, now] { applyScan(*scan, claudeDir, now); }, Qt::QueuedConnection);
    });
}

void AgentBridge::applyScan(const AgentFolderScan& scan, const std::optional<std::filesystem::path>& claudeDir,
                            Date scanned) {
    const Date now = options_.clock();
    // Before the files are merged: a session whose main agent no longer
    // waits may end with this poll.
    endByAgentFiles(scan, scanned, now);
    if (!scan.claudeUsageCache.empty()) tracker_.setUsage(scan.claudeUsageCache, AgentTool::claudeCode);
    if (!scan.codexUsage.empty()) tracker_.setUsage(scan.codexUsage, AgentTool::codex);
    if (scan.scannedClaude) {
        const auto& alive = scan.alivePIDs;
        tracker_.mergeClaude(
            scan.claudeFiles, [&alive](std::int32_t pid) { return alive.contains(pid); }, scan.claudeActivity,
            scan.claudeModels, now);
    }
    // The processes found gone first: a rollout's open turn is then weighed
    // against those that still run.
    tracker_.setBootTime(scan.bootedAt);
    tracker_.settleCodexProcesses(scan.codexProcesses, now);
    if (scan.scannedCodex) tracker_.mergeCodex(scan.codexRollouts, now);
    tracker_.prune(now);
    endOrphans(Ending::agentWentOn);
    if (scan.scannedClaude && claudeDir) {
        updateEstimates(*claudeDir, now);
        return;
    }
    finishPoll();
}

void AgentBridge::updateEstimates(const std::filesystem::path& claudeDir, Date now) {
    if (now < ledgerNextRun_) return finishPoll();
    std::vector<UsageLimit> bases;
    for (const auto& l : tracker_.usageLimits(now))
        if (l.tool == AgentTool::claudeCode && l.resetsAt) bases.push_back(l);
    const auto since = usageWindowsStart(bases);
    if (!since) {
        claudeEstimates_.clear();
        ledgerNextRun_ = after(now, 60);
        return finishPoll();
    }
    if (pollWorker_.joinable()) pollWorker_.join();
    // The ledger moves to the worker and comes back with its result; nothing
    // else touches it meanwhile, since polls never overlap.
    auto ledger = std::make_shared<TranscriptTokenLedger>(std::move(ledger_));
    pollWorker_ = std::jthread([this, ledger, claudeDir, since = *since, now, bases] {
        const bool caughtUp = ledger->update(claudeDir, since, now, kLedgerBudget);
        QMetaObject::invokeMethod(
            this,
            [this, ledger, caughtUp, now, bases] {
                ledger_ = std::move(*ledger);
                ledgerNextRun_ = after(now, caughtUp ? 60 : 15);
                claudeEstimates_.clear();
                if (caughtUp)
                    for (const auto& base : bases)
                        if (auto e = ClaudeUsageEstimate::estimate(base, ledger_, now)) claudeEstimates_.push_back(*e);
                finishPoll();
            },
            Qt::QueuedConnection);
    });
}

void AgentBridge::finishPoll() {
    polling_ = false;
    refresh(options_.clock());
    if (started_)
        pollTimer_.start(std::exchange(pollAgain_, false) ? 0 : static_cast<int>(options_.pollInterval * 1000));
}

}  // namespace tarnwick
