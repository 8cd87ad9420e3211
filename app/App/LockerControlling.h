#pragma once
// What the application needs of the lock screen, and of the password setup
// window. The lock screen and the setup window implement these; the
// application makes them through the factories it is given.
//
// Everything runs on the GUI thread. The lock controller calls `onUnlock`
// after it has taken its windows down, on every unlock path.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "App/LockTrigger.h"
#include "Companion/UnlockVerification.h"

namespace tarnwick {

class AppSettings;
class PasswordStore;

class LockerControlling {
public:
    virtual ~LockerControlling() = default;

    // Shows the lock windows.
    virtual void lock(const LockTrigger& trigger) = 0;
    // Takes the lock down and calls onUnlock(recoveryUsed).
    virtual void unlock(bool recoveryUsed) = 0;
    // An unlock verified outside the lock screen; refused (false) when not
    // locked or during a failed-attempt lockout.
    virtual bool requestUnlock(const UnlockVerification& verification) = 0;
    virtual bool isLocked() const = 0;

    // Set by the application: a failed attempt's photo (file, failed-attempt count).
    std::function<void(const std::filesystem::path& photo, int failedAttempts)> onFailedAttemptPhoto;
};

using LockerFactory = std::function<std::unique_ptr<LockerControlling>(
    PasswordStore& store, AppSettings& settings, std::function<void(bool recoveryUsed)> onUnlock)>;

class SetupWindowControlling {
public:
    virtual ~SetupWindowControlling() = default;
    virtual void show() = 0;
    virtual void close() = 0;
};

// onSaved receives the new recovery code once the password is saved.
using SetupWindowFactory = std::function<std::unique_ptr<SetupWindowControlling>(
    PasswordStore& store, AppSettings& settings, std::function<void(const std::string& recoveryCode)> onSaved)>;

}  // namespace tarnwick
