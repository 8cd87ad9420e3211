#include "X11Monitors.h"

#include <X11/extensions/Xrandr.h>

namespace tarnwick::test {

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

void deleteMonitor(Display* display, const char* name) {
    XRRDeleteMonitor(display, DefaultRootWindow(display), XInternAtom(display, name, False));
    XSync(display, False);
}

}  // namespace tarnwick::test
