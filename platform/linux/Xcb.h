#pragma once
// Small pieces every xcb client here needs: replies that free themselves,
// and a connection of its own to a display's screen.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tarnwick {

// A reply (or an error) from xcb, which the caller must free().
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

// A connection of its own to an X display, and the screen its name chose
// (":0.1" names screen 1).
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
