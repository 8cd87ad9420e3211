#pragma once
// Where the lock screen gets its timers from: the hot-key gate's poll and
// give-up, the lockout's seconds, the clock, the presentation guard, the
// fingerprint prompt's delay and the display retry. The application uses Qt's
// timers; tests hand in a source whose time they advance themselves, so they
// can say what happens at 449 ms and at 450 ms without waiting for either.
//
// Main thread only. A tick runs on the main thread, never from inside start().

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwick {

// A running timer. Destroying it stops it, also from inside its own tick.
class LockTimer {
public:
    virtual ~LockTimer() = default;
};

class LockTimers {
public:
    virtual ~LockTimers() = default;
    // Runs `tick` once `interval` has passed, and again every interval when
    // repeating, until the returned timer is destroyed.
    virtual std::unique_ptr<LockTimer> start(std::chrono::milliseconds interval, bool repeating,
                                             std::function<void()> tick) = 0;
};

// Qt's timers, on the main thread's event loop.
class QtLockTimers final : public LockTimers {
public:
    std::unique_ptr<LockTimer> start(std::chrono::milliseconds interval, bool repeating,
                                     std::function<void()> tick) override;
};

}  // namespace tarnwick
