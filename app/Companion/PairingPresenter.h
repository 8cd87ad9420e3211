#pragma once
// What the pairing window shows, from the companion provider's status: the
// screen, its texts and what is spoken for them. Pure; any thread.

#include <optional>
#include <string>

#include "Companion/CompanionStatusTypes.h"
#include "Iso8601.h"

namespace tarnwick {

// unavailable: no secret store, so the phone link cannot be set up at all.
// notSaved: the phone's request was right, but the keyring would not keep it.
// unpairing: the keyring has not yet deleted the identity of an unpairing,
// so no new one (and no code) can be made.
enum class PairingScreen { alreadyPaired, showingCode, awaitingConfirmation, succeeded, unavailable, notSaved, unpairing };

// A text and the label a screen reader speaks for it.
struct SpokenText {
    std::string text;
    std::string spoken;
    bool operator==(const SpokenText&) const = default;
};

struct PairingContent {
    PairingScreen screen = PairingScreen::showingCode;
    std::string title;
    // Empty on the code screen, which has its instruction instead.
    std::string message;
    // The QR code's text; absent on the code screen, the square says why
    // instead, with a button to get a code when one helps.
    std::optional<std::string> payload;
    std::string squareText;
    std::optional<std::string> squareButton;
    // The square's text is of a code that lapsed (it carries the clock).
    bool squareLapsed = false;
    SpokenText code;
    // The countdown runs only while an offer has an expiry.
    std::optional<Date> expiresAt;
    // Shown above everything else while an unpairing has not finished.
    std::optional<std::string> notice;
    bool operator==(const PairingContent&) const = default;
};

namespace PairingPresenter {

inline constexpr const char* instructionHtml =
    "Open Tarnwick on your iPhone, tap <b>Pair with Mac</b> and point the camera at this code.";
inline constexpr const char* codeCaption = "Your iPhone will show this code";
inline constexpr const char* expiredText = "This code has expired.";
inline constexpr const char* newCodeButton = "Show a New Code";
inline constexpr const char* awaitingOwnerText = "Enter your password in the dialog to see a code.";
inline constexpr const char* noCodeYetText = "No code is shown yet.";
inline constexpr const char* firstCodeButton = "Show a Code";
inline constexpr const char* trustNote =
    "Keys never leave your devices. Unlocking works only over Bluetooth, never over the internet.";
inline constexpr const char* waitingText = "Waiting for your iPhone\u2026";
inline constexpr const char* qrLabel = "Pairing QR code";
inline constexpr const char* qrHint = "Scan it with Tarnwick on your iPhone";
inline constexpr const char* unavailableTitle = "Phone link unavailable";
inline constexpr const char* notSavedTitle = "iPhone not paired";
inline constexpr const char* unpairingTitle = "Unpairing has not finished";

// A paired phone is shown as such until the owner asks for a new one or a
// pairing has just succeeded.
PairingContent content(const CompanionStatus& status, bool wantsNewPhone);

// "Code expires in 4:59", spoken "Code expires in 4 minutes 59 seconds";
// under one second left, "Code expired".
SpokenText countdown(Date expiresAt, Date now);

// The code, or two groups of en dashes while there is none; spoken one
// character at a time.
SpokenText code(const std::optional<std::string>& code);

// Whether the window must start an offer as it opens: nothing paired, no
// code to show, and a link that can make one.
bool needsOfferOnShow(const CompanionStatus& status);
// Whether the link can make an offer at all: it has a keyring, no unpairing
// keeps its identity from being made, and it is not still reading it. The
// one rule for every "Pair iPhone…": the settings', the panel section's and
// the panel footer's, and the window's own buttons for a code.
bool linkCanPair(const CompanionStatus& status);

// Why the phone link is off for want of the keyring (none while it is
// not), in the words of the window, the settings and the panel alike: the
// one rule for what each of them says under unavailableTitle.
std::optional<std::string> keyringNotice(const CompanionStatus& status);

// What an unfinished unpairing has left, in the words of the window, the
// settings and the panel: "Unpairing has not finished: the phone’s keys are
// still in the keyring. …"; none when nothing is left.
std::optional<std::string> unpairingNotice(const UnpairingPending& pending);
// The same after the title, as a sentence of its own: "The phone’s keys …".
std::optional<std::string> unpairingDetail(const UnpairingPending& pending);

}  // namespace PairingPresenter

}  // namespace tarnwick
