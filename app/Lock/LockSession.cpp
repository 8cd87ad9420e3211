#include "Lock/LockSession.h"

#include <algorithm>

namespace tarnwick {

std::optional<int> LockSession::lockoutSeconds(int failures) {
    if (failures < 3) return std::nullopt;
    const int exponent = std::min(failures, 7) - 3;
    return std::min(5 * (1 << exponent), 60);
}

void LockSession::begin() {
    locked_ = true;
    checking_ = false;
    inputHeld_ = false;
    failedAttempts_ = 0;
    lockoutRemaining_ = 0;
    lastStatus_ = {};
}

void LockSession::end() {
    locked_ = false;
    checking_ = false;
    inputHeld_ = false;
    lockoutRemaining_ = 0;
}

bool LockSession::beginCheck(std::string_view credential) {
    if (credential.empty() || !inputEnabled()) return false;
    checking_ = true;
    return true;
}

LockSession::CheckOutcome LockSession::finishCheck(CredentialMatch match) {
    if (!locked_ || !checking_) return {};
    checking_ = false;
    if (match == CredentialMatch::password) return {CheckOutcome::Kind::unlock, false, 0, 0};
    if (match == CredentialMatch::recovery) return {CheckOutcome::Kind::unlock, true, 0, 0};
    failedAttempts_ += 1;
    if (const auto seconds = lockoutSeconds(failedAttempts_)) {
        lockoutRemaining_ = *seconds;
        lastStatus_ = {lock_texts::lockoutCountdown(*seconds), LockStatusTone::error};
        return {CheckOutcome::Kind::lockout, false, *seconds, failedAttempts_};
    }
    lastStatus_ = {lock_texts::incorrect, LockStatusTone::error};
    return {CheckOutcome::Kind::incorrect, false, 0, failedAttempts_};
}

bool LockSession::tickLockout() {
    if (lockoutRemaining_ <= 0) return false;
    lockoutRemaining_ -= 1;
    if (lockoutRemaining_ > 0) {
        lastStatus_ = {lock_texts::lockoutCountdown(lockoutRemaining_), LockStatusTone::error};
        return false;
    }
    lastStatus_ = {"", LockStatusTone::error};
    return true;
}

}  // namespace tarnwick
