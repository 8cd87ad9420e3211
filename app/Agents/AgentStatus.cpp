#include "Agents/AgentStatus.h"

#include <algorithm>

namespace tarnwick {

AgentStatus AgentStatus::make(const AgentSnapshot& s, const ApprovalRequest* held, Date now) {
    AgentStatus row;
    row.id = s.id();
    row.name = s.tool == AgentTool::codex ? "Codex" : "Claude Code";
    row.project = s.project;
    row.startedAt = s.startedAt ? *s.startedAt : s.lastActivity ? *s.lastActivity : now;
    row.endedAt = s.endedAt;
    switch (s.state) {
        case AgentState::running:
            row.state = State::running;
            row.detail = s.model ? "Working \xC2\xB7 " + *s.model : std::string("Working");
            break;
        case AgentState::needsApproval:
            row.state = State::needsApproval;
            row.detail = held ? held->summary : std::string("Waiting for an answer in the terminal");
            break;
        case AgentState::stuck:
            row.state = State::running;
            row.detail = "No output for a while";
            break;
        case AgentState::done:
            row.state = State::done;
            row.detail = s.endedAt ? "Finished" : "Waiting for the next prompt";
            break;
    }
    if (held) {
        AgentApproval card;
        card.kind =
            held->kind == ApprovalRequest::Kind::edit ? AgentApproval::Kind::edit : AgentApproval::Kind::command;
        card.subject = held->detail ? *held->detail : held->summary;
        card.workingDirectory = held->cwd;
        card.requestID = held->id;
        card.moreWaiting = std::max(0, s.pendingApprovalCount - 1);
        card.fromSubagent = held->subagentID.has_value();
        row.approval = std::move(card);
    }
    return row;
}

std::vector<UsageLimit> mergeEstimates(const std::vector<UsageLimit>& limits,
                                       const std::vector<UsageLimit>& estimates) {
    std::vector<UsageLimit> out;
    out.reserve(limits.size());
    for (const auto& limit : limits) {
        const UsageLimit* chosen = &limit;
        for (const auto& e : estimates) {
            if (e.isSameWindow(limit) && e.observedAt > limit.observedAt) {
                chosen = &e;
                break;
            }
        }
        out.push_back(*chosen);
    }
    return out;
}

}  // namespace tarnwick
