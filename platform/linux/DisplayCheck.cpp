#include "DisplayCheck.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwick {

std::optional<std::string> displayUnavailableReason() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return "DISPLAY is not set";
    // Xlib prints its own complaints (a refused authorisation, say) to
    // stderr; the caller says why in one line of its own instead.
    int savedErr = ::dup(2);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (savedErr >= 0 && devNull >= 0) ::dup2(devNull, 2);
    Display* d = XOpenDisplay(nullptr);
    if (savedErr >= 0) {
        ::dup2(savedErr, 2);
        ::close(savedErr);
    }
    if (devNull >= 0) ::close(devNull);
    if (d != nullptr) {
        XCloseDisplay(d);
        return std::nullopt;
    }
    // The name goes to a terminal: no control characters from the environment.
    std::string shown;
    for (unsigned char c : std::string(name)) shown += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return "the X display " + shown + " could not be opened";
}

}  // namespace tarnwick
