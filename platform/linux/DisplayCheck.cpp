#include "DisplayCheck.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "UniqueFd.h"

namespace tarnwick {

std::optional<std::string> displayUnavailableReason() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return "DISPLAY is not set";
    // Xlib prints its own complaints (a refused authorisation, say) to
    // stderr; the caller says why in one line of its own instead.
    const UniqueFd savedErr(::fcntl(2, F_DUPFD_CLOEXEC, 0));
    const UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (savedErr && devNull) ::dup2(devNull.get(), 2);
    Display* d = XOpenDisplay(nullptr);
    if (savedErr) ::dup2(savedErr.get(), 2);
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
