#pragma once
// A real Secret Service for tests: gnome-keyring-daemon (secrets component
// only) on a private session bus, with its keyrings in a folder of its own.
// Started with a password, it creates or unlocks the login keyring; started
// without one, an existing login keyring stays locked.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ChildProcesses.h"

namespace tarnwick::test {

class SecretServiceDaemon : public ChildProcess {
public:
    // `home` holds the keyrings (and is the daemon's HOME and XDG folders).
    SecretServiceDaemon(std::filesystem::path home, std::string busAddress)
        : home_(std::move(home)), busAddress_(std::move(busAddress)) {}
    ~SecretServiceDaemon() { stop(); }
    // Returns once the service answers on the bus; false when it never did.
    bool start(std::optional<std::string> unlockPassword);

private:
    std::filesystem::path home_;
    std::string busAddress_;
};

// Runs `body` in a child process whose session bus is `busAddress` and
// returns whether it passed (no failed expectation, no crash). GLib keeps one
// session bus per process for good, so every test talks to its own bus from a
// fresh process.
bool passesOnBus(const std::string& busAddress, const std::function<void()>& body);

}  // namespace tarnwick::test
