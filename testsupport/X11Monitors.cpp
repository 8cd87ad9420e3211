#include "X11Monitors.h"

#include <X11/extensions/Xrandr.h>

#include <cstdlib>

namespace tarnwick::test {

void useDisplayForQt(const std::string& name) {
    setenv("DISPLAY", name.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
}

void paintOverEverything(Display* display, unsigned long pixel) {
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    XGCValues values{};
    values.foreground = pixel;
    values.subwindow_mode = IncludeInferiors;
    const GC gc = XCreateGC(display, root, GCForeground | GCSubwindowMode, &values);
    XFillRectangle(display, root, gc, 0, 0, static_cast<unsigned>(attributes.width),
                   static_cast<unsigned>(attributes.height));
    XFreeGC(display, gc);
    XSync(display, False);
}

void setMonitor(Display* display, const char* name, int x, int width, int height, bool ownsOutput) {
    const Window root = DefaultRootWindow(display);
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display, ownsOutput ? 1 : 0);
    monitor->name = XInternAtom(display, name, False);
    monitor->x = x;
    monitor->y = 0;
    monitor->width = width;
    monitor->height = height;
    monitor->mwidth = width / 4;
    monitor->mheight = height / 4;
    if (ownsOutput) {
        XRRScreenResources* resources = XRRGetScreenResources(display, root);
        monitor->outputs[0] = resources->outputs[0];
        XRRFreeScreenResources(resources);
    }
    XRRSetMonitor(display, root, monitor);
    XFree(monitor);
    XSync(display, False);
}

void resizeScreen(Display* display, int width, int height) {
    const Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResources(display, root);
    if (!resources || resources->ncrtc < 1 || resources->noutput < 1 || resources->nmode < 1) {
        if (resources) XRRFreeScreenResources(resources);
        return;
    }
    const XRRModeInfo& mode = resources->modes[0];
    const bool fits = int(mode.width) <= width && int(mode.height) <= height;
    if (!fits) {
        XRRSetCrtcConfig(display, resources, resources->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    }
    XRRSetScreenSize(display, root, width, height, width / 4, height / 4);
    if (fits) {
        XRRSetCrtcConfig(display, resources, resources->crtcs[0], CurrentTime, 0, 0, mode.id, RR_Rotate_0,
                         resources->outputs, 1);
    }
    XRRFreeScreenResources(resources);
    XSync(display, False);
}

void deleteMonitor(Display* display, const char* name) {
    XRRDeleteMonitor(display, DefaultRootWindow(display), XInternAtom(display, name, False));
    XSync(display, False);
}

}  // namespace tarnwick::test
