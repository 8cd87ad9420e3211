#include "Platform.h"

#include "memory/MemoryBiometricAuth.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryDesktopNotifier.h"
#include "memory/MemoryUserIdleTime.h"
#include "memory/MemoryDesktopPicture.h"
#include "memory/MemoryGammaDisplays.h"
#include "memory/MemoryGlobalHotKeys.h"
#include "memory/MemoryLoginItem.h"
#include "memory/MemoryPowerAssertions.h"
#include "memory/MemorySessionLock.h"
#include "memory/MemorySoundOutputs.h"
#include "memory/MemorySystemWake.h"
#include "memory/MemorySleepHelperLink.h"

namespace tarnwick {

std::unique_ptr<Platform> makeMemoryPlatform() {
    auto p = std::make_unique<Platform>();
    p->defaults = std::make_shared<MemoryDefaults>();
    p->hotKeys = std::make_unique<MemoryGlobalHotKeys>();
    p->sessionLock = std::make_unique<MemorySessionLock>();
    p->power = std::make_unique<MemoryPowerAssertions>();
    p->loginItem = std::make_unique<MemoryLoginItem>();
    p->biometrics = std::make_unique<MemoryBiometricAuth>();
    p->desktopPicture = std::make_unique<MemoryDesktopPicture>();
    p->sound = std::make_unique<MemorySoundOutputs>();
    p->gamma = std::make_unique<MemoryGammaDisplays>();
    p->wake = std::make_unique<MemorySystemWake>();
    auto idle = std::make_unique<MemoryUserIdleTime>();
    idle->seconds = 0;
    p->userIdle = std::move(idle);
    p->systemSleep = std::make_unique<MemorySystemSleep>();
    p->sleepHelper = std::make_unique<MemorySleepHelperLink>();
    p->notifier = std::make_unique<MemoryDesktopNotifier>();
    return p;
}

}  // namespace tarnwick
