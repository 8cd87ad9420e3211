#pragma once
// The service manager's watchdog: a program that stops giving signs of life
// (stopped, or hung with its event loop blocked) is killed and started again,
// so that a lock whose guard no longer runs comes back as a fresh one.
//
// The manager arms the watchdog only once the program says it is ready, so
// that a start slowed down by a busy machine is bounded by the start-up
// allowance rather than killed before its first beat. While the program runs
// the signs come from the GUI thread's event loop, never from a thread of
// their own: what must be alive is the thread that guards the lock. Once it
// says it is stopping, the manager bounds the shutdown by its stop allowance
// instead, and the event loop is gone: the shutdown's own deadline keeps it
// short (see ShutdownDeadline).
//
// Every member may be called from any thread.

#include <chrono>
#include <optional>

namespace tarnwick {

class ServiceWatchdog {
public:
    virtual ~ServiceWatchdog() = default;
    // How long the manager waits for a sign of life; none when nothing watches.
    virtual std::optional<std::chrono::microseconds> timeout() const = 0;
    // For a manager that arms the watchdog from the start (a unit written by an
    // older version): asks for this long before the first sign is due.
    virtual void extendOnce(std::chrono::microseconds allowance) = 0;
    // Start-up is over: the manager arms the watchdog now, at its usual timeout.
    virtual void ready() = 0;
    // A sign of life.
    virtual void alive() = 0;
    // The program is shutting down and will be gone within `allowance`.
    virtual void stopping(std::chrono::microseconds allowance) = 0;
};

}  // namespace tarnwick
