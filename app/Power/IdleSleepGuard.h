#pragma once
// Keeps the display from idle sleep while the lock screen is up: at most one
// power assertion, asked for by begin() and given back by end().
//
// begin() does not wait for the system's answer (the lock must not stall on
// it): the assertion is held from when the answer arrives, and one that
// arrives after end() or after the guard is gone is given back at once.
// Use on the GUI thread; the PowerAssertions must outlive any answer.

#include <cstdint>
#include <memory>

#include "PowerAssertions.h"

namespace tarnwick {

class IdleSleepGuard {
public:
    explicit IdleSleepGuard(PowerAssertions& power) : power_(power) {}
    ~IdleSleepGuard() { end(); }
    IdleSleepGuard(const IdleSleepGuard&) = delete;
    IdleSleepGuard& operator=(const IdleSleepGuard&) = delete;

    void begin();
    void end();

    std::uint32_t assertionID() const { return state_->id; }
    bool active() const { return state_->id != 0; }

private:
    struct State {
        bool wanted = false;   // between begin() and end()
        bool asking = false;   // an answer is on its way
        std::uint32_t id = 0;  // the assertion held, 0 for none
    };

    PowerAssertions& power_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarnwick
