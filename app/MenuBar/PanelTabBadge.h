#pragma once
// The small badge a panel tab carries, and the four rules that compute each
// tab's badge from what the panel reads. Pure values and functions: the root
// view calls the rules on every render and keeps nothing between renders.

#include <optional>
#include <string>
#include <vector>

#include "SystemMetrics.h"
#include "UsageWindow.h"

namespace tarnwick {

enum class PanelTab { agents, awake, mac, iphone };

inline constexpr PanelTab kPanelTabs[] = {PanelTab::agents, PanelTab::awake, PanelTab::mac, PanelTab::iphone};

// The persisted text of a tab; parsing is exact (case-sensitive).
std::string panelTabRawValue(PanelTab tab);
std::optional<PanelTab> panelTabFromRawValue(const std::string& text);

// "Agents", "Awake", "Mac", "iPhone".
std::string panelTabTitle(PanelTab tab);

struct PanelTabBadge;
// The tab's spoken label: its title, then ", " and the badge's spoken text.
std::string panelTabAccessibilityLabel(PanelTab tab, const std::optional<PanelTabBadge>& badge);

struct PanelTabBadge {
    std::optional<std::string> text;
    bool attention = false;
    std::string spoken;

    // A count shows up to 9 and as "9+" above; a word shows only without
    // attention, which turns it (or a missing text) into "!".
    std::string displayText() const;

    bool operator==(const PanelTabBadge&) const = default;
};

// What the keep-awake tab's rule reads of the controller and its helper.
struct AwakeBadgeInput {
    bool isOn = false;
    bool sleepScheduled = false;  // the engine's sleepAt is present
    bool lidClosed = false;
    bool sleepDisabled = false;  // the sleep helper holds sleep off
};

// What the phone tab's rule reads of the companion provider.
struct PhoneBadgeInput {
    bool isPaired = false;
    bool lockWhenWalkingAway = false;
    bool bluetoothUnavailable = false;  // proximity bluetoothOff or bluetoothUnavailable
    bool countingDown = false;          // walk-away activity countingDown
};

namespace PanelTabBadges {

// alertThreshold is present only while usage-limit alerts are on and go somewhere.
std::optional<PanelTabBadge> agents(int activeCount, int approvalCount, const std::vector<UsageWindow>& usageWindows,
                                    std::optional<int> alertThreshold);
std::optional<PanelTabBadge> awake(const AwakeBadgeInput& in);
std::optional<PanelTabBadge> mac(ThermalLevel thermal);
std::optional<PanelTabBadge> iphone(const PhoneBadgeInput& in);

}  // namespace PanelTabBadges

}  // namespace tarnwick
