#pragma once
// Whether the screen shows what the lock windows drew, read on a thread and
// a connection of its own so that the thread that takes the password never
// waits on the display server, nor sets a whole screen of pixels against
// another. The screen is read in bands of a few rows, each a request of its
// own that waits for its answer before the next goes out: the server answers
// other programs between them.
//
// A lock window drawn off the screen (redirected with the Composite
// extension) shows only as whoever redirected it shows it. Where no
// compositing manager really runs (see X11CompositingManager.h), one whose
// place on the screen differs from its own pixels in a few rows is drawn into
// once more (its own pixels on themselves): the server shows a window it was
// told to show itself again then, and one that still differs does not reach
// the screen at all (another program redirected it and shows nothing of it):
// it is told as unshown, and only a new window shows the lock again.
//
// look() may be called from any thread; the callback runs on the worker.

#include <QRect>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace tarnwick {

class X11LockPaintCheck {
public:
    struct Area {
        QRect rect;  // in the window
        // What the lock last drew there, row by row, 0xRRGGBB each (the top
        // byte means nothing); empty when unknown, and then it differs.
        std::vector<std::uint32_t> drawn;
    };
    struct Window {
        std::uint32_t id = 0;
        QRect frame;  // on the screen
        std::vector<Area> areas;
    };
    struct Seen {
        std::uint32_t window = 0;
        QRect area;            // in the window
        bool differs = false;  // the screen shows something else there, or could not be read
        bool unshown = false;
    };
    // Told on the worker's thread, with the generation the look was asked under.
    using Done = std::function<void(std::uint64_t generation, std::vector<Seen> seen)>;

    // Starts the worker, which connects to `display`; nothing is read until
    // asked. Where the display cannot be reached, nothing is read and every
    // area asked comes back unread.
    X11LockPaintCheck(std::string display, Done done);
    X11LockPaintCheck(const X11LockPaintCheck&) = delete;
    X11LockPaintCheck& operator=(const X11LockPaintCheck&) = delete;
    // Ends the thread.
    ~X11LockPaintCheck();

    // Reads these areas and sets them against what was drawn there. Asks
    // made while a read runs are taken together into the next one; an ask
    // under a newer generation drops older ones.
    void look(std::uint64_t generation, std::vector<Window> windows);

private:
    void connect(const std::string& display);
    void run(const std::stop_token& stop);
    std::vector<Seen> read(const std::vector<Window>& windows);
    // What the screen (or a window) shows over `area` of `drawable`; empty when unreadable.
    std::vector<std::uint32_t> pixelsOf(std::uint32_t drawable, const QRect& area);
    // A few rows across `area` of `drawable`, asked together.
    std::vector<std::uint32_t> rowsOf(std::uint32_t drawable, const QRect& area);
    bool redirected(std::uint32_t window);
    // Whether a window redirected with no manager running still shows nothing at `onScreen`.
    bool unshown(std::uint32_t window, const QRect& area, const QRect& onScreen);

    // The worker's alone while it runs.
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t probe_ = 0;  // a window of ours that a manager redirects with every other
    bool composite_ = false;
    bool readable_ = false;  // the server's pixels are 32-bit words in this machine's byte order
    Done done_;

    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool asked_ = false;
    std::uint64_t generation_ = 0;
    std::map<std::uint32_t, Window> windows_;
    std::jthread worker_;
};

}  // namespace tarnwick
