#pragma once
// What the screen shows over the lock windows, read on a thread and a
// connection of its own so that the thread that takes the password never
// waits on the display server for it.
//
// Where a lock window is drawn off the screen (redirected with the Composite
// extension, by a compositing manager or by anyone else) paint on the root
// window lands over it and no drawing into the window itself reports it:
// there the screen's pixels are set against the window's own, and what
// differs is told. With no compositing manager running, a redirected window
// that differs is drawn into once more (its own pixels on themselves): the
// server shows a window it was told to show itself again then, and one that
// still differs does not reach the screen at all (another program redirected
// it and shows nothing of it): it is told as unshown, and only a new window
// shows the lock again.
//
// It also keeps the Composite overlay window (above every window, under no
// one's stacking) from showing anything while no compositing manager draws
// in it: it holds the window itself and gives it an empty shape, again after
// each paint that reaches the screen over the lock, so that whatever another
// program draws into it stays invisible.
//
// check() may be called from any thread; the callback runs on the worker.

#include <QRect>
#include <QRegion>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace tarnwick {

class X11LockPaintCheck {
public:
    struct Window {
        std::uint32_t id = 0;
        QRect frame;  // on the screen
    };
    struct Found {
        std::uint32_t window = 0;
        QRect area;  // in the window
        bool unshown = false;
    };
    // Told on the worker's thread, with the generation the check was asked under.
    using Done = std::function<void(std::uint64_t generation, std::vector<Found> found)>;

    // Starts the worker, which connects to `display`; nothing is read until asked.
    X11LockPaintCheck(std::string display, Done done);
    X11LockPaintCheck(const X11LockPaintCheck&) = delete;
    X11LockPaintCheck& operator=(const X11LockPaintCheck&) = delete;
    // Gives the overlay window back, and ends the thread.
    ~X11LockPaintCheck();

    // Reads where `painted` (on the screen) meets these windows. Asks made
    // while a read runs are taken together into the next one.
    void check(std::uint64_t generation, std::vector<Window> windows, const QRegion& painted);

private:
    bool connect(const std::string& display);
    void run(const std::stop_token& stop);
    std::vector<Found> read(const std::vector<Window>& windows, const QRegion& painted);
    bool managed();
    bool redirected(std::uint32_t window);
    // Holds the overlay window with an empty shape where no compositing
    // manager draws in it; looks who holds it again when a manager came or went.
    void keepOverlayEmpty(bool managed, bool changed);
    void releaseOverlay();

    // The worker's alone while it runs.
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t managerAtom_ = 0;
    bool composite_ = false, xfixes_ = false;
    std::uint32_t overlay_ = 0;      // held by us, shaped empty
    std::uint32_t emptyRegion_ = 0;  // XFixes region with no rectangle
    bool wasManaged_ = false;
    Done done_;

    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool asked_ = false;
    std::uint64_t generation_ = 0;
    std::vector<Window> windows_;
    QRegion painted_;
    std::jthread worker_;
};

}  // namespace tarnwick
