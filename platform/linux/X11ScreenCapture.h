#pragma once
// Reads the root window of the X display, which holds what every monitor shows.

#include <memory>
#include <string>

#include "ScreenCapture.h"

namespace tarnwick {

class X11ScreenCapture final : public ScreenCapture {
public:
    // On its own connection to `displayName` ($DISPLAY when empty), opened at the first capture.
    explicit X11ScreenCapture(std::string displayName = {});
    ~X11ScreenCapture() override;
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    QImage capture(const QRect& area) override;

private:
    struct Connection;
    std::string displayName_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace tarnwick
