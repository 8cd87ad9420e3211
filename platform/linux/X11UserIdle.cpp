#include "linux/X11UserIdle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace tarnwick {
namespace {

class X11UserIdle final : public UserIdle {
public:
    explicit X11UserIdle(Display* display) : display_(display), info_(XScreenSaverAllocInfo()) {}
    ~X11UserIdle() override {
        if (info_ != nullptr) XFree(info_);
        XCloseDisplay(display_);
    }
    X11UserIdle(const X11UserIdle&) = delete;
    X11UserIdle& operator=(const X11UserIdle&) = delete;

    double secondsSinceInput() override {
        if (info_ == nullptr || XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_) == 0) return 0;
        return static_cast<double>(info_->idle) / 1000.0;
    }

private:
    Display* display_;
    XScreenSaverInfo* info_;
};

}  // namespace

std::unique_ptr<UserIdle> makeX11UserIdle() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    int event = 0, error = 0;
    if (XScreenSaverQueryExtension(display, &event, &error) == 0) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::make_unique<X11UserIdle>(display);
}

}  // namespace tarnwick
