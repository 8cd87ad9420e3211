#pragma once
// How the controller describes the link to the paired phone, and how that
// and the walk-away monitor's state become what the panel and the settings
// read. Pure values and functions, no Qt.

#include <optional>
#include <variant>

#include "Companion/CompanionStatusTypes.h"
#include "Companion/WalkAwayDetector.h"
#include "Iso8601.h"

namespace tarnwick {

// The state of the link: open sessions and over which transports.
struct PhoneLinkState {
    struct Connected {
        bool bluetooth = false;
        bool localNetwork = false;
        bool operator==(const Connected&) const = default;
    };
    struct Unpaired {
        bool operator==(const Unpaired&) const = default;
    };
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    std::variant<Connected, Unpaired, Disconnected> value = Unpaired{};

    // From whether a phone is paired and which transports carry a session.
    static PhoneLinkState of(bool paired, bool bluetooth, bool localNetwork);
    bool isConnected() const { return std::holds_alternative<Connected>(value); }
    bool operator==(const PhoneLinkState&) const = default;
};

namespace CompanionStatusMapping {

// A link over both transports shows as Bluetooth, the one that can unlock.
CompanionConnection connection(const PhoneLinkState& link, std::optional<Date> lastSeen);
// The desktop's Bluetooth as its peripheral last reported it comes first:
// off or unusable is so whatever the monitor's signal says, which it brings
// up to date only while it ticks (not with walk-away off and no phone on
// Bluetooth).
CompanionProximity proximity(WalkAwaySignal signal, const PhoneLinkState& link,
                             WalkAwayDetector::BluetoothState bluetooth);
// `now` stands in for a countdown whose lock time is not known.
WalkAwayActivity activity(bool lockWhenWalkingAway, bool paired, const WalkAwayCalibrationPhase& calibration,
                          const WalkAwayState& state, std::optional<Date> lockAt, Date now);
// The smoothed reading, else the last raw one.
std::optional<int> signal(const WalkAwayStatus& status);

}  // namespace CompanionStatusMapping

}  // namespace tarnwick
