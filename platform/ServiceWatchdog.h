#pragma once
// The service manager's watchdog: a program that stops giving signs of life
// (stopped, or hung with its event loop blocked) is killed and started again,
// so that a lock whose guard no longer runs comes back as a fresh one.
//
// The signs come from the GUI thread's event loop, never from a thread of
// their own: what must be alive is the thread that guards the lock.

#include <chrono>
#include <optional>

namespace tarnwick {

class ServiceWatchdog {
public:
    virtual ~ServiceWatchdog() = default;
    // How long the manager waits for a sign of life; none when nothing watches.
    virtual std::optional<std::chrono::microseconds> timeout() const = 0;
    // Asks for this long before the next sign is due (starting up takes longer than a beat).
    virtual void extendOnce(std::chrono::microseconds allowance) = 0;
    // A sign of life; the first one after extendOnce() also restores the usual timeout.
    virtual void alive() = 0;
};

}  // namespace tarnwick
