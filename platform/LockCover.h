#pragma once
// Plain black windows over the whole screen that stay while the screen is
// locked even after the program itself is gone (killed, crashed, stopped by
// its watchdog): until the program is started again and has locked anew,
// nothing of the desktop shows and stray keys land on a window nobody reads.
// The program removes them when it unlocks; a program started again removes
// those of its predecessor once its own lock is up (or at once when it does
// not lock).
//
// Main (GUI) thread only.

#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick {

class LockCover {
public:
    using NativeWindow = std::uint64_t;

    virtual ~LockCover() = default;
    // Covers the whole screen with this run's cover and keeps it, beneath
    // whatever is shown later; called again when the screen changes. The
    // cover reaches as far as the screen can grow where that costs nothing,
    // and never shrinks below a size the screen had while it is up. False
    // when there is no display to cover.
    virtual bool raise() = 0;
    // This run's cover windows, to keep right under the lock windows.
    virtual std::vector<NativeWindow> windows() const = 0;
    // The window that had the keyboard focus before the screen was first
    // covered: noted by the run that raised the first cover and kept as long
    // as any cover stays, so that a run started again while locked can give
    // the focus back at the unlock. None when unknown.
    virtual std::optional<NativeWindow> focusBeforeCover() { return std::nullopt; }
    // Removes covers an earlier run left behind.
    virtual void removeLeftovers() = 0;
    // Removes this run's cover (the screen is unlocked).
    virtual void remove() = 0;
};

}  // namespace tarnwick
