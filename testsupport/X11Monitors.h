#pragma once
// Monitors on a virtual X server for the lock-screen tests and benchmark: the
// one X screen is split into RandR monitors so that Qt sees several screens.

#include <X11/Xlib.h>

#include <string>

namespace tarnwick::test {

// Defines (or redefines) a monitor `name` at x with the given size. The
// monitor that owns the screen's output replaces the screen as a whole, so
// that the screen is not counted as one more monitor.
void setMonitor(Display* display, const char* name, int x, int width, int height, bool ownsOutput);
void deleteMonitor(Display* display, const char* name);
// Makes the X screen `width` × `height`, as a desktop does when a monitor is
// unplugged or plugged in: the output's CRTC is switched off while its mode
// does not fit the screen, and on again (at that mode) once it fits.
void resizeScreen(Display* display, int width, int height);
// Points Qt (not yet started) at that server's X display, whatever session
// the program was started from.
void useDisplayForQt(const std::string& name);
// Another program draws `pixel` over the whole screen, through the root
// window and every window on it, once.
void paintOverEverything(Display* display, unsigned long pixel);

}  // namespace tarnwick::test
