#pragma once
// Reads the root window of the X display, which holds what every monitor shows.

#include <memory>

#include "ScreenCapture.h"

namespace tarnwick {

class X11ScreenCapture final : public ScreenCapture {
public:
    // On its own connection to $DISPLAY, opened at the first capture.
    X11ScreenCapture();
    ~X11ScreenCapture() override;

    QImage capture(const QRect& area) override;

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace tarnwick
