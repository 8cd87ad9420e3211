#include "linux/X11GammaDisplays.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>

namespace tarnwick {

struct X11GammaDisplays::Impl {
    ::Display* display = nullptr;
    int randrEvent = 0;
    int randrError = 0;
    int xiOpcode = 0;
    bool hasXInput = false;
};

X11GammaDisplays::X11GammaDisplays(const char* display) : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    d.display = XOpenDisplay(display);
    if (d.display == nullptr) return;
    if (!XRRQueryExtension(d.display, &d.randrEvent, &d.randrError)) {
        XCloseDisplay(d.display);
        d.display = nullptr;
        return;
    }
    ::Window root = DefaultRootWindow(d.display);
    XRRSelectInput(d.display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    int event = 0, error = 0;
    int major = 2, minor = 0;
    d.hasXInput = XQueryExtension(d.display, "XInputExtension", &d.xiOpcode, &event, &error) &&
                  XIQueryVersion(d.display, &major, &minor) == Success;
    XFlush(d.display);
}

X11GammaDisplays::~X11GammaDisplays() {
    if (impl_->display != nullptr) XCloseDisplay(impl_->display);
}

bool X11GammaDisplays::isAvailable() const {
    return impl_->display != nullptr;
}

std::vector<std::uint32_t> X11GammaDisplays::displays() {
    std::vector<std::uint32_t> out;
    auto* dpy = impl_->display;
    if (dpy == nullptr) return out;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
    if (res == nullptr) return out;
    for (int i = 0; i < res->ncrtc; ++i) {
        XRRCrtcInfo* info = XRRGetCrtcInfo(dpy, res, res->crtcs[i]);
        if (info == nullptr) continue;
        if (info->noutput > 0 && info->mode != None) out.push_back(static_cast<std::uint32_t>(res->crtcs[i]));
        XRRFreeCrtcInfo(info);
    }
    XRRFreeScreenResources(res);
    return out;
}

std::optional<GammaDisplays::Ramp> X11GammaDisplays::read(std::uint32_t display) {
    auto* dpy = impl_->display;
    if (dpy == nullptr) return std::nullopt;
    int size = XRRGetCrtcGammaSize(dpy, display);
    if (size <= 0) return std::nullopt;
    XRRCrtcGamma* gamma = XRRGetCrtcGamma(dpy, display);
    if (gamma == nullptr) return std::nullopt;
    Ramp ramp;
    if (gamma->size > 0) {
        auto n = static_cast<std::size_t>(gamma->size);
        ramp.red.assign(gamma->red, gamma->red + n);
        ramp.green.assign(gamma->green, gamma->green + n);
        ramp.blue.assign(gamma->blue, gamma->blue + n);
    }
    XRRFreeGamma(gamma);
    if (ramp.red.empty()) return std::nullopt;
    return ramp;
}

bool X11GammaDisplays::write(std::uint32_t display, const Ramp& ramp) {
    auto* dpy = impl_->display;
    if (dpy == nullptr || ramp.red.empty()) return false;
    int size = XRRGetCrtcGammaSize(dpy, display);
    if (size <= 0 || static_cast<std::size_t>(size) != ramp.red.size() || ramp.green.size() != ramp.red.size() ||
        ramp.blue.size() != ramp.red.size())
        return false;
    XRRCrtcGamma* gamma = XRRAllocGamma(size);
    if (gamma == nullptr) return false;
    std::copy(ramp.red.begin(), ramp.red.end(), gamma->red);
    std::copy(ramp.green.begin(), ramp.green.end(), gamma->green);
    std::copy(ramp.blue.begin(), ramp.blue.end(), gamma->blue);
    XRRSetCrtcGamma(dpy, display, gamma);
    XRRFreeGamma(gamma);
    XFlush(dpy);
    return true;
}

GammaDisplays::Activity X11GammaDisplays::poll() {
    Activity a;
    auto* dpy = impl_->display;
    if (dpy == nullptr) return a;
    while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == GenericEvent && ev.xcookie.extension == impl_->xiOpcode) {
            if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawButtonPress) a.input = true;
        } else if (ev.type == impl_->randrEvent + RRScreenChangeNotify || ev.type == impl_->randrEvent + RRNotify) {
            XRRUpdateConfiguration(&ev);
            a.screensChanged = true;
        }
    }
    return a;
}

}  // namespace tarnwick

namespace tarnwick {

void X11GammaDisplays::listenForInput(bool on) {
    auto& d = *impl_;
    if (d.display == nullptr || !d.hasXInput) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawButtonPress);
    }
    XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
    XISelectEvents(d.display, DefaultRootWindow(d.display), &mask, 1);
    XFlush(d.display);
}

int X11GammaDisplays::backlog() {
    auto* dpy = impl_->display;
    if (dpy == nullptr) return 0;
    // The round trip brings in whatever the server had queued for us.
    XSync(dpy, False);
    return XEventsQueued(dpy, QueuedAlready);
}

}  // namespace tarnwick
