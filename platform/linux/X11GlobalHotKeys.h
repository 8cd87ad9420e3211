#pragma once
// Hot keys grabbed with XGrabKey on the root window over a connection of our
// own. Each combination is grabbed four times, with and without Caps Lock and
// Num Lock, because the server compares the full modifier state and a lock key
// that is on would otherwise make the shortcut dead.
//
// Must be created and used on the GUI thread: presses arrive through a socket
// notifier on that thread's event loop. When no X display can be opened the
// object stays usable and every registration answers kUnavailable.

#include <memory>
#include <string>
#include <vector>

#include "GlobalHotKeys.h"

class QObject;
class QSocketNotifier;
typedef struct _XDisplay Display;

namespace tarnwick {

class X11GlobalHotKeys final : public GlobalHotKeys {
public:
    // displayName: an X display name, or empty for $DISPLAY.
    explicit X11GlobalHotKeys(const std::string& displayName = {});
    ~X11GlobalHotKeys() override;
    X11GlobalHotKeys(const X11GlobalHotKeys&) = delete;
    X11GlobalHotKeys& operator=(const X11GlobalHotKeys&) = delete;

    bool isAvailable() const { return display_ != nullptr; }

    void installHandler(PressHandler handler) override;
    Registration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t signature,
                                std::uint32_t id) override;
    void unregisterHotKey(Handle handle) override;

private:
    struct Grab {
        Handle handle;
        unsigned keycode;
        unsigned mask;
        std::uint32_t signature;
        std::uint32_t id;
    };
    void drainEvents();
    void ungrab(const Grab& grab);
    std::vector<unsigned> lockVariants() const;

    Display* display_ = nullptr;
    unsigned numLockMask_ = 0;
    std::unique_ptr<QObject> context_;
    QSocketNotifier* notifier_ = nullptr;  // owned by context_
    PressHandler handler_;
    std::vector<Grab> grabs_;
    Handle nextHandle_ = 1;
};

}  // namespace tarnwick
