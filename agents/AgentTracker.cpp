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

    const bool waiting = s.state == AgentState::needsApproval;
    const bool wasIdle = isNew || previous == AgentState::done;
    std::optional<Transition> transition;
    // The main agent's turn ended; the session ends with it unless work goes
    // on without it, which keeps it running until the main agent stops again.
    const auto turnEnded = [&](std::optional<Transition> ended) {
        subagents_[key].turnDue = false;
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
            if (!waiting) s.state = AgentState::done;
            if (!s.startedAt) s.startedAt = at;
            break;
        case E::sessionEnd:
            s.state = AgentState::done;
            subagents_.erase(key);
            if (!s.endedAt) s.endedAt = at;
            s.pid.reset();
            break;
        case E::userPromptSubmit:
            s.state = AgentState::running;
            s.endedAt.reset();
            if (wasIdle) transition = Transition::started;
            break;
        case E::preToolUse:
        case E::postToolUse:
            if (!waiting) s.state = AgentState::running;
            s.endedAt.reset();
            if (wasIdle) transition = Transition::started;
            break;
        case E::subagentStart:
            if (input.subagentID) {
                auto& running = subagents_[key].running;
                if (running.size() < kMaxPerSession) running.insert(*input.subagentID);
            }
            if (!waiting) s.state = AgentState::running;
            s.endedAt.reset();
            if (wasIdle) transition = Transition::started;
            break;
        case E::subagentStop:
            // The main agent hears of it in a turn of its own, whose stop
            // ends the session when nothing else goes on.
            if (const auto found = subagents_.find(key);
                found != subagents_.end() && input.subagentID && found->second.running.erase(*input.subagentID))
                found->second.turnDue = true;
            break;
        case E::permissionRequest:
            s.state = AgentState::needsApproval;
            s.endedAt.reset();
            break;
        case E::notification:
            if (input.notificationType == "permission_prompt")
                s.state = AgentState::needsApproval;
            else if (input.notificationType == "idle_prompt" && !waiting && !goesOn(key))
                s.state = AgentState::done;
            break;
        case E::stop:
            turnEnded(previous == AgentState::done ? std::nullopt : std::optional(Transition::finished));
            break;
        case E::stopFailure:
            turnEnded(std::nullopt);
            transition = Transition::failed;
            break;
        case E::other:
            break;
    }
    if (const auto found = subagents_.find(key);
        found != subagents_.end() && found->second.running.empty() && !found->second.turnDue)
        subagents_.erase(found);
    syncHeld(key, s);
    sessions_[key] = std::move(s);
    if (isNew) enforceBound(key);
    return transition;
}

bool AgentTracker::goesOn(const std::string& key) const {
    const auto subagents = subagents_.find(key);
    return marks_.contains(key) || (subagents != subagents_.end() && !subagents->second.running.empty());
}

void AgentTracker::syncHeld(const std::string& key, AgentSnapshot& s) {
    const auto found = marks_.find(key);
    if (found != marks_.end() && found->second.empty()) marks_.erase(found);
    s.pendingApprovalID.reset();
    s.pendingApprovalCount = 0;
    const auto marks = marks_.find(key);
    if (marks == marks_.end()) return;
    for (const auto& m : marks->second) {
        if (!m.held) continue;
        if (!s.pendingApprovalID) s.pendingApprovalID = m.id;
        ++s.pendingApprovalCount;
    }
    // The main agent's turn may end while a subagent still waits on an
    // answer: the session waits with it.
    if (s.state != AgentState::needsApproval) {
        s.state = AgentState::needsApproval;
        s.endedAt.reset();
    }
}

void AgentTracker::endMark(const std::string& key, AgentSnapshot& s, const Uuid& requestID) {
    const auto marks = marks_.find(key);
    if (marks == marks_.end()) return;
    std::erase_if(marks->second, [&](const WaitMark& m) { return m.id == requestID; });
    if (marks->second.empty() && s.state == AgentState::needsApproval) s.state = AgentState::running;
}

void AgentTracker::eraseSession(const std::string& key) {
    marks_.erase(key);
    subagents_.erase(key);
    // Last, and by position: `key` may be the erased node's own.
    if (const auto it = sessions_.find(key); it != sessions_.end()) sessions_.erase(it);
}

void AgentTracker::setPendingApproval(const std::optional<ApprovalRequest>& request, const std::string& agentID,
                                      std::optional<ApprovalOutcome> outcome, Date at) {
    const auto found = sessions_.find(agentID);
    if (found == sessions_.end()) return;
    AgentSnapshot& s = found->second;
    if (request) {
        auto& marks = marks_[agentID];
        const auto same = std::find_if(marks.begin(), marks.end(), [&](const WaitMark& m) { return m.id == request->id; });
        if (same == marks.end())
            marks.push_back(WaitMark{request->id, true});
        else
            same->held = true;
    } else if (const auto marks = marks_.find(agentID); marks != marks_.end()) {
        if (outcome == ApprovalOutcome::fallback) {
            for (auto& m : marks->second) m.held = false;
        } else {
            marks_.erase(marks);
            if (s.state == AgentState::needsApproval) s.state = AgentState::running;
        }
    } else if (s.state == AgentState::needsApproval && outcome != ApprovalOutcome::fallback) {
        s.state = AgentState::running;
    }
    syncHeld(agentID, s);
    s.lastActivity = at;
}

