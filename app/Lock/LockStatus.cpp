#include "Lock/LockStatus.h"

namespace tarnwick {

std::string lock_texts::lockoutCountdown(int secondsLeft) {
    return "Too many attempts. Try again in " + std::to_string(secondsLeft) + "s.";
}

std::string lock_texts::touchIDIdleHint(const std::string& keyName) {
    return "Press " + keyName + " or tap Use Touch ID to unlock with your fingerprint.";
}

}  // namespace tarnwick
