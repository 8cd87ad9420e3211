#include "Settings/Panes/AgentsPanePresenter.h"

#include <algorithm>

namespace tarnwick::AgentsPanePresenter {

std::string subtitle(ConnectionStatus status, bool sandboxed, bool helperPresent) {
    switch (status) {
        case ConnectionStatus::notFound:
            return sandboxed ? "Tarnwick needs access to its folder." : "Not found on this Mac.";
        case ConnectionStatus::available:
            return helperPresent ? "Found on this Mac" : "Found, but this build has no hook helper";
        case ConnectionStatus::connected:
            return "Hooks installed";
    }
    return {};
}

ToolRow toolRow(AgentTool tool, ConnectionStatus status, bool sandboxed, bool helperPresent,
                const ProgramProblem* problem, bool outdated) {
    ToolRow r{tool,
              displayName(tool),
              subtitle(status, sandboxed, helperPresent),
              "terminal",
              ToolControl::notInstalled,
              "",
              true,
              1.0};
    switch (status) {
        case ConnectionStatus::notFound:
            r.opacity = 0.7;
            if (sandboxed) {
                r.control = ToolControl::allowAccess;
                r.controlText = "Allow Access\u2026";
            } else {
                r.control = ToolControl::notInstalled;
                r.controlText = "Not installed";
                r.controlEnabled = false;
            }
            break;
        case ConnectionStatus::available:
            r.control = ToolControl::connect;
            r.controlText = "Connect";
            r.controlEnabled = helperPresent;
            break;
        case ConnectionStatus::connected:
            if (problem || outdated) {
                r.subtitle = problem ? "Hooks installed, but their program " +
                                           std::string(problem->missing ? "is missing: " : "can\u2019t be run: ") +
                                           problem->path
                                     : "Hooks installed, but by an earlier version";
                r.control = ToolControl::connect;
                r.controlText = "Connect";
                r.controlEnabled = helperPresent;
                r.offersDisconnect = true;
                break;
            }
            r.control = ToolControl::disconnect;
            r.controlText = "Disconnect";
            break;
    }
    return r;
}

std::string sessionsText(const std::vector<AgentStatus>& agents) {
    const auto active = std::count_if(agents.begin(), agents.end(),
                                      [](const AgentStatus& a) { return a.state != AgentStatus::State::done; });
    return active == 0 ? "None running" : std::to_string(active) + " running";
}

View present(const Inputs& in, Date now, const icu::Calendar& calendar, const icu::Locale& locale) {
    View v;
    for (AgentTool tool : kAllAgentTools) {
        const auto it = in.statuses.find(tool);
        const auto status = it == in.statuses.end() ? ConnectionStatus::notFound : it->second;
        const auto problem = in.programProblems.find(tool);
        v.tools.push_back(toolRow(tool, status, in.sandboxed, in.helperPresent,
                                  problem == in.programProblems.end() ? nullptr : &problem->second,
                                  in.outdated.contains(tool)));
        if (!in.statusesKnown) {
            ToolRow& r = v.tools.back();
            r.subtitle.clear();
            r.control = ToolControl::connect;
            r.controlText = "Connect";
            r.opacity = 1.0;
            r.offersDisconnect = false;
        }
        if (in.changing || !in.statusesKnown) {
            v.tools.back().controlEnabled = false;
            v.tools.back().disconnectEnabled = false;
        }
    }
    v.toolsFooter = in.connectError ? *in.connectError : kExplanation;
    v.sessionsText = sessionsText(in.agents);
    for (const auto& w : in.usageWindows)
        v.usage.push_back({w.id(), w.tool, w.detailText(now, calendar, locale), w.percentText() + " used"});
    v.sendApprovalsToPhone = in.sendApprovalsToPhone;
    v.usageAlertTitle = "Usage reaches " + std::to_string(in.usageThresholdPercent) + "% of a limit";
    v.usageAlertOn = in.usageAlertOn;
    return v;
}

}  // namespace tarnwick::AgentsPanePresenter