void AgentTracker::endPendingApproval(const std::string& agentID, const Uuid& requestID,
                                      std::optional<ApprovalOutcome> outcome, Date at) {
    if (!waitsOn(agentID, requestID)) return;
    AgentSnapshot& s = sessions_.find(agentID)->second;
    if (outcome == ApprovalOutcome::fallback) {
        for (auto& m : marks_[agentID])
            if (m.id == requestID) m.held = false;
    } else {
        endMark(agentID, s, requestID);
    }
    syncHeld(agentID, s);
    s.lastActivity = at;
}

void AgentTracker::setTerminalWait(const std::string& agentID, const Uuid& requestID, Date at) {
    const auto found = sessions_.find(agentID);
    if (found == sessions_.end()) return;
    auto& marks = marks_[agentID];
    if (marks.size() < kMaxPerSession &&
        std::none_of(marks.begin(), marks.end(), [&](const WaitMark& m) { return m.id == requestID; }))
        marks.push_back(WaitMark{requestID, false});
    syncHeld(agentID, found->second);
    found->second.lastActivity = at;
}

bool AgentTracker::waitsOn(const std::string& agentID, const Uuid& requestID) const {
    const auto marks = marks_.find(agentID);
    return sessions_.contains(agentID) && marks != marks_.end() &&
           std::any_of(marks->second.begin(), marks->second.end(),
                       [&](const WaitMark& m) { return m.id == requestID; });
}

void AgentTracker::mergeClaude(const std::vector<ClaudeLocalData::SessionFile>& files,
                               const std::function<bool(std::int32_t)>& isAlive,
                               const std::map<std::string, Date>& activity,
                               const std::map<std::string, std::string>& models, Date now) {
    std::set<std::string> live;
    for (const auto& file : files) {
        // A process id of 0 or below names no single process.
        if (file.pid <= 0 || !isAlive(file.pid)) continue;
        const std::string key = rawValue(AgentTool::claudeCode) + ":" + file.sessionID;
        live.insert(key);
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
        // Idle between the main agent's turns while subagents work or a
        // request waits, or before the turn that tells of the last subagent
        // that stopped (it alone keeps an entry then): not done yet.
        if (file.status == "busy" && s.state == AgentState::done) {
            s.state = AgentState::running;
            s.endedAt.reset();
        } else if (file.status == "idle" && !goesOn(key) && !subagents_.contains(key) &&
                   s.state != AgentState::done) {
            s.state = AgentState::done;
            s.endedAt = now;
        }
        const bool isNew = found == sessions_.end();
        sessions_[key] = std::move(s);
        if (isNew) enforceBound(key);
    }
    for (auto& [key, s] : sessions_) {
        if (s.tool != AgentTool::claudeCode || !s.pid || live.count(key)) continue;
        s.pid.reset();
        marks_.erase(key);
        subagents_.erase(key);
        syncHeld(key, s);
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
        if (r.turnInProgress && s.state == AgentState::done) {
            s.state = AgentState::running;
            s.endedAt.reset();
        } else if (!r.turnInProgress && !s.pendingApprovalID && s.state != AgentState::done) {
            s.state = AgentState::done;
            s.endedAt = r.lastEventAt.value_or(now);
        }
        const bool isNew = found == sessions_.end();
        sessions_[key] = std::move(s);
        if (isNew) enforceBound(key);
    }
    if (candidate) setUsage(candidate->usage, AgentTool::codex);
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
        if (s.state == AgentState::done && !keepsDone(s, now)) continue;
        AgentSnapshot shown = s;
        if (s.state == AgentState::running && s.lastActivity && secondsBetween(*s.lastActivity, now) > stuckAfter_)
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
        const auto rank = [](const AgentSnapshot& s) {
            if (s.state == AgentState::done) return s.endedAt ? 0 : 1;
            return s.pendingApprovalID ? 3 : 2;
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
            const int r = rank(it->second), rv = rank(victim->second);
            if (r < rv || (r == rv && time(it->second) < time(victim->second))) victim = it;
        }
        if (victim == sessions_.end()) return;
        eraseSession(victim->first);
    }
}

void AgentTracker::prune(Date now) {
    std::vector<std::string> gone;
    for (const auto& [key, s] : sessions_) {
        if (s.state == AgentState::done) {
            if (!keepsDone(s, now)) gone.push_back(key);
            continue;
        }
        // No process to watch and no end event: an agent killed mid-turn
        // would stay "stuck" for good. Its own files bring back one that
        // still runs.
        if (s.pid || s.pendingApprovalID) continue;
        const auto last = s.lastActivity ? s.lastActivity : s.startedAt;
        if (last && secondsBetween(*last, now) > stuckAfter_ + keepDoneFor_) gone.push_back(key);
    }
    for (const auto& key : gone) eraseSession(key);
    for (auto& [tool, list] : usage_) std::erase_if(list, [&](const UsageLimit& u) { return u.isStale(now); });
}

}  // namespace tarnwick
