#pragma once
// The lock screen's status line: a text with a tone, remembered by the
// controller so that a panel that becomes active shows the same message.

#include <string>

namespace tarnwick {

enum class LockStatusTone { info, success, warning, error };

struct LockStatusMessage {
    std::string text;
    LockStatusTone tone = LockStatusTone::info;

    bool operator==(const LockStatusMessage&) const = default;
};

namespace lock_texts {
inline constexpr const char* incorrect = "Incorrect — try again.";
inline constexpr const char* enterRecovery = "Enter your recovery code.";
inline constexpr const char* inputProtectionFailed = "Couldn't start input protection — the screen is still locked.";
inline constexpr const char* touchIDLockedOut = "Touch ID is locked after too many tries. Enter your passcode.";
inline constexpr const char* touchIDFailed = "Touch ID didn't match. Enter your passcode.";
// "Too many attempts. Try again in <n>s."
std::string lockoutCountdown(int secondsLeft);
// "Press <key> or tap Use Touch ID to unlock with your fingerprint."
std::string touchIDIdleHint(const std::string& keyName);
}  // namespace lock_texts

}  // namespace tarnwick
