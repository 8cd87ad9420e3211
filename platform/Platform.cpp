#include "Platform.h"

#include <stdexcept>

#include "memory/MemoryDefaults.h"
#include "memory/MemoryGlobalHotKeys.h"
#include "memory/MemoryLoginItem.h"
#include "memory/MemoryPowerAssertions.h"
#include "memory/MemorySessionLock.h"

namespace tarnwick {
namespace {
std::unique_ptr<Platform>& slot() {
    static std::unique_ptr<Platform> p;
    return p;
}
}  // namespace

Platform& Platform::current() {
    if (!slot()) throw std::logic_error("no platform installed");
    return *slot();
}

void Platform::install(std::unique_ptr<Platform> platform) {
    Defaults::setStandard(platform->defaults);
    slot() = std::move(platform);
}

void Platform::uninstall() {
    slot().reset();
    Defaults::setStandard(nullptr);
}

std::unique_ptr<Platform> makeMemoryPlatform() {
    auto p = std::make_unique<Platform>();
    p->defaults = std::make_shared<MemoryDefaults>();
    p->hotKeys = std::make_unique<MemoryGlobalHotKeys>();
    p->sessionLock = std::make_unique<MemorySessionLock>();
    p->power = std::make_unique<MemoryPowerAssertions>();
    p->loginItem = std::make_unique<MemoryLoginItem>();
    return p;
}

}  // namespace tarnwick
