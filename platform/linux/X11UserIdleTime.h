#pragma once
// The X server's idle time (the screen-saver extension), on a display
// connection of its own. Without a display or the extension it cannot say.

#include <memory>
#include <string>

#include "UserIdleTime.h"

namespace tarnwick {

class X11UserIdleTime final : public UserIdleTime {
public:
    // An empty name means $DISPLAY.
    explicit X11UserIdleTime(const std::string& display = {});
    ~X11UserIdleTime() override;
    X11UserIdleTime(const X11UserIdleTime&) = delete;
    X11UserIdleTime& operator=(const X11UserIdleTime&) = delete;
    std::optional<double> idleSeconds() override;

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace tarnwick
