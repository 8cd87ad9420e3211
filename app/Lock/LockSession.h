#pragma once
// The lock cycle's bookkeeping without windows, timers or threads: whether the
// screen is locked, the failed-attempt count and its lockout, whether the
// credential inputs take input, and the status last shown. The controller owns
// one, feeds it what happened and applies what it answers. Main thread only.

#include <optional>
#include <string>
#include <string_view>

#include "Auth/PasswordStore.h"
#include "Lock/LockStatus.h"

namespace tarnwick {

class LockSession {
public:
    // Lockout length after `failures` failed checks: none below three, then
    // 5 s doubling per failure, capped at 60 s.
    static std::optional<int> lockoutSeconds(int failures);

    // A new lock: counts, lockout and status start afresh.
    void begin();
    // The lock ends (any unlock path). The failure count is kept: only begin() resets it.
    void end();

    bool isLocked() const { return locked_; }
    bool lockoutRunning() const { return lockoutRemaining_ > 0; }
    int lockoutRemaining() const { return lockoutRemaining_; }
    int failedAttempts() const { return failedAttempts_; }
    bool checkInFlight() const { return checking_; }
    const LockStatusMessage& lastStatus() const { return lastStatus_; }
    void setStatus(LockStatusMessage status) { lastStatus_ = std::move(status); }

    // The credential inputs take input: locked, no lockout, no check running
    // and nothing else (the hot-key gate) holding them off.
    bool inputEnabled() const { return locked_ && !lockoutRunning() && !checking_ && !inputHeld_; }
    void setInputHeld(bool held) { inputHeld_ = held; }
    bool inputHeld() const { return inputHeld_; }

    // A submitted credential may be checked: non-empty while the inputs take
    // input. Starting marks the check in flight so that a second submission
    // cannot run beside it and slip past the throttle.
    bool beginCheck(std::string_view credential);

    struct CheckOutcome {
        enum class Kind { ignored, unlock, incorrect, lockout };
        Kind kind = Kind::ignored;
        bool recoveryUsed = false;
        int lockoutSeconds = 0;
        int attempt = 0;  // the failure count after a failure, for the photo
    };
    // The result of the check begun last. Ignored when the lock ended meanwhile.
    CheckOutcome finishCheck(CredentialMatch match);

    // One second of a running lockout passed. True when the lockout just ended.
    bool tickLockout();

    // The phone asks to unlock. True when it may (locked, no lockout).
    bool mayUnlockFromPhone() const { return locked_ && !lockoutRunning(); }

private:
    bool locked_ = false;
    bool checking_ = false;
    bool inputHeld_ = false;
    int failedAttempts_ = 0;
    int lockoutRemaining_ = 0;
    LockStatusMessage lastStatus_;
};

}  // namespace tarnwick
