#include "Companion/CompanionLinkState.h"

namespace tarnwick {

PhoneLinkState PhoneLinkState::of(bool paired, bool bluetooth, bool localNetwork) {
    if (!paired) return {Unpaired{}};
    if (!bluetooth && !localNetwork) return {Disconnected{}};
    return {Connected{bluetooth, localNetwork}};
}

namespace CompanionStatusMapping {

CompanionConnection connection(const PhoneLinkState& link, std::optional<Date> lastSeen) {
    if (const auto* c = std::get_if<PhoneLinkState::Connected>(&link.value))
        return CompanionConnection::connected(c->bluetooth ? CompanionConnection::Transport::bluetooth
                                                           : CompanionConnection::Transport::localNetwork);
    return CompanionConnection::disconnected(lastSeen);
}

CompanionProximity proximity(WalkAwaySignal signal, const PhoneLinkState& link,
                             WalkAwayDetector::BluetoothState bluetooth) {
    if (bluetooth == WalkAwayDetector::BluetoothState::off) return CompanionProximity::bluetoothOff;
    if (bluetooth == WalkAwayDetector::BluetoothState::unavailable) return CompanionProximity::bluetoothUnavailable;
    switch (signal) {
        case WalkAwaySignal::near:
            return CompanionProximity::near;
        case WalkAwaySignal::away:
            return CompanionProximity::away;
        case WalkAwaySignal::measuring:
            return CompanionProximity::unknown;
        case WalkAwaySignal::silent:
            return CompanionProximity::away;
        // The monitor has lost the phone while a session still stands: it
        // is out of Bluetooth range, not unknown.
        case WalkAwaySignal::disconnected:
            return link.isConnected() ? CompanionProximity::away : CompanionProximity::unknown;
        case WalkAwaySignal::bluetoothOff:
            return CompanionProximity::bluetoothOff;
        case WalkAwaySignal::bluetoothUnavailable:
            return CompanionProximity::bluetoothUnavailable;
    }
    return CompanionProximity::unknown;
}

WalkAwayActivity activity(bool lockWhenWalkingAway, bool paired, const WalkAwayCalibrationPhase& calibration,
                          const WalkAwayState& state, std::optional<Date> lockAt, Date now) {
    using Plain = WalkAwayActivity::Plain;
    if (!lockWhenWalkingAway || !paired) return WalkAwayActivity::plain(Plain::off);
    if (calibration.as<WalkAwayCalibrationPhase::WalkingToSpot>() ||
        calibration.as<WalkAwayCalibrationPhase::Recording>())
        return WalkAwayActivity::plain(Plain::paused);
    if (state.as<WalkAwayState::CountingDown>()) return WalkAwayActivity::countingDown(lockAt.value_or(now));
    if (state.as<WalkAwayState::Locked>()) return WalkAwayActivity::plain(Plain::paused);
    if (state.as<WalkAwayState::WaitingForPhone>()) return WalkAwayActivity::plain(Plain::waitingForPhone);
    if (state.as<WalkAwayState::Watching>()) return WalkAwayActivity::plain(Plain::watching);
    if (state.as<WalkAwayState::HeldByActivity>()) return WalkAwayActivity::plain(Plain::heldByActivity);
    return WalkAwayActivity::plain(Plain::off);  // off, not paired
}

std::optional<int> signal(const WalkAwayStatus& status) {
    if (status.smoothedRSSI) return static_cast<int>(*status.smoothedRSSI);
    if (status.lastRSSI) return static_cast<int>(*status.lastRSSI);
    return std::nullopt;
}

}  // namespace CompanionStatusMapping

}  // namespace tarnwick
