#pragma once
// The paint watch over X11, on Qt's own connection to the display (the one
// that draws the lock windows): a DAMAGE object on each lock window reports
// every drawing into it, and one on the root window every drawing over the
// whole screen (where a window is redirected, paint on the root lands over
// it with no drawing into the window to tell of it).
//
// Whatever is reported over a lock window, the lock's own drawing or another
// program's, is looked at once drawing there has rested a moment
// (kQuietMs), or a second after the first of it while it goes on (a moving
// background, a program that keeps drawing): what the lock last drew there
// is copied, and the screen read there and set against it on a thread of its
// own (X11LockPaintCheck), a megabyte of a window at a time while the
// drawing goes on. What differs is reported, but for what was drawn over
// again since the read was asked (that is looked at in its turn). A window found to differ in the same place at two
// looks in a row is looked at again no sooner than a second after the last, so that a manager that keeps showing
// something of its own over the lock (a shadow, a dimmed window) and the lock do not answer each other for ever.
//
// Nothing here holds the server: another program's drawing may land between
// the lock's own requests, and is found all the same, by what the screen
// shows rather than by whose request came when.
//
// Main thread only; needs a QGuiApplication on the xcb platform.

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QRegion>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LockPaintWatch.h"
#include "linux/X11LockPaintCheck.h"

class QObject;
class QTimer;
struct xcb_connection_t;

namespace tarnwick {

class X11LockPaintWatch final : public LockPaintWatch, private QAbstractNativeEventFilter {
public:
    // How long drawing over a window must rest before the screen is read
    // there, and how long a window that keeps being drawn over waits at most.
    static constexpr int kQuietMs = 50;
    static constexpr int kAtMostMs = 1000;

    X11LockPaintWatch();
    X11LockPaintWatch(const X11LockPaintWatch&) = delete;
    X11LockPaintWatch& operator=(const X11LockPaintWatch&) = delete;
    ~X11LockPaintWatch() override;

    void setListener(Listener listener) override { listener_ = std::move(listener); }
    void setOwnDrawing(OwnDrawing ownDrawing) override { ownDrawing_ = std::move(ownDrawing); }
    bool watch(const std::vector<Watched>& windows) override;
    void stop() override;

private:
    struct Kept {
        Watched watched;
        std::uint32_t damage = 0;
        // Drawn over since its last look was asked, in the window.
        QRegion pending;
        QElapsedTimer first, last;  // since the first and the last of it
        QElapsedTimer differed;     // since a look last found it differing
        int differing = 0;          // looks in a row that found it so, in the same place
        QRegion differedAt;         // where the last of them found it
    };

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
    bool connect();
    void drawnOver(Kept& kept, const QRegion& area);
    // Starts the timer for the next window due to be looked at.
    void schedule();
    qint64 dueIn(const Kept& kept) const;
    void lookAtDue();
    void seen(std::uint64_t generation, const std::vector<X11LockPaintCheck::Seen>& found);

    Listener listener_;
    OwnDrawing ownDrawing_;
    xcb_connection_t* connection_ = nullptr;
    std::string display_;
    std::uint8_t damageEvent_ = 0;  // 0: no DAMAGE on this server
    std::uint32_t root_ = 0;
    std::uint32_t rootDamage_ = 0;
    std::vector<Kept> kept_;
    // Looks asked under an older set of windows answer nothing.
    std::uint64_t generation_ = 0;
    std::unique_ptr<QObject> context_;
    QTimer* lookTimer_ = nullptr;  // owned by context_
    std::unique_ptr<X11LockPaintCheck> check_;
};

}  // namespace tarnwick
