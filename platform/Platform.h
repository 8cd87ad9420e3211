#pragma once
// The operating-system services the application uses, gathered in one place.
// The program's composition root builds the Linux set once and hands each
// service by reference to whoever uses it; tests build an in-memory set each.
// The set must outlive everything it was handed to.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BiometricAuth.h"
#include "Defaults.h"
#include "DesktopNotifier.h"
#include "DesktopPicture.h"
#include "GammaDisplays.h"
#include "GlobalHotKeys.h"
#include "LoginItem.h"
#include "PowerAssertions.h"
#include "SessionLockState.h"
#include "SoundOutputs.h"
#include "SystemWake.h"
#include "SleepHelperLink.h"
#include "SystemSleep.h"
#include "UserIdleTime.h"

namespace tarnwick {

struct Platform {
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<GlobalHotKeys> hotKeys;
    std::unique_ptr<SessionLockState> sessionLock;
    std::unique_ptr<PowerAssertions> power;
    std::unique_ptr<LoginItem> loginItem;
    std::unique_ptr<BiometricAuth> biometrics;
    std::unique_ptr<DesktopPicture> desktopPicture;
    std::unique_ptr<SoundOutputs> sound;
    std::unique_ptr<GammaDisplays> gamma;
    std::unique_ptr<SystemWake> wake;
    // The desktop's favourite apps as desktop-file ids; none where it keeps none.
    // Given a descriptor that becomes readable when the caller is shutting
    // down (-1: none), at which the look-up ends early with none.
    std::function<std::optional<std::vector<std::string>>(int stopFd)> favouriteApps = [](int) {
        return std::optional<std::vector<std::string>>();
    };
    std::unique_ptr<UserIdleTime> userIdle;
    std::unique_ptr<SystemSleep> systemSleep;
    std::unique_ptr<SleepHelperLink> sleepHelper;
    std::unique_ptr<DesktopNotifier> notifier;
    // One line per service that fell back to its in-memory form, for the log.
    std::vector<std::string> notes;
};

// The in-memory set (tests).
std::unique_ptr<Platform> makeMemoryPlatform();

}  // namespace tarnwick
