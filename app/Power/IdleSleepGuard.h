#pragma once
// Keeps the display from idle sleep while the lock screen is up: at most one
// power assertion, taken by begin() and given back by end().

#include <cstdint>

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

    std::uint32_t assertionID() const { return assertionID_; }
    bool active() const { return active_; }

private:
    PowerAssertions& power_;
    std::uint32_t assertionID_ = 0;
    bool active_ = false;
};

}  // namespace tarnwick
