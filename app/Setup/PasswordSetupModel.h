#pragma once
// What the password setup window shows and decides, apart from drawing it:
// the title, the chosen unlock style (password, 4-digit or 6-digit PIN), the
// texts of each mode, the status line, the checks on a typed password and the
// two-step PIN entry, and the save through the password store.
//
// This is the only place a credential is created or replaced. A save writes
// the record (its UTF-8 bytes exactly as typed), then the unlock style and the
// PIN length, and hands back the new recovery code; a failed save changes no
// setting. GUI thread only; the store and the settings are borrowed and must
// outlive the model. Saving hashes synchronously on the calling thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Crypto/SecretBytes.h"

namespace tarnwick {

class AppSettings;
class PasswordStore;

class PasswordSetupModel {
public:
    static constexpr std::array<std::string_view, 3> kSegmentTitles{"Password", "4-digit PIN", "6-digit PIN"};
    static constexpr std::string_view kIntroText =
        "Tarnwick runs from the menu bar. Locking the screen never pauses your background processes \u2014 "
        "unlocking just needs your password or recovery code.";
    static constexpr std::string_view kPasswordPlaceholder = "Password";
    static constexpr std::string_view kConfirmPlaceholder = "Confirm password";
    static constexpr std::string_view kSaveButtonTitle = "Save Password";
    static constexpr std::string_view kReenterPin = "Re-enter your PIN";
    static constexpr std::string_view kTooShort = "Password must be at least 4 characters.";
    static constexpr std::string_view kMismatch = "Passwords don't match.";
    static constexpr std::string_view kPinMismatch = "Those PINs didn't match. Try again.";
    static constexpr std::size_t kMinimumPasswordCharacters = 4;

    enum class Mode { password, pin };

    // What an entry led to: `refused` and `failed` leave the mode as it was
    // with a new status; `rebuild` asks for a fresh PIN entry; `saved` means
    // the record and the settings are written and `recoveryCode` holds the code.
    enum class Outcome { refused, rebuild, saved, failed };
    struct Result {
        Outcome outcome;
        std::string recoveryCode;  // only with `saved`
    };

    // Opens on the stored style: a 6-digit PIN when "pin" with length 6, a
    // 4-digit PIN for "pin" otherwise, else the password.
    PasswordSetupModel(PasswordStore& store, AppSettings& settings);

    // "Change Passcode" while a usable record exists, else "Set Up Tarnwick".
    // Reads the record again on every call.
    std::string title() const;

    int styleIndex() const { return styleIndex_; }
    Mode mode() const { return styleIndex_ == 0 ? Mode::password : Mode::pin; }
    // The PIN length of the current PIN mode (4 in password mode).
    int pinLength() const { return styleIndex_ == 2 ? 6 : 4; }
    bool holdsFirstPin() const { return firstPin_.has_value(); }
    // The PIN mode's instruction: "Enter a N-digit PIN", or "Re-enter your
    // PIN" while the first entry waits for its confirmation.
    std::string instruction() const;
    const std::string& status() const { return status_; }

    // A segment was chosen: the held PIN and the status go.
    void selectStyle(int index);

    // Both fields exactly as typed. Length is counted in user-perceived
    // characters; the two entries must be the same bytes, so that what was
    // confirmed is what the lock screen will be given.
    Result savePassword(const crypto::SecretBytes& password, const crypto::SecretBytes& confirmation);

    // A complete PIN from the keypad: the first is held, the second must be
    // the same, a different one starts over.
    Result enterPin(const crypto::SecretBytes& pin);

    // Extended grapheme clusters in UTF-8 text, counted up to `limit`.
    static std::size_t userPerceivedCharacters(std::string_view utf8, std::size_t limit);

private:
    Result commit(const crypto::SecretBytes& credential, bool isPin, int pinLength);

    PasswordStore& store_;
    AppSettings& settings_;
    int styleIndex_ = 0;
    std::optional<crypto::SecretBytes> firstPin_;
    std::string status_;
};

}  // namespace tarnwick
