#pragma once
// Whether a compositing manager draws the desktop the application shows its
// windows on (on X11: whether anyone owns the selection _NET_WM_CM_S<screen>).
// Only then do the see-through parts of a window (a soft shadow, rounded
// corners) show what is behind it; without one they show as black.

namespace tarnwick {

// True where the windows are not on X11 (other desktops composite, and an
// offscreen platform has nothing behind a window). GUI thread, after the
// application object exists: one round trip to the X server.
bool desktopIsComposited();

}  // namespace tarnwick
