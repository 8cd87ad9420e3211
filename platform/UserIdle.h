#pragma once
// How long the user has not touched keyboard or pointer. Use on the GUI thread.

namespace tarnwick {

class UserIdle {
public:
    virtual ~UserIdle() = default;
    // Seconds since the last input event of any kind; 0 when it cannot be read
    // (so that nothing is ever done on the belief that the user has gone).
    virtual double secondsSinceInput() = 0;
};

class MemoryUserIdle final : public UserIdle {
public:
    double seconds = 0;
    double secondsSinceInput() override { return seconds; }
};

}  // namespace tarnwick
