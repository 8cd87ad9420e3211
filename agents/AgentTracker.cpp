#include "AgentTracker.h"

#include <algorithm>
#include <set>

namespace tarnwick {

namespace {

AgentSnapshot newSession(AgentTool tool, const std::string& sessionID, const std::string& cwd,
                         std::optional<Date> startedAt) {
    return AgentSnapshot(tool, sessionID, cwd, AgentState::done, startedAt);
}

void setCwd(AgentSnapshot& s, const std::string& cwd) {
    s.cwd = cwd;
    s.project = AgentSnapshot::projectName(cwd);
}

void later(std::optional<Date>& field, std::optional<Date> candidate) {
    if (candidate && (!field || *candidate > *field)) field = candidate;
}

void earlier(std::optional<Date>& field, std::optional<Date> candidate) {
    if (candidate && (!field || *candidate < *field)) field = candidate;
}

int stateRank(AgentState s) {
    switch (s) {
        case AgentState::needsApproval:
            return 0;
        case AgentState::stuck:
            return 1;
        case AgentState::running:
            return 2;
        case AgentState::done:
            return 3;
    }
    return 3;
}

}  // namespace

std::optional<AgentTracker::Transition> AgentTracker::apply(const HookInput& input, AgentTool tool, Date at) {
    const std::string key = rawValue(tool) + ":" + input.sessionID;
    auto found = sessions_.find(key);
    const bool isNew = found == sessions_.end();
    AgentSnapshot s = isNew ? newSession(tool, input.sessionID, input.cwd, at) : found->second;
    const AgentState previous = s.state;

    if (!input.cwd.empty() && input.cwd != s.cwd) setCwd(s, input.cwd);
    if (input.model && !input.model->empty()) s.model = input.model;
    later(s.lastActivity, at);
    if (auto& last = lastEvent_[key]; at > last) last = at;
    if (tool == AgentTool::codex) {
        using E = HookInput::Event;
        const auto event = input.event();
        const bool runsTurn = event == E::userPromptSubmit || event == E::preToolUse || event == E::postToolUse ||
                              event == E::permissionRequest;
        if (input.agentProcess) {
            watchCodex(key, *input.agentProcess);
            // The process that runs the hook runs a turn; it tells nothing
            // of the session's other processes.
            if (runsTurn) {
                auto& runners = codexWatch_[key].runners;
                if (std::find(runners.begin(), runners.end(), *input.agentProcess) == runners.end()) {
                    if (runners.size() >= kMaxCodexProcesses) runners.erase(runners.begin());
                    runners.push_back(*input.agentProcess);
                }
            }
        } else if (runsTurn) {
            // The hook found no Codex among its ancestors, yet one runs the
            // turn: one the look for the rollout's holders cannot find
            // either.
            codexUnseenRunner_.insert(key);
        }
    }
    // A subagent taken for ended works on in the session that was already
    // running: no new start.
    const bool revived = trackSubagents(key, input, at);

    const bool wasIdle = (isNew || previous == AgentState::done) && !revived;
    std::optional<Transition> transition;
    const auto runs = [&](bool starts) {
        s.state = AgentState::running;
        s.endedAt.reset();
        if (starts && wasIdle) transition = Transition::started;
    };
    // The main agent's turn ended; the session ends with it unless work goes
    // on without it, which keeps it running until the main agent stops again.
    const auto turnEnded = [&](std::optional<Transition> ended) {
        if (const auto w = work_.find(key); w != work_.end()) {
            w->second.mainStopped = true;
            // The turns that tell of stopped subagents follow this stop.
            for (auto& [id, sub] : w->second.subagents)
                if (sub.phase == Subagent::Phase::turnDue) sub.since = at;
        }
        if (goesOn(key)) {
            if (s.state == AgentState::done) s.state = AgentState::running;
            s.endedAt.reset();
            return;
        }
        s.state = AgentState::done;
        s.endedAt = at;
        transition = ended;
    };
    using E = HookInput::Event;
    switch (input.event()) {
        case E::sessionStart:
            // A resumed session may start a second process while the first
            // still works or waits for an answer.
            if (waitsOf(key).empty() && !processWorks(key)) s.state = AgentState::done;
            if (!s.startedAt) s.startedAt = at;
            break;
        case E::sessionEnd:
            // The event does not say which process quits: while one of them
            // still works or waits, the session goes on, and its files tell
            // at the next reading whether the one that quit was that one.
            if (processWorks(key)) break;
            s.state = AgentState::done;
            work_.erase(key);
            if (!s.endedAt) s.endedAt = at;
            s.pid.reset();
            break;
        case E::userPromptSubmit:
        case E::preToolUse:
        case E::postToolUse:
        case E::subagentStart:
            runs(true);
            break;
        // Waiting is what the owner's open requests say: the request is one
        // of them, and Claude Code's later reminder of it tells nothing more.
        case E::permissionRequest:
            runs(false);
            break;
        case E::notification:
            if (input.notificationType == "idle_prompt" && !goesOn(key)) s.state = AgentState::done;
            break;
        case E::stop:
            turnEnded(previous == AgentState::done ? std::nullopt : std::optional(Transition::finished));
            lastStop_[key] = at;
            break;
        case E::stopFailure:
            turnEnded(std::nullopt);
            transition = Transition::failed;
            lastStop_[key] = at;
            break;
        case E::subagentStop:
        case E::other:
            break;
    }
    if (revived && s.state == AgentState::done && goesOn(key)) {
        s.state = AgentState::running;
        s.endedAt.reset();
    }
    sessions_[key] = std::move(s);
    if (isNew) enforceBound(key);
    return transition;
}

bool AgentTracker::trackSubagents(const std::string& key, const HookInput& input, Date at) {
    using E = HookInput::Event;
    const auto w = work_.find(key);
    if (w == work_.end() && !input.subagentID && !input.launchedSubagentID) return false;
    Work& work = w == work_.end() ? work_[key] : w->second;
    auto& subs = work.subagents;
    if (!input.subagentID && (input.event() == E::userPromptSubmit || input.event() == E::preToolUse ||
                              input.event() == E::postToolUse))
        work.mainStopped = false;
    if (!input.subagentID && input.event() == E::stop && input.runningSubagents)
        work.listedRunning = {input.runningSubagents->begin(), input.runningSubagents->end()};
    bool revived = false;
    if (input.subagentID)
        if (const auto it = subs.find(*input.subagentID); it != subs.end() && it->second.quietEnded) {
            it->second.phase = Subagent::Phase::running;
            it->second.quietEnded = false;
            revived = true;
        }
    const auto known = [&](const std::string& id) -> Subagent* {
        const auto it = subs.find(id);
        if (it != subs.end()) return &it->second;
        if (subs.size() >= kMaxPerSession)
            std::erase_if(subs, [](const auto& e) { return e.second.phase == Subagent::Phase::ended; });
        if (subs.size() >= kMaxPerSession) return nullptr;
        return &subs.emplace(id, Subagent{Subagent::Phase::running, false, {}, at}).first->second;
    };
    const auto end = [](Subagent& sub) {
        sub.phase = Subagent::Phase::ended;
        sub.quietEnded = false;
    };

    if (input.subagentID) {
        if (input.event() == E::subagentStop) {
            if (const auto it = subs.find(*input.subagentID);
                it != subs.end() && it->second.phase == Subagent::Phase::running) {
                // The main agent hears of a background one in a turn of its
                // own, whose stop ends the session when nothing else goes on.
                it->second.phase = it->second.background ? Subagent::Phase::turnDue : Subagent::Phase::ended;
                it->second.since = at;
            }
        } else if (Subagent* sub = known(*input.subagentID); sub && sub->phase == Subagent::Phase::running) {
            sub->since = at;
        }
    }
    if (input.launchedSubagentID)
        if (Subagent* sub = known(*input.launchedSubagentID)) {
            sub->background = true;
            if (input.toolDescription) sub->description = *input.toolDescription;
        }
    // Its turn came; had its stop been lost, this tells of its end too, and
    // of work that went on unseen after it was taken for ended.
    if (input.notifiedSubagentID)
        if (const auto it = subs.find(*input.notifiedSubagentID); it != subs.end()) {
            revived = revived || it->second.quietEnded;
            end(it->second);
        }
    if (input.stoppedSubagents) {
        // By the names their Agent calls gave them; when a name fits none
        // that runs, every one that runs was stopped.
        std::vector<Subagent*> named;
        bool allKnown = !input.stoppedSubagents->empty();
        for (const auto& name : *input.stoppedSubagents) {
            const auto it = std::find_if(subs.begin(), subs.end(), [&](auto& e) {
                return e.second.phase == Subagent::Phase::running && !e.second.description.empty() &&
                       e.second.description == name && std::find(named.begin(), named.end(), &e.second) == named.end();
            });
            if (it == subs.end())
                allKnown = false;
            else
                named.push_back(&it->second);
        }
        for (auto& [id, sub] : subs)
            if (sub.phase == Subagent::Phase::running &&
                (!allKnown || std::find(named.begin(), named.end(), &sub) != named.end()))
                end(sub);
    }
    return revived;
}

bool AgentTracker::subagentAsks(const std::string& key, const std::string& subagentID) const {
    const auto waits = waitsOf(key);
    return std::any_of(waits.begin(), waits.end(), [&](const OpenRequest& r) { return r.subagentID == subagentID; });
}

bool AgentTracker::goesOn(const std::string& key) const {
    if (!waitsOf(key).empty()) return true;
    const auto w = work_.find(key);
    return w != work_.end() && std::any_of(w->second.subagents.begin(), w->second.subagents.end(), [](const auto& e) {
               return e.second.phase != Subagent::Phase::ended;
           });
}

bool AgentTracker::isOpen(const std::string& key) const {
    const auto found = sessions_.find(key);
    return found != sessions_.end() && found->second.state != AgentState::done;
}

bool AgentTracker::hasProcess(const std::string& key) const {
    const auto found = sessions_.find(key);
    return found != sessions_.end() && found->second.pid.has_value();
}

bool AgentTracker::processWorks(const std::string& key) const {
    const auto found = processes_.find(key);
    return found != processes_.end() && std::any_of(found->second.begin(), found->second.end(), [](const auto& p) {
               return p.second == "busy" || p.second == "waiting";
           });
}

bool AgentTracker::subagentRuns(const std::string& key, const std::string& subagentID) const {
    const auto w = work_.find(key);
    if (w == work_.end()) return false;
    const auto it = w->second.subagents.find(subagentID);
    // One beyond the bound is not known to have ended.
    return it == w->second.subagents.end() ? w->second.subagents.size() >= kMaxPerSession
                                           : it->second.phase == Subagent::Phase::running;
}

void AgentTracker::eraseSession(const std::string& key) {
    work_.erase(key);
    lastEvent_.erase(key);
    lastStop_.erase(key);
    processes_.erase(key);
    codexWatch_.erase(key);
    codexTurn_.erase(key);
    codexUnseenRunner_.erase(key);
    // Last, and by position: `key` may be the erased node's own.
    if (const auto it = sessions_.find(key); it != sessions_.end()) sessions_.erase(it);
}

void AgentTracker::mergeClaude(const std::vector<ClaudeLocalData::SessionFile>& files,
                               const std::function<bool(std::int32_t)>& isAlive,
                               const std::map<std::string, Date>& activity,
                               const std::map<std::string, std::string>& models, Date now) {
    // A session resumed in another terminal runs in a process of its own,
    // each with its own file: the session's state is what they say together.
    std::map<std::string, std::vector<const ClaudeLocalData::SessionFile*>> live;
    for (const auto& file : files) {
        // A process id of 0 or below names no single process.
        if (file.pid <= 0 || !isAlive(file.pid)) continue;
        const std::string key = rawValue(AgentTool::claudeCode) + ":" + file.sessionID;
        live[key].push_back(&file);
        auto found = sessions_.find(key);
        AgentSnapshot s = found == sessions_.end()
                              ? newSession(AgentTool::claudeCode, file.sessionID, file.cwd, file.startedAt)
                              : found->second;
        s.pid = file.pid;
        if (s.cwd.empty()) setCwd(s, file.cwd);
        earlier(s.startedAt, file.startedAt);
        if (const auto m = models.find(file.sessionID); m != models.end()) s.model = m->second;
        if (const auto a = activity.find(file.sessionID); a != activity.end()) later(s.lastActivity, a->second);
        later(s.lastActivity, file.statusUpdatedAt);
        const bool isNew = found == sessions_.end();
        sessions_[key] = std::move(s);
        if (isNew) enforceBound(key);
    }
    for (const auto& entry : live) {
        const std::string& key = entry.first;
        const auto& mine = entry.second;
        const auto found = sessions_.find(key);
        // Dropped by the bound.
        if (found == sessions_.end()) continue;
        AgentSnapshot& s = found->second;
        std::map<std::int32_t, std::optional<std::string>> liveNow;
        for (const auto* f : mine) liveNow[f->pid] = f->status;
        auto& known = processes_[key];
        // One of its processes quit since the last reading: the others'
        // idle files speak for the session now, however old they are.
        const bool oneQuit =
            std::any_of(known.begin(), known.end(), [&](const auto& p) { return !liveNow.contains(p.first); });
        known = std::move(liveNow);
        // Written before the main agent's last stop, a file tells of the
        // turn that stopped: Claude Code rewrites it a moment after the stop.
        const auto stop = lastStop_.find(key);
        const bool busy = std::any_of(mine.begin(), mine.end(), [&](const auto* f) {
            return f->status == "busy" &&
                   (stop == lastStop_.end() || !f->statusUpdatedAt || *f->statusUpdatedAt > stop->second);
        });
        const bool allIdle = std::all_of(mine.begin(), mine.end(), [](const auto* f) { return f->status == "idle"; });
        const auto event = lastEvent_.find(key);
        // Idle from before the latest event (a turn that has just begun)
        // says nothing of now.
        const bool idleIsNews =
            oneQuit || event == lastEvent_.end() || std::any_of(mine.begin(), mine.end(), [&](const auto* f) {
                return !f->statusUpdatedAt || *f->statusUpdatedAt >= event->second;
            });
        // Idle between the main agent's turns while subagents work or a
        // request waits, or before the turn that tells of a subagent that
        // stopped: not done yet. Nor while another process of it works.
        if (busy && s.state == AgentState::done) {
            s.state = AgentState::running;
            s.endedAt.reset();
        } else if (allIdle && !goesOn(key) && s.state != AgentState::done && idleIsNews) {
            s.state = AgentState::done;
            s.endedAt = now;
        }
    }
    for (auto& [key, s] : sessions_) {
        if (s.tool != AgentTool::claudeCode || !s.pid || live.contains(key)) continue;
        s.pid.reset();
        work_.erase(key);
        processes_.erase(key);
        if (s.state != AgentState::done) {
            s.state = AgentState::done;
            s.endedAt = now;
        }
    }
}

void AgentTracker::mergeCodex(const std::vector<CodexLocalData::Rollout>& rollouts, Date now) {
    const CodexLocalData::Rollout* candidate = nullptr;
    for (const auto& r : rollouts) {
        if (!r.usage.empty() && r.lastEventAt && (!candidate || *r.lastEventAt > *candidate->lastEventAt))
            candidate = &r;
        if (!r.sessionID) continue;
        const std::string key = rawValue(AgentTool::codex) + ":" + *r.sessionID;
        auto found = sessions_.find(key);
        AgentSnapshot s = found == sessions_.end()
                              ? newSession(AgentTool::codex, *r.sessionID, r.cwd.value_or(""), r.startedAt)
                              : found->second;
        if (r.cwd && *r.cwd != s.cwd) setCwd(s, *r.cwd);
        if (r.model) s.model = r.model;
        earlier(s.startedAt, r.startedAt);
        later(s.lastActivity, r.lastEventAt);
        const bool isNew = found == sessions_.end();
        const bool turnOpen = r.turnKnown && r.turnInProgress;
        // Whoever holds the rollout open is of the session, whether or not a
        // hook of this application's run told of it.
        if (r.holders)
            for (const auto& p : *r.holders) watchCodex(key, p);
        const auto watch = codexWatch_.find(key);
        // The open turn first read here is counted from boot now, once: the
        // processes' starts are, and the wall clock may be stepped before
        // the next read.
        if (turnOpen && r.turnStartedAt) {
            const auto turn = codexTurn_.find(key);
            if (turn == codexTurn_.end() || turn->second.startedAt != *r.turnStartedAt) {
                std::optional<std::chrono::nanoseconds> sinceBoot;
                if (bootedAt_) sinceBoot = *r.turnStartedAt - *bootedAt_;
                codexTurn_.insert_or_assign(key, CodexTurn{*r.turnStartedAt, sinceBoot});
            }
        } else if (r.turnKnown && (!turnOpen || !r.turnStartedAt)) {
            // Over, or begun at a time not written: none of what was known
            // of the last one holds for the next.
            codexTurn_.erase(key);
            if (!turnOpen && watch != codexWatch_.end()) watch->second.runners.clear();
        }
        // The turn a gone process left open is over; what is written after
        // it went comes from a process of the session no hook told of.
        const bool diedInTurn = watch != codexWatch_.end() && watch->second.goneSince &&
                                (!r.lastEventAt || *r.lastEventAt <= *watch->second.goneSince);
        // Nothing runs a turn that no live Codex that may run it holds and
        // no hook named such a process for: its Codex went while nobody
        // watched (this application was not running, or did not hear of
        // it), and one resumed since idles at its prompt until it begins a
        // turn of its own. Whoever holds it unknown, the processes hooks
        // named as running it tell, while any of the session's lives: the
        // turn ends with the last of them. Once all have gone, what is
        // written after comes from a Codex nobody named.
        // A Codex that a hook of the session could not find runs its turns
        // out of that sight: who holds the rollout then tells nothing, and
        // the turn ends when the rollout says so.
        const bool runnerKnown =
            !codexUnseenRunner_.contains(key) &&
            (r.holders || (watch != codexWatch_.end() && !watch->second.runners.empty() && !watch->second.goneSince));
        const bool unrun = runnerKnown && (watch == codexWatch_.end() || !turnHasRunner(key, watch->second));
        // A rollout that does not say whether a turn runs leaves the state as it was.
        if (turnOpen && s.state == AgentState::done && !diedInTurn && !unrun) {
            s.state = AgentState::running;
            s.endedAt.reset();
            if (watch != codexWatch_.end() && watch->second.goneSince) codexWatch_.erase(watch);
        } else if (turnOpen && unrun && s.state == AgentState::running && waitsOf(key).empty()) {
            s.state = AgentState::done;
            s.endedAt = now;
        } else if (r.turnKnown && !r.turnInProgress && waitsOf(key).empty() && s.state != AgentState::done) {
            s.state = AgentState::done;
            s.endedAt = r.lastEventAt.value_or(now);
        }
        // Met for the first time with its turn over: it ended then, and no
        // Codex is known to wait at its prompt.
        if (isNew && s.state == AgentState::done && r.turnKnown && (r.turnInProgress || r.turnEndedAt))
            s.endedAt = r.lastEventAt.value_or(now);
        sessions_[key] = std::move(s);
        if (isNew) enforceBound(key);
    }
    if (candidate) setUsage(candidate->usage, AgentTool::codex);
}

bool AgentTracker::turnHasRunner(const std::string& key, const CodexWatch& watch) const {
    const auto turn = codexTurn_.find(key);
    return std::any_of(watch.processes.begin(), watch.processes.end(), [&](const AgentProcess& p) {
        if (std::find(watch.runners.begin(), watch.runners.end(), p) != watch.runners.end()) return true;
        // When the turn began is not known: any of them may run it.
        if (turn == codexTurn_.end() || !turn->second.sinceBoot) return true;
        // Both counted from boot, so a step of the wall clock moves neither.
        // The kernel counts a start in whole ticks (10 ms), rounded down: a
        // Codex counted as started less than a tick after the turn began
        // cannot be told from one started just before it, and is taken for
        // its runner. `codex exec` begins its turn within milliseconds of
        // starting; a user takes seconds to resume a session.
        return AgentProcesses::startedSinceBoot(p) < *turn->second.sinceBoot + AgentProcesses::tickLength();
    });
}

void AgentTracker::watchCodex(const std::string& key, const AgentProcess& process) {
    auto& watch = codexWatch_[key];
    auto& list = watch.processes;
    // A pid seen again with another start time was reused: the one recorded
    // under it is gone.
    std::erase_if(list, [&](const AgentProcess& p) { return p.pid == process.pid; });
    if (list.size() >= kMaxCodexProcesses) list.erase(list.begin());
    list.push_back(process);
    watch.goneSince.reset();
}

std::vector<AgentProcess> AgentTracker::codexProcesses() const {
    std::vector<AgentProcess> out;
    for (const auto& [key, watch] : codexWatch_) out.insert(out.end(), watch.processes.begin(), watch.processes.end());
    return out;
}

void AgentTracker::settleCodexProcesses(const std::map<AgentProcess, bool>& running, Date now) {
    for (auto& [key, watch] : codexWatch_) {
        // A runner that went stays named: its turn is known to have no
        // runner left.
        std::erase_if(watch.processes, [&](const AgentProcess& p) {
            const auto found = running.find(p);
            return found != running.end() && !found->second;
        });
        if (!watch.processes.empty()) continue;
        if (!watch.goneSince) watch.goneSince = now;
        // Also after an event of its own that came late, from a hook that
        // outlived it.
        const auto s = sessions_.find(key);
        if (s == sessions_.end() || s->second.state == AgentState::done) continue;
        s->second.state = AgentState::done;
        s->second.endedAt = now;
    }
}

void AgentTracker::setUsage(const std::vector<UsageLimit>& limits, AgentTool tool) {
    auto list = usage_[tool];
    for (const auto& limit : limits) {
        if (limit.tool != tool) continue;
        const auto same =
            std::find_if(list.begin(), list.end(), [&](const UsageLimit& u) { return u.isSameWindow(limit); });
        if (same == list.end())
            list.push_back(limit);
        else if (limit.observedAt >= same->observedAt)
            *same = limit;
    }
    std::stable_sort(list.begin(), list.end(), [](const UsageLimit& a, const UsageLimit& b) {
        return a.window.orderRank() < b.window.orderRank();
    });
    usage_[tool] = std::move(list);
}

std::optional<Date> AgentTracker::referenceTime(const AgentSnapshot& s) {
    if (s.endedAt) return s.endedAt;
    if (s.lastActivity) return s.lastActivity;
    return s.startedAt;
}

bool AgentTracker::keepsDone(const AgentSnapshot& s, Date now) const {
    const auto ref = referenceTime(s);
    return !ref || secondsBetween(*ref, now) <= keepDoneFor_;
}

std::vector<AgentSnapshot> AgentTracker::snapshots(Date now) const {
    std::vector<AgentSnapshot> out;
    for (const auto& [key, s] : sessions_) {
        const auto waits = waitsOf(key);
        if (s.state == AgentState::done && waits.empty() && !keepsDone(s, now)) continue;
        AgentSnapshot shown = s;
        shown.pendingApprovalID.reset();
        shown.pendingApprovalCount = 0;
        if (!waits.empty()) {
            shown.state = AgentState::needsApproval;
            shown.endedAt.reset();
            for (const auto& w : waits) {
                if (!w.held) continue;
                if (!shown.pendingApprovalID) shown.pendingApprovalID = w.id;
                ++shown.pendingApprovalCount;
            }
        } else if (s.state == AgentState::running && s.lastActivity && secondsBetween(*s.lastActivity, now) > stuckAfter_)
            shown.state = AgentState::stuck;
        out.push_back(std::move(shown));
    }
    std::stable_sort(out.begin(), out.end(), [](const AgentSnapshot& a, const AgentSnapshot& b) {
        const int ra = stateRank(a.state), rb = stateRank(b.state);
        if (ra != rb) return ra < rb;
        const Date sa = a.startedAt.value_or(Date::min()), sb = b.startedAt.value_or(Date::min());
        return sa > sb;
    });
    return out;
}

std::vector<UsageLimit> AgentTracker::usageLimits(Date now) const {
    std::vector<UsageLimit> out;
    for (const AgentTool tool : kAllAgentTools) {
        const auto found = usage_.find(tool);
        if (found == usage_.end()) continue;
        for (const auto& u : found->second)
            if (!u.isStale(now)) out.push_back(u);
    }
    return out;
}

void AgentTracker::enforceBound(const std::string& keep) {
    while (sessions_.size() > maxSessions_) {
        // Lower goes first: finished, idle, quiet, holding an approval; then
        // the older time.
        const auto rank = [this](const std::string& key, const AgentSnapshot& s) {
            if (!waitsOf(key).empty()) return 3;
            if (s.state == AgentState::done) return s.endedAt ? 0 : 1;
            return 2;
        };
        const auto time = [](const AgentSnapshot& s) {
            return (s.state == AgentState::done ? referenceTime(s)
                    : s.lastActivity            ? s.lastActivity
                                                : s.startedAt)
                .value_or(Date::min());
        };
        auto victim = sessions_.end();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->first == keep) continue;
            if (victim == sessions_.end()) {
                victim = it;
                continue;
            }
            const int r = rank(it->first, it->second), rv = rank(victim->first, victim->second);
            if (r < rv || (r == rv && time(it->second) < time(victim->second))) victim = it;
        }
        if (victim == sessions_.end()) return;
        eraseSession(victim->first);
    }
}

