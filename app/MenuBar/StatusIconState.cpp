#include "MenuBar/StatusIconState.h"

namespace tarnwick {

StatusIconState StatusIconState::choose(bool isLocked, int activeAgents) {
    if (isLocked) return locked();
    if (activeAgents >= 1) return agentsRunning(activeAgents);
    return unlocked();
}

std::string StatusIconState::accessibilityLabel() const {
    switch (kind) {
        case Kind::locked:
            return "Tarnwick: Locked";
        case Kind::unlocked:
            return "Tarnwick: Unlocked";
        case Kind::agentsRunning:
            return "Tarnwick: Unlocked, " + std::to_string(activeAgents) + (activeAgents == 1 ? " agent" : " agents") +
                   " active";
    }
    return "Tarnwick: Unlocked";
}

std::string statusIconLabel(const StatusIconState& state, AwakeBadge badge) {
    switch (badge) {
        case AwakeBadge::none:
            break;
        case AwakeBadge::keepingAwake:
            return state.accessibilityLabel() + ", keeping the Mac awake";
        case AwakeBadge::sleepDisabled:
            return state.accessibilityLabel() + ", sleep is turned off for the whole Mac";
    }
    return state.accessibilityLabel();
}

}  // namespace tarnwick
