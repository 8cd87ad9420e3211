#pragma once
// Whether a compositing manager really draws the screen. Any program may take
// the manager's selection (_NET_WM_CM_S<screen>) and draw nothing; a manager
// that draws has every top-level window redirected to it by hand, and the
// server lets one program only redirect a window by hand. So a window of the
// asker's own, made a child of the root, is redirected by hand and at once
// given back: refused, another program redirects every window; granted,
// none does (a program that redirected only the lock's windows changes
// nothing here). The window stays unshown and at the bottom of the stack.
//
// The connection must have asked for Composite 0.2 or later. One round trip.

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include "linux/Xcb.h"

namespace tarnwick {

// A window to ask with; made once per connection.
inline xcb_window_t makeManagerProbe(xcb_connection_t* c, xcb_window_t root) {
    const xcb_window_t probe = xcb_generate_id(c);
    const std::uint32_t values[] = {1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    // Made on top; at the bottom it stands over nothing, and no guard takes it for a window above the lock.
    const std::uint32_t below[] = {XCB_STACK_MODE_BELOW};
    xcb_configure_window(c, probe, XCB_CONFIG_WINDOW_STACK_MODE, below);
    return probe;
}

inline bool managerComposites(xcb_connection_t* c, xcb_window_t probe) {
    // Given back in the same breath: a manager starting now must find no
    // window of ours redirected by hand, or it could not redirect them all.
    const auto asked = xcb_composite_redirect_window_checked(c, probe, XCB_COMPOSITE_REDIRECT_MANUAL);
    xcb_discard_reply(c, xcb_composite_unredirect_window_checked(c, probe, XCB_COMPOSITE_REDIRECT_MANUAL).sequence);
    XcbPtr<xcb_generic_error_t> refused(xcb_request_check(c, asked));
    return refused && refused->error_code == XCB_ACCESS;
}

}  // namespace tarnwick
