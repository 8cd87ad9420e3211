#pragma once
// How long the user has left the keyboard and pointer alone. Used on the GUI
// thread.

#include <optional>

namespace tarnwick {

class UserIdleTime {
public:
    virtual ~UserIdleTime() = default;
    // Seconds since the last input; nullopt when the system cannot say.
    virtual std::optional<double> idleSeconds() = 0;
};

}  // namespace tarnwick
