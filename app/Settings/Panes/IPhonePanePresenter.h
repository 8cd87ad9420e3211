#pragma once
// What the iPhone settings page and its lock-spot sheet show of the companion
// provider: the pairing row, phone unlock, the walk-away settings with their
// footer, the buttons' enabled state and the unpair confirmation; and, for
// the sheet, the content of each recording phase. Pure: texts and option
// lists from one status snapshot and the current moment.

#include <unicode/calendar.h>
#include <unicode/locid.h>

#include <optional>
#include <string>
#include <vector>

#include "Companion/CompanionStatusTypes.h"

namespace tarnwick::IPhonePanePresenter {

inline constexpr const char* kNoPhoneTitle = "No iPhone paired";
inline constexpr const char* kNoPhoneSubtitle = "Pair once with a QR code. Keys stay on your devices.";
inline constexpr const char* kPairButton = "Pair iPhone\u2026";
inline constexpr const char* kUnpairButton = "Unpair\u2026";
inline constexpr const char* kUnlockHeader = "Unlock";
inline constexpr const char* kUnlockTitle = "Unlock with Face ID on iPhone";
inline constexpr const char* kUnlockSubtitle =
    "Your iPhone has to be within Bluetooth range. Unlocking never works over the internet.";
inline constexpr const char* kWalkAwayHeader = "Walk away";
inline constexpr const char* kLockWhenAwayTitle = "Lock when I walk away";
inline constexpr const char* kLockWhenAwaySubtitle =
    "Uses your iPhone\u2019s Bluetooth signal. Coming back never unlocks.";
inline constexpr const char* kNowTitle = "Now";
inline constexpr const char* kDistanceTitle = "Distance";
inline constexpr const char* kDistanceSubtitle = "How far your iPhone goes before the Mac locks.";
inline constexpr const char* kLockSpotTitle = "Lock spot";
inline constexpr const char* kLockSpotSubtitle =
    "Stand where you want the Mac to lock and record the signal there. Adds a Custom distance.";
inline constexpr const char* kLockSpotButton = "Set Lock Spot\u2026";
inline constexpr const char* kDelayTitle = "Wait before locking";
inline constexpr const char* kHoldTitle = "Not while I\u2019m using the Mac";
inline constexpr const char* kHoldSubtitle =
    "Waits while the keyboard, mouse or trackpad was used in the last 20 seconds, so a phone in a bag doesn\u2019t "
    "lock you out.";
inline constexpr const char* kForgetTitle = "Forget all devices";
inline constexpr const char* kForgetSubtitle = "Removes every paired iPhone and its keys from this Mac.";
inline constexpr const char* kForgetButton = "Forget All\u2026";
inline constexpr int kDelays[] = {5, 10, 30, 60};

struct DistanceSegment {
    WalkAwayDistance distance;
    std::string text;
};

struct View {
    bool paired = false;
    std::string pairingTitle;
    std::string pairingSubtitle;
    std::string pairingButton;
    // False when pairing cannot work here (no keyring, or an unpairing that
    // has not finished with the identity): the button is disabled.
    bool pairingEnabled = true;

    bool unlockWithFaceID = false;
    bool lockWhenWalkingAway = false;
    // The "Now" row: only while paired with the walk-away lock on.
    std::optional<std::string> nowText;
    std::vector<DistanceSegment> distances;
    // None when the stored distance has no segment (custom without a spot).
    std::optional<std::size_t> selectedDistance;
    bool lockSpotEnabled = false;
    std::vector<std::string> delays;  // "5 s", ...
    std::optional<std::size_t> selectedDelay;
    bool holdWhileActive = true;
    std::string footer;
    bool forgetEnabled = false;
};

struct Confirmation {
    std::string message;
    std::string informative;
    std::string confirmButton;  // destructive
    std::string cancelButton;
};

// "5 s" for 5: plain digits, no grouping.
std::string delayText(int seconds);
std::string footer(int delaySeconds);
// The model (when known), "paired <day month>" (when known) and the link,
// joined by " · ".
std::string pairedSubtitle(const CompanionStatus& status, const icu::Calendar& calendar, const icu::Locale& locale);
Confirmation confirmUnpair(const std::optional<std::string>& name);

View present(const CompanionStatus& status, Date now, const icu::Calendar& calendar, const icu::Locale& locale);

// The lock-spot sheet.
namespace Sheet {

inline constexpr const char* kTitle = "Set the lock spot";

struct Content {
    std::string symbol;
    std::string label;
    std::optional<std::string> secondary;
    // "Set" or "Try Again", when the phase offers one.
    std::optional<std::string> action;
    bool actionIsDefault = false;
    // "Done" (default, Return) when finished, otherwise "Cancel" (Escape).
    std::string bottomButton;
    bool bottomIsDone = false;
};

Content present(const WalkAwayCalibrationPhase& phase, Date now);

}  // namespace Sheet

}  // namespace tarnwick::IPhonePanePresenter
