#pragma once
// Keeps the credential inputs off after a lock by global shortcut until the
// shortcut's keys are up, so that its own key never lands in the password
// field. The key and the shortcut's Super, Alt, Control and Shift count; each
// is released once seen up, by an event the input guard observed or by a poll
// of the session's keyboard every 25 ms. After 450 ms the gate gives up and
// lets input in anyway.
//
// Main thread only. `released` runs once per gate, on the main thread, and
// may come from inside hold() when nothing is held at the lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "InputGuard.h"
#include "Lock/LockTimers.h"

namespace tarnwick {

class LockHotKeyGate {
public:
    static constexpr std::chrono::milliseconds kPollInterval{25};
    static constexpr std::chrono::milliseconds kGiveUpAfter{450};

    LockHotKeyGate(InputGuard& guard, LockTimers& timers, std::function<void()> released);

    // Holds input for the shortcut that locked: its key code and modifier flags.
    void hold(int keyCode, std::uint32_t modifierFlags);
    // Drops a pending gate without releasing it (the lock ended).
    void cancel();
    // Every input the guard observed while locked.
    void observe(const InputGuard::ObservedInput& input);
    bool pending() const { return state_.has_value(); }

private:
    struct State {
        int keyCode;
        std::uint32_t requiredFlags;
        bool keyReleased = false;
        bool modifiersReleased = false;
    };

    void evaluate();
    void finish();

    InputGuard& guard_;
    LockTimers& timers_;
    std::function<void()> released_;
    std::optional<State> state_;
    std::unique_ptr<LockTimer> poll_, giveUp_;
};

}  // namespace tarnwick
