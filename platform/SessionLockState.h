#pragma once
// The desktop session's own screen lock: whether it is locked now, and the
// session's lock and unlock signals.
//
// The reading is a fresh query every time (nullopt when the session manager
// cannot be asked or does not answer). isLocked() waits for the answer (up to
// a second); readLocked() does not, for callers on the GUI thread that must
// not stall. Signals are delivered on the GUI thread
// and only when they come from the session manager itself; anybody on the bus
// can emit a signal with the same name and path.

#include <functional>
#include <optional>

namespace tarnwick {

class SessionLockState {
public:
    virtual ~SessionLockState() = default;

    virtual std::optional<bool> isLocked() = 0;
    // The same reading, handed to `done` on the GUI thread once it is there.
    // `done` may run before this returns (in-memory forms answer at once); it
    // never runs after this object is destroyed.
    virtual void readLocked(std::function<void(std::optional<bool>)> done) = 0;
    // Replaces earlier observers. Either may be empty.
    virtual void observe(std::function<void()> onLocked, std::function<void()> onUnlocked) = 0;
};

}  // namespace tarnwick
