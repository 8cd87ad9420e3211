#pragma once
// Keeps keyboard and pointer input for the lock screen while it is locked:
// every key and click goes to the lock windows, nothing reaches another
// program, and input that another program synthesised (or sent as an event)
// is dropped before the lock screen sees it.
//
// Main (GUI) thread only. The guard holds no reference to the windows; the
// caller passes the native id of the window that carries the input and tells
// the guard when that changes.

#include <cstdint>
#include <functional>

namespace tarnwick {

class InputGuard {
public:
    using NativeWindow = std::uint64_t;

    enum class StartResult {
        held,                // every keyboard and pointer delivers to us alone
        unprotectedSession,  // a session (Wayland) in which a grab cannot cover every program;
                             // what can be held and filtered still is
        grabFailed,          // another program holds a keyboard or pointer we could not take
        noDisplay,
    };

    // A key-down to drop: stored key code and modifier flags (KeyCodes.h).
    using KeyDownFilter = std::function<bool(int keyCode, std::uint32_t modifierFlags)>;

    struct ObservedInput {
        enum class Kind { keyDown, keyUp, flagsChanged, pointerDown, scroll };
        Kind kind = Kind::keyDown;
        int keyCode = -1;  // canonical, -1 when none or untranslatable
        std::uint32_t modifierFlags = 0;
    };
    // Told of every accepted event after the decision, for the hot-key gate and
    // the presentation guard. Runs after the event has been dispatched.
    using Observer = std::function<void(const ObservedInput&)>;

    virtual ~InputGuard() = default;

    // Notes which window has the keyboard focus now, before the lock takes it;
    // stop() gives it back to that window if it still exists.
    virtual void rememberFocus() {}
    // stop() gives the focus to this window instead, if it still exists and
    // is shown: the one the user had before an earlier run of the program
    // covered the screen (the focus noted at this lock is on its cover).
    virtual void restoreFocusTo(NativeWindow window) { (void)window; }
    virtual StartResult start(NativeWindow inputWindow) = 0;
    // The input moved to another lock window.
    virtual void setInputWindow(NativeWindow inputWindow) = 0;
    // Re-takes a grab that was lost (a window unmapped, a display removed).
    // True when both grabs are held afterwards.
    virtual bool reassert() = 0;
    virtual void stop() = 0;
    // Every keyboard and pointer delivers to us alone; never in an unprotected session.
    virtual bool isHeld() const = 0;

    virtual void setKeyDownFilter(KeyDownFilter filter) = 0;
    virtual void setObserver(Observer observer) = 0;

    // The keyboard as the whole session sees it, for releasing a lock hot key.
    virtual bool isKeyDown(int keyCode) const = 0;
    virtual std::uint32_t heldModifierFlags() const = 0;
};

}  // namespace tarnwick
