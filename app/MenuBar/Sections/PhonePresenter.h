#pragma once
// What the panel's phone section shows: the paired phone's proximity line,
// the walk-away row's status line with its countdown, the empty state while
// no phone is paired, and the texts of the phone extras. Computed from one
// companion status snapshot and the current moment; the widget asks again
// every second while a countdown runs. Pure functions.

#include <optional>
#include <string>
#include <utility>

#include "Companion/CompanionStatusTypes.h"

namespace tarnwick {

struct ProximityDescription {
    std::string symbol;
    std::optional<double> variableValue;  // how many of the bars are lit, 0...1
    std::string label;
    bool operator==(const ProximityDescription&) const = default;
};

struct WalkAwayLine {
    std::optional<std::string> symbol;  // none: plain text
    std::string text;
    bool operator==(const WalkAwayLine&) const = default;
};

namespace PhonePresenter {

inline constexpr const char* kTitle = "iPhone";
inline constexpr const char* kEmptyTitle = "No iPhone paired";
inline constexpr const char* kEmptyMessage = "Pair to unlock with Face ID and follow agents from your phone.";
inline constexpr const char* kPairButton = "Pair iPhone…";
inline constexpr const char* kWalkAwayTitle = "Lock when I walk away";

// "−58 dBm" with the minus sign U+2212; "0 dBm"; "7 dBm".
std::string dBm(int value);
// A countdown to `seconds` from now, as a timer shows it: "0:09",
// "12:05", "1:02:05"; an interval already over shows "0:00".
std::string countdown(double seconds);

ProximityDescription proximity(const CompanionStatus& s, Date now);
// The proximity label, and while the lock counts down " · locks in " and
// the countdown.
std::string proximityText(const CompanionStatus& s, Date now);

// "When your iPhone is about 3–5 m away".
std::string armedDescription(WalkAwayDistance distance);
WalkAwayLine walkAwayStatus(const CompanionStatus& s, Date now);
// The title and message shown while no phone is paired: why pairing cannot
// work here (no keyring, or a locked one), what an unfinished unpairing has
// left, or the invitation to pair.
std::pair<std::string, std::string> unpairedTexts(const CompanionStatus& s);
// With a phone paired, what an unfinished unpairing of an earlier one has
// left in the keyring: its title and what is left; none otherwise.
std::optional<std::pair<std::string, std::string>> pairedNotice(const CompanionStatus& s);
// Whether "Pair iPhone…" is offered: only where the link can make a code.
bool offersPairing(const CompanionStatus& s);
// Whether the texts change with the clock (a countdown runs, or "last seen"
// ages), so the widget needs its one-second refresh.
bool ticks(const CompanionStatus& s);

}  // namespace PhonePresenter

namespace PhoneExtrasPresenter {

inline constexpr const char* kFaceIDTitle = "Unlock with Face ID on iPhone";
inline constexpr const char* kFaceIDSubtitle = "Only within Bluetooth range, never over the internet";
inline constexpr const char* kSettingsTitle = "Distance, delay and calibration";
inline constexpr const char* kSettingsSubtitle = "In Settings › iPhone";
inline constexpr const char* kSettingsButton = "Open…";
inline constexpr const char* kSettingsButtonLabel = "Open iPhone settings";

}  // namespace PhoneExtrasPresenter
}  // namespace tarnwick
