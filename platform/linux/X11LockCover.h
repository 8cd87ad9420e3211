#pragma once
// The lock cover over X11: an override-redirect black window as large as the
// screen can ever grow (RandR's largest screen size), so that a screen made
// larger while locked (a monitor plugged in, a dock) is covered before the
// server draws its new part. Under a compositing manager, which has the
// server keep a picture of every top-level window as large as the window, it
// is as large as the screen has been during this lock, with room beside it
// for each monitor plugged in and not yet shown (at its largest mode: the
// server tells of such a monitor before a client makes the screen larger for
// it), or at least for one more monitor as large as the largest shown (one
// placed as soon as it is plugged in). There it is never resized: a manager
// shows a resized window again only once it has its new picture, and the
// desktop shows meanwhile where the screen grows. Where it must reach
// further, windows of its own beside it (pieces, right under it in the
// stack) cover the rest. A thread of its own follows the server's word
// (monitors, the screen's size) rather than the lock's windows, which hear of
// a new screen much later. It also follows the compositing manager's arrival
// and departure while the cover is up (the owner of _NET_WM_CM_S<screen>):
// the cover takes the smaller size when one starts, so the server keeps no
// picture of RandR's largest screen, and reaches as far as the screen can
// grow again when it ends; covering the screen throughout.
//
// Made on a connection of its own whose close-down mode is RetainPermanent,
// so the server keeps the window when the connection ends with the process.
// The window's id is written to a property of the root window
// (_TARNWICK_LOCK_COVER), which outlives the process too; a later run reads
// it and ends the retained resources (pieces too) with XKillClient. A normal removal
// destroys the window and clears the property. Beside it
// (_TARNWICK_LOCK_FOCUS) is the window that had the focus before the first
// cover went up, gone with the last cover.
//
// xcb rather than Xlib: another client may kill this connection, which must
// not end the program. The calls below are the main thread's; the watch over
// the screen and the compositing manager runs on a thread that lives as long
// as this run's cover is up (or the program ends).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LockCover.h"

struct xcb_connection_t;

namespace tarnwick {

class X11LockCover final : public LockCover {
public:
    // An empty display name means $DISPLAY.
    explicit X11LockCover(std::string displayName = {});
    X11LockCover(const X11LockCover&) = delete;
    X11LockCover& operator=(const X11LockCover&) = delete;
    // A cover still up stays up: the program ends while locked.
    ~X11LockCover() override;

    bool raise() override;
    std::vector<NativeWindow> windows() const override;
    std::optional<NativeWindow> focusBeforeCover() override;
    void removeLeftovers() override;
    void remove() override;

    // The atoms' names, for tests.
    static constexpr const char* kProperty = "_TARNWICK_LOCK_COVER";
    static constexpr const char* kFocusProperty = "_TARNWICK_LOCK_FOCUS";

private:
    struct Size {
        std::uint32_t width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };
    // Beside the screen: what the monitors waiting to be shown need, and
    // what the cover keeps (those, or one more monitor).
    struct Room {
        Size waiting, kept;
    };
    static Room roomToGrow(xcb_connection_t* c, std::uint32_t root);
    bool connect();
    // Ends the connection, and the watch with it.
    void disconnect();
    std::vector<std::uint32_t> recorded(xcb_connection_t* c);
    void record(xcb_connection_t* c, const std::vector<std::uint32_t>& windows);
    // The watch thread: follows the screen's size and the compositing manager
    // until the connection ends.
    void watch();
    void noteScreen(Size screen);
    // The screen with that room beside it, within RandR's largest screen
    // (under mutex_).
    Size reachLocked(Size room) const;
    // The size the cover takes now (under mutex_).
    Size wantedLocked() const;
    // Gives the cover that size (under mutex_); flushed. Under a compositing
    // manager only when it no longer covers what it must, or the manager
    // came or went. Whether it did.
    enum class Why { told, screenChanged, managerChanged };
    bool resizeLocked(Why why = Why::told);
    // A window of the cover beside it, right under it (under mutex_).
    void addPieceLocked(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
    // Paints the whole picture a compositing manager has the server keep of
    // the cover and its pieces, or of one window (under mutex_).
    void paintLocked();
    void paintWindowLocked(std::uint32_t window, std::uint32_t width, std::uint32_t height);

    std::string displayName_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t atom_ = 0;
    std::uint32_t focusAtom_ = 0;
    std::uint32_t compositorAtom_ = 0;
    std::uint32_t blackPixel_ = 0;
    bool hasComposite_ = false;
    std::uint32_t gc_ = 0;  // black, for paintLocked
    std::uint32_t window_ = 0;  // the main thread's; a copy under mutex_ for the watch
    std::thread watcher_;

    std::mutex mutex_;  // the cover's size and what it follows, between the main thread and the watch
    std::uint32_t shown_ = 0;  // the cover the watch resizes; none once it goes
    Size size_;                // what the cover and its pieces reach, while up
    Size screen_;              // the largest the screen has been while the cover is up
    Size largest_;             // RandR's largest screen (the screen's own without RandR)
    bool bounded_ = true;      // the screen grows no larger than largest_
    Room room_;                // beside the screen
    bool composited_ = false;  // a compositing manager runs
    struct Piece {
        std::uint32_t window = 0, width = 0, height = 0;
    };
    std::vector<Piece> pieces_;  // beside the cover, made as it had to reach further
};

}  // namespace tarnwick
