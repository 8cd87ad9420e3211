#pragma once
// What the Agents settings page shows: one row per coding tool with its hook
// connection and the control that changes it, the footer under them (the
// explanation, or the last connect/disconnect error), the sessions running
// now with the usage windows, and the two switches. Pure: texts, enabled
// state and opacity from the page's inputs.

#include <unicode/calendar.h>
#include <unicode/locid.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Agents/AgentStatus.h"
#include "Models.h"
#include "UsageWindow.h"

namespace tarnwick::AgentsPanePresenter {

// What a tool's folder and configuration say about the hook.
enum class ConnectionStatus { notFound, available, connected };

// The installed hooks start a program that is gone, or that is there but
// cannot be run: every agent event then fails until Connect writes the path
// of this build's program again.
struct ProgramProblem {
    std::string path;
    bool missing = true;

    bool operator==(const ProgramProblem&) const = default;
};

enum class ToolControl {
    notInstalled,  // a label, no action
    allowAccess,   // connects
    connect,
    disconnect
};

struct ToolRow {
    AgentTool tool;
    std::string title;
    std::string subtitle;
    std::string symbol;
    ToolControl control;
    std::string controlText;
    bool controlEnabled = true;
    double opacity = 1.0;
    // Beside Connect, while the installed hooks' program is a problem: the
    // failing hooks can always be taken out, even when this build has no
    // program of its own to put back.
    bool offersDisconnect = false;
    bool disconnectEnabled = true;
};

struct UsageRow {
    std::string id;
    std::string title;
    std::string detail;
    std::string value;
};

struct Inputs {
    std::map<AgentTool, ConnectionStatus> statuses;       // a missing tool counts as notFound
    std::map<AgentTool, ProgramProblem> programProblems;  // for connected tools
    // Connected tools whose hooks an earlier version installed: the events
    // hooked since are missing until Connect writes them.
    std::set<AgentTool> outdated;
    // A connect or disconnect is under way: no control acts meanwhile.
    bool changing = false;
    // False until the first read of the agents' files has arrived: the rows
    // then say nothing rather than something untrue.
    bool statusesKnown = true;
    bool sandboxed = false;
    bool helperPresent = true;
    std::optional<std::string> connectError;
    std::vector<AgentStatus> agents;
    std::vector<UsageWindow> usageWindows;
    bool sendApprovalsToPhone = true;
    bool usageAlertOn = true;
    // The one in use (AlertPreferences::usageThresholdInUse), not the stored one.
    std::int64_t usageThresholdPercent = 90;
};

struct View {
    std::vector<ToolRow> tools;  // Claude Code, then Codex
    std::string toolsFooter;
    std::string sessionsText;
    std::vector<UsageRow> usage;
    bool sendApprovalsToPhone = true;
    std::string usageAlertTitle;
    bool usageAlertOn = true;
};

inline constexpr const char* kToolsHeader = "Connected tools";
inline constexpr const char* kNowHeader = "Right now";
inline constexpr const char* kWhileRunningHeader = "While agents run";
inline constexpr const char* kNotifyHeader = "Notify my iPhone when";
inline constexpr const char* kExplanation =
    "Connect adds Tarnwick\u2019s hook to the tool\u2019s settings (a backup is written first). Tarnwick sees "
    "sessions without it; approvals from the menu bar or iPhone need it. Codex asks you to trust new hooks once in "
    "/hooks.";
inline constexpr const char* kErrorPrefix = "Couldn\u2019t change the hook: ";
inline constexpr const char* kSendApprovalsTitle = "Send approval requests to iPhone";
inline constexpr const char* kSendApprovalsSubtitle = "Allow always asks for Face ID. Deny never does.";

std::string subtitle(ConnectionStatus status, bool sandboxed, bool helperPresent);
ToolRow toolRow(AgentTool tool, ConnectionStatus status, bool sandboxed, bool helperPresent,
                const ProgramProblem* problem = nullptr, bool outdated = false);
std::string sessionsText(const std::vector<AgentStatus>& agents);
View present(const Inputs& inputs, Date now, const icu::Calendar& calendar, const icu::Locale& locale);

}  // namespace tarnwick::AgentsPanePresenter
