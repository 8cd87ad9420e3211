#pragma once
// What the panel's agents section shows: which rows, the header's summary,
// each row's symbol and texts, and which approval card is open. Pure: the
// widget reads these and draws; tests read the same values.

#include <optional>
#include <string>
#include <vector>

#include "Agents/AgentStatus.h"

namespace tarnwick {

class AgentStatusProviding;

namespace AgentsPresenter {

inline constexpr int kMaxRows = 6;
// The time texts move on this often while the section is shown.
inline constexpr int kRefreshSeconds = 30;

inline constexpr const char* kTitle = "Agents";
inline constexpr const char* kEmptySymbol = "terminal";
inline constexpr const char* kEmptyTitle = "No agents running";
inline constexpr const char* kEmptyMessage = "Claude Code and Codex show up here as soon as they start.";

// Every active agent in the provider's order, then the one that finished
// last (ties keep the provider's order; no end time counts as the distant
// past), cut to kMaxRows.
std::vector<AgentStatus> visible(const std::vector<AgentStatus>& agents);

// "2 running · 1 needs approval"; none when both counts are zero.
std::optional<std::string> summary(int running, int approvals);

struct Row {
    enum class Tint { accent, warning, tertiary };

    std::string id;
    std::string symbol;  // "play.circle", "exclamationmark.triangle", "checkmark.circle"
    Tint tint = Tint::accent;
    std::string name;     // made visible: agent text
    std::string project;  // made visible
    std::string subtitle;
    std::string time;  // empty on an approval row
    // A needsApproval agent with a held request; only such a row is a button.
    bool isApproval = false;
    bool isExpanded = false;  // its card is open
    std::string accessibleLabel;
    std::string accessibleHint;  // approval rows only
};

// `expanded` is the panel's open card (PanelState::expandedApproval).
Row row(const AgentStatus& agent, Date now, const std::optional<std::string>& expanded);

// A tap on an approval row: closes its card when open, else opens it (and so
// closes any other).
void toggle(std::optional<std::string>& expanded, const std::string& agentID);

}  // namespace AgentsPresenter
}  // namespace tarnwick
