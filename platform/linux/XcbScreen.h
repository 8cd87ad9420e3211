#pragma once
// A connection of its own to an X display, and the screen its name chose
// (":0.1" names screen 1).

#include <xcb/xcb.h>

#include <string>

namespace tarnwick {

struct XcbScreen {
    xcb_connection_t* connection = nullptr;  // none where the display could not be reached
    const xcb_screen_t* screen = nullptr;
    int number = 0;
};

// An empty name means $DISPLAY. A display that does not answer, or names a
// screen it does not have, gives no connection (nothing is left open).
inline XcbScreen connectToScreen(const std::string& name) {
    XcbScreen found;
    xcb_connection_t* c = xcb_connect(name.empty() ? nullptr : name.c_str(), &found.number);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return {};
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < found.number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(c);
        return {};
    }
    found.connection = c;
    found.screen = screens.data;
    return found;
}

}  // namespace tarnwick
