#include "linux/X11UserIdleTime.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace tarnwick {

struct X11UserIdleTime::Connection {
    Display* display = nullptr;
    bool extension = false;
};

X11UserIdleTime::X11UserIdleTime(const std::string& display) : connection_(std::make_unique<Connection>()) {
    connection_->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!connection_->display) return;
    int event = 0, error = 0;
    connection_->extension = XScreenSaverQueryExtension(connection_->display, &event, &error);
}

X11UserIdleTime::~X11UserIdleTime() {
    if (connection_->display) XCloseDisplay(connection_->display);
}

std::optional<double> X11UserIdleTime::idleSeconds() {
    if (!connection_->display || !connection_->extension) return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return std::nullopt;
    std::optional<double> seconds;
    if (XScreenSaverQueryInfo(connection_->display, DefaultRootWindow(connection_->display), info))
        seconds = static_cast<double>(info->idle) / 1000.0;
    XFree(info);
    return seconds;
}

}  // namespace tarnwick
