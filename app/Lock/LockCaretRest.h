#pragma once
// Stops the caret of the lock's field from blinking once nobody has typed or
// clicked for a while, and lets it blink again at the next key or click. A
// blinking caret draws twice a second, and a lock is mostly left alone for
// hours: each blink wakes the program and the display server for nothing.
// The caret stays shown while it rests.
//
// The blink is the application's own setting (its style hints), so while it
// rests no field anywhere blinks; the lock covers every other window then.
// Main thread only.

#include <chrono>
#include <memory>
#include <optional>

#include "Lock/LockTimers.h"

namespace tarnwick {

class LockCaretRest {
public:
    static constexpr std::chrono::seconds kRestAfter{10};

    explicit LockCaretRest(LockTimers& timers) : timers_(timers) {}
    ~LockCaretRest() { end(); }
    LockCaretRest(const LockCaretRest&) = delete;
    LockCaretRest& operator=(const LockCaretRest&) = delete;

    // The lock began: the caret blinks until kRestAfter passes without activity().
    void begin();
    // A key or a click: the caret blinks again, for another kRestAfter.
    void activity();
    // The lock ended: the blink the application had before.
    void end();

private:
    void rest();
    void wake();

    LockTimers& timers_;
    std::unique_ptr<LockTimer> timer_;
    bool active_ = false;
    std::optional<int> flashTimeBeforeRest_;
};

}  // namespace tarnwick
