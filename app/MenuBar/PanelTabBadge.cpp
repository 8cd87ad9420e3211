#include "MenuBar/PanelTabBadge.h"

#include <cerrno>
#include <cstdlib>

#include "MenuBar/Sections/UsagePresenter.h"

namespace tarnwick {

std::string panelTabRawValue(PanelTab tab) {
    switch (tab) {
        case PanelTab::agents:
            return "agents";
        case PanelTab::awake:
            return "awake";
        case PanelTab::mac:
            return "mac";
        case PanelTab::iphone:
            return "iphone";
    }
    return "agents";
}

std::optional<PanelTab> panelTabFromRawValue(const std::string& text) {
    for (PanelTab tab : kPanelTabs)
        if (panelTabRawValue(tab) == text) return tab;
    return std::nullopt;
}

std::string panelTabTitle(PanelTab tab) {
    switch (tab) {
        case PanelTab::agents:
            return "Agents";
        case PanelTab::awake:
            return "Awake";
        case PanelTab::mac:
            return "Mac";
        case PanelTab::iphone:
            return "iPhone";
    }
    return "Agents";
}

std::string panelTabAccessibilityLabel(PanelTab tab, const std::optional<PanelTabBadge>& badge) {
    return badge ? panelTabTitle(tab) + ", " + badge->spoken : panelTabTitle(tab);
}

namespace {

// An optional sign and digits only, within a 64-bit signed integer.
std::optional<long long> wholeNumber(const std::string& s) {
    std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno == ERANGE) return std::nullopt;
    return v;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

}  // namespace

std::string PanelTabBadge::displayText() const {
    if (!text || text->empty()) return attention ? "!" : "";
    if (auto n = wholeNumber(*text)) return *n >= 10 ? "9+" : *text;
    return attention ? "!" : *text;
}

namespace PanelTabBadges {

std::optional<PanelTabBadge> agents(int active, int approvals, const std::vector<UsageWindow>& usageWindows,
                                    std::optional<int> alertThreshold) {
    // The usage section's own rule: a reading it shows as "–" is over no threshold.
    std::vector<const UsageWindow*> hot;
    for (const auto& w : usageWindows)
        if (UsagePresenter::isOverThreshold(w, alertThreshold)) hot.push_back(&w);

    std::vector<std::string> parts;
    if (active >= 1) parts.push_back(std::to_string(active) + " active");
    if (approvals >= 1)
        parts.push_back(std::to_string(approvals) + " " + (approvals == 1 ? "needs" : "need") + " approval");
    for (const auto* w : hot) parts.push_back(w->tool + " at " + w->percentText());

    PanelTabBadge badge;
    badge.spoken = join(parts);
    if (approvals >= 1) {
        badge.text = std::to_string(approvals);
        badge.attention = true;
    } else if (active >= 1) {
        badge.text = std::to_string(active);
        badge.attention = !hot.empty();
    } else {
        badge.attention = !hot.empty();
    }
    if (!badge.text && !badge.attention) return std::nullopt;
    return badge;
}

std::optional<PanelTabBadge> awake(const AwakeBadgeInput& in) {
    if (!in.isOn) return std::nullopt;
    if (in.sleepScheduled) return PanelTabBadge{"On", true, "Agents finished, the Mac will sleep soon"};
    if (in.lidClosed && in.sleepDisabled) return PanelTabBadge{"On", true, "Keeping awake with sleep fully off"};
    return PanelTabBadge{"On", false, "Keeping the Mac awake"};
}

std::optional<PanelTabBadge> mac(ThermalLevel thermal) {
    switch (thermal) {
        case ThermalLevel::serious:
            return PanelTabBadge{"Hot", true, "This Mac is hot"};
        case ThermalLevel::critical:
            return PanelTabBadge{"Very hot", true, "This Mac is very hot"};
        case ThermalLevel::nominal:
        case ThermalLevel::fair:
            break;
    }
    return std::nullopt;
}

std::optional<PanelTabBadge> iphone(const PhoneBadgeInput& in) {
    if (!in.isPaired || !in.lockWhenWalkingAway) return std::nullopt;
    if (in.bluetoothUnavailable)
        return PanelTabBadge{std::nullopt, true, "Walk-away lock paused, Bluetooth unavailable"};
    if (in.countingDown) return PanelTabBadge{"Away", true, "iPhone away, locking soon"};
    return std::nullopt;
}

}  // namespace PanelTabBadges

}  // namespace tarnwick
