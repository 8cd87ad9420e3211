#pragma once
// Tells the lock where the screen no longer shows what the lock drew, so
// that it puts its own drawing back there and nowhere else: a locked screen
// that nothing draws over costs the server nothing. Any program can draw
// into any window, or over every window through the root window; under a
// compositing manager paint on the root shows over the lock until the
// manager paints that part again.
//
// Where anything was drawn over a lock window, by the lock or by another
// program, the screen is read there a little later and set against what the
// lock last drew (its `OwnDrawing` answer): only what differs is reported.
// The watch never holds the display server for itself.
//
// Main (GUI) thread only. The watch holds no reference to the windows: the
// caller passes their native ids and frames, again whenever they change, and
// stops the watch before it destroys them.

#include <cstdint>
#include <functional>
#include <vector>

namespace tarnwick {

class LockPaintWatch {
public:
    using NativeWindow = std::uint64_t;
    // In the display server's own pixels: a frame on the screen, an area in its window.
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };
    struct Watched {
        NativeWindow window = 0;
        Rect frame;
        bool operator==(const Watched&) const = default;
    };
    struct DrawnOver {
        NativeWindow window = 0;
        Rect area;  // in the window's own coordinates
        // The window no longer reaches the screen at all (another program
        // took its drawing off it): drawing it again shows nothing, only a
        // new window does.
        bool unshown = false;
    };
    // Told from the event loop, never from inside a call to the watch.
    using Listener = std::function<void(const std::vector<DrawnOver>& areas)>;
    // What the lock last put on the screen over `area` of `window`:
    // area.width * area.height pixels, row by row, each 0xRRGGBB (the top
    // byte means nothing); empty when it cannot tell. Asked on the main
    // thread; where it cannot tell, every area read counts as drawn over.
    using OwnDrawing = std::function<std::vector<std::uint32_t>(NativeWindow window, const Rect& area)>;

    virtual ~LockPaintWatch() = default;
    virtual void setListener(Listener listener) = 0;
    virtual void setOwnDrawing(OwnDrawing ownDrawing) = 0;
    // Starts watching these windows, or replaces the set watched so far. False
    // when the server cannot tell (the caller then puts its drawing back on a
    // timer of its own).
    virtual bool watch(const std::vector<Watched>& windows) = 0;
    virtual void stop() = 0;
};

}  // namespace tarnwick
