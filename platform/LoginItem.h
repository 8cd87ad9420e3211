#pragma once
// Starting the application when the user logs in.

#include <stdexcept>

namespace tarnwick {

// The exit status of a start that cannot succeed however often it is tried
// (another copy runs, no display, no instance lock). The login unit does not
// restart on it, so that a unit with no start limit never spins.
inline constexpr int kExitStatusStartRefused = 2;

class LoginItem {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound };

    virtual ~LoginItem() = default;
    virtual Status status() = 0;
    // Both throw std::runtime_error (or a subclass) with a readable message.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

}  // namespace tarnwick
