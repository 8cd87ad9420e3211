#pragma once
// The operating-system services the application uses, gathered in one place.
// main() installs the Linux set; tests install the in-memory set. Everything in
// the application reaches the system through Platform::current().

#include <memory>
#include <string>
#include <vector>

#include "Defaults.h"
#include "GlobalHotKeys.h"
#include "LoginItem.h"
#include "PowerAssertions.h"
#include "SessionLockState.h"

namespace tarnwick {

struct Platform {
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<GlobalHotKeys> hotKeys;
    std::unique_ptr<SessionLockState> sessionLock;
    std::unique_ptr<PowerAssertions> power;
    std::unique_ptr<LoginItem> loginItem;
    // One line per service that fell back to its in-memory form, for the log.
    std::vector<std::string> notes;

    // Throws std::logic_error when nothing is installed.
    static Platform& current();
    // Also makes `defaults` the standard user defaults.
    static void install(std::unique_ptr<Platform> platform);
    static void uninstall();
};

// The in-memory set (tests).
std::unique_ptr<Platform> makeMemoryPlatform();

}  // namespace tarnwick
