#include "MenuBar/Sections/AgentsPresenter.h"

#include <algorithm>

#include "MenuBar/PanelFormat.h"
#include "MenuBar/Sections/AgentText.h"

namespace tarnwick::AgentsPresenter {

namespace {

constexpr const char* kDot = " \xC2\xB7 ";  // blank, middle dot, blank

bool isDone(const AgentStatus& a) {
    return a.state == AgentStatus::State::done;
}

std::string stateWord(AgentStatus::State s) {
    switch (s) {
        case AgentStatus::State::running:
            return "Running";
        case AgentStatus::State::needsApproval:
            return "Needs approval";
        case AgentStatus::State::done:
            return "Done";
    }
    return "Running";
}

double seconds(Date from, Date to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::vector<AgentStatus> visible(const std::vector<AgentStatus>& agents) {
    std::vector<AgentStatus> out;
    const AgentStatus* latest = nullptr;
    for (const auto& a : agents) {
        if (!isDone(a)) {
            if (out.size() < static_cast<std::size_t>(kMaxRows)) out.push_back(a);
            continue;
        }
        // Strictly later only, so that ties keep the first in the provider's order.
        const Date end = a.endedAt.value_or(Date::min());
        if (!latest || end > latest->endedAt.value_or(Date::min())) latest = &a;
    }
    if (latest && out.size() < static_cast<std::size_t>(kMaxRows)) out.push_back(*latest);
    return out;
}

std::optional<std::string> summary(int running, int approvals) {
    if (running + approvals < 1) return std::nullopt;
    std::string out;
    if (running >= 1) out = std::to_string(running) + " running";
    if (approvals >= 1) {
        if (!out.empty()) out += kDot;
        out += std::to_string(approvals) + (approvals == 1 ? " needs" : " need") + " approval";
    }
    return out;
}

Row row(const AgentStatus& agent, Date now, const std::optional<std::string>& expanded) {
    Row r;
    r.id = agent.id;
    r.name = AgentText::visibleLine(agent.name);
    r.project = AgentText::visibleLine(agent.project);
    switch (agent.state) {
        case AgentStatus::State::running:
            r.symbol = "play.circle", r.tint = Row::Tint::accent;
            break;
        case AgentStatus::State::needsApproval:
            r.symbol = "exclamationmark.triangle", r.tint = Row::Tint::warning;
            break;
        case AgentStatus::State::done:
            r.symbol = "checkmark.circle", r.tint = Row::Tint::tertiary;
            break;
    }
    r.isApproval = agent.state == AgentStatus::State::needsApproval && agent.approval.has_value();
    if (r.isApproval) {
        r.subtitle = std::string("Needs approval") + kDot +
                     (agent.approval->kind == AgentApproval::Kind::edit ? "edit" : "command");
        r.isExpanded = expanded == agent.id;
        r.accessibleLabel = r.name + ", " + r.project + ", needs approval";
        r.accessibleHint = r.isExpanded ? "Hides the request" : "Shows the request";
        return r;
    }
    r.subtitle = stateWord(agent.state) + kDot + AgentText::visibleLine(agent.detail.value_or(""));
    r.time = isDone(agent) ? PanelFormat::ago(agent.endedAt.value_or(now), now)
                           : PanelFormat::shortInterval(seconds(agent.startedAt, agent.endedAt.value_or(now)));
    r.accessibleLabel = r.name + kDot + r.project + ", " + r.subtitle + ", " + r.time;
    return r;
}

void toggle(std::optional<std::string>& expanded, const std::string& agentID) {
    if (expanded == agentID)
        expanded.reset();
    else
        expanded = agentID;
}

}  // namespace tarnwick::AgentsPresenter