void AgentTracker::prune(Date now) {
    for (auto& [key, work] : work_) {
        const auto s = sessions_.find(key);
        const bool processLives = s != sessions_.end() && s->second.pid;
        for (auto& [id, sub] : work.subagents) {
            const double quiet = secondsBetween(sub.since, now);
            // Silent is not ended: one that waits for an answer, or runs one
            // long call its agent still lists, sends nothing meanwhile.
            if (sub.phase == Subagent::Phase::running && quiet > kSubagentQuietFor && !subagentAsks(key, id) &&
                !(processLives && work.listedRunning.contains(id))) {
                sub.phase = Subagent::Phase::ended;
                sub.quietEnded = true;
            }
            // Its turn comes after the main agent's own; since then counted.
            if (sub.phase == Subagent::Phase::turnDue && work.mainStopped && quiet > kTurnDueFor)
                sub.phase = Subagent::Phase::ended;
        }
        // The main agent stopped before: with nothing left, so does the session.
        if (work.mainStopped && s != sessions_.end() && s->second.state == AgentState::running && !goesOn(key)) {
            s->second.state = AgentState::done;
            s->second.endedAt = now;
        }
    }
    std::vector<std::string> gone;
    for (const auto& [key, s] : sessions_) {
        if (!waitsOf(key).empty()) continue;
        if (s.state == AgentState::done) {
            if (!keepsDone(s, now)) gone.push_back(key);
            continue;
        }
        // No process to watch and no end event: an agent killed mid-turn
        // would stay "stuck" for good. Its own files bring back one that
        // still runs. One with a process (Claude Code's from its file,
        // Codex's from its hooks and its rollout) ends when that goes,
        // however quiet.
        if (s.pid) continue;
        if (const auto w = codexWatch_.find(key); w != codexWatch_.end() && !w->second.processes.empty()) continue;
        const auto last = s.lastActivity ? s.lastActivity : s.startedAt;
        if (last && secondsBetween(*last, now) > stuckAfter_ + keepDoneFor_) gone.push_back(key);
    }
    for (const auto& key : gone) eraseSession(key);
    for (auto& [tool, list] : usage_) std::erase_if(list, [&](const UsageLimit& u) { return u.isStale(now); });
}

}  // namespace tarnwick
