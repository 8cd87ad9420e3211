#include <QGuiApplication>
#include <string>

#include "DesktopCompositing.h"

// Xlib after Qt: its macros (Bool, Status) would break Qt's headers.
#include <X11/Xlib.h>

namespace tarnwick {

bool desktopIsComposited() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 != nullptr ? x11->display() : nullptr;
    if (display == nullptr) return true;
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom atom = XInternAtom(display, selection.c_str(), False);
    return atom != None && XGetSelectionOwner(display, atom) != None;
}

}  // namespace tarnwick
