#include "PhoneRecords.h"

namespace tarnwick {

std::string agentDisplayName(AgentTool tool, const std::string& project) {
    return displayName(tool) + " \xC2\xB7 " + project;  // U+00B7 MIDDLE DOT
}

Status::Agent statusAgent(const AgentSnapshot& snapshot) {
    using S = Status::Agent::State;
    S state = S::running;
    switch (snapshot.state) {
        case AgentState::running:
            state = S::running;
            break;
        case AgentState::needsApproval:
            // The phone shows a card while its agent waits for approval, and
            // a card can be answered only while its request is held here. Once
            // none is (never held, its hold ran out, its hook hung up) the
            // agent asks in its own terminal and does nothing meanwhile.
            state = snapshot.pendingApprovalID ? S::waitingForApproval : S::idle;
            break;
        case AgentState::done:
            state = S::finished;
            break;
        case AgentState::stuck:
            state = S::idle;
            break;
    }
    return {snapshot.id(), agentDisplayName(snapshot.tool, snapshot.project), state};
}

AgentEvent agentEvent(const ApprovalRequest& request) {
    AgentEvent::ApprovalKind kind = AgentEvent::ApprovalKind::other;
    switch (request.kind) {
        case ApprovalRequest::Kind::command:
            kind = AgentEvent::ApprovalKind::command;
            break;
        case ApprovalRequest::Kind::edit:
            kind = AgentEvent::ApprovalKind::edit;
            break;
        case ApprovalRequest::Kind::other:
            kind = AgentEvent::ApprovalKind::other;
            break;
    }
    return {request.id,
            request.agentID(),
            agentDisplayName(request.tool, request.project),
            AgentEvent::Kind::needsApproval,
            request.summary,
            request.detail,
            request.cwd,
            kind};
}

UsageWindow wire(const UsageLimit& limit) {
    auto [kind, minutes] = limit.window.wire();
    std::optional<std::string> source;
    if (limit.source) source = kUsageSourceTable.text(*limit.source);
    // false is never sent: absent means not an estimate.
    const std::optional<bool> estimate = limit.isEstimate.value_or(false) ? std::optional<bool>(true) : std::nullopt;
    return UsageWindow::make(rawValue(limit.tool), displayName(limit.tool), std::move(kind), minutes, limit.usedPercent,
                             limit.resetsAt, limit.observedAt, std::move(source), estimate);
}

}  // namespace tarnwick
