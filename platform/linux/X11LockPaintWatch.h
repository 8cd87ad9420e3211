#pragma once
// The paint watch over X11, on Qt's own connection to the display (the one
// that draws the lock windows): a DAMAGE object on each lock window reports
// every drawing into it, and one on the root window reports drawing over the
// whole screen. Drawing into a lock window that the lock did not do itself
// is reported as drawn over. The lock's own drawing is told apart by where
// its requests stand in the connection's sequence (every event carries the
// number of the last request the server had done for this client when it
// made the event), and it runs with the server held for this connection
// alone: another program's drawing never runs between those requests, so
// none of it is taken for the lock's.
//
// Where a lock window is drawn off the screen (a compositing manager, or any
// program that redirected it) paint on the root shows over it with no
// drawing into the window to tell of it: the root's paint over the lock is
// read and set against the lock's own on a thread of its own
// (X11LockPaintCheck), and what differs is reported, at most once a second
// where it keeps differing (a manager that draws something of its own over
// the lock, a shadow say, would otherwise have the lock and the manager
// answer each other for ever). The root's paint right where the lock has
// just drawn itself is mostly the manager showing that drawing: it is read
// once a second rather than at every frame of a moving background.
//
// Whatever was reported is put back once more a little after the last
// report of a burst, so that paint that raced the lock's answer never stays.
//
// Main thread only; needs a QGuiApplication on the xcb platform.

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QRegion>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LockPaintWatch.h"
#include "linux/X11LockPaintCheck.h"

class QObject;
class QTimer;
struct xcb_connection_t;
struct xcb_connection_t;

namespace tarnwick {

class X11LockPaintWatch final : public LockPaintWatch, private QAbstractNativeEventFilter {
public:
    X11LockPaintWatch();
    X11LockPaintWatch(const X11LockPaintWatch&) = delete;
    X11LockPaintWatch& operator=(const X11LockPaintWatch&) = delete;
    ~X11LockPaintWatch() override;

    void setListener(Listener listener) override { listener_ = std::move(listener); }
    bool watch(const std::vector<Watched>& windows) override;
    void stop() override;
    void repaintOwn(const std::function<void()>& repaint) override;

private:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
    bool connect();
    bool ownRepaint(std::uint32_t sequence);
    void schedule();
    void deliver();
    // Asks the check to read the root's paint over the lock windows.
    void checkRoot(const QRegion& painted);
    void checked(std::uint64_t generation, const std::vector<X11LockPaintCheck::Found>& found);
    // Reports what the root's paint left, no sooner than a second after the last such report.
    void releaseRootHeld();
    void noteOwnDrawing(const QRect& onScreen);
    void trail(const std::vector<DrawnOver>& reported);
    void putBackTrailing();

    struct Kept {
        Watched watched;
        std::uint32_t damage = 0;
    };
    // Requests of the lock's own repaint: after `from`, before `to`.
    struct OwnSpan {
        std::uint32_t from = 0, to = 0;
    };

    Listener listener_;
    xcb_connection_t* connection_ = nullptr;
    std::string display_;
    std::uint8_t damageEvent_ = 0;  // 0: no DAMAGE on this server
    std::uint32_t root_ = 0;
    std::uint32_t rootDamage_ = 0;
    std::vector<Kept> kept_;
    std::deque<OwnSpan> own_;
    int ownDepth_ = 0;
    std::vector<DrawnOver> pending_;
    QRegion rootPainted_;
    bool scheduled_ = false;
    // Where the lock has just drawn itself, on the screen: lately and a little before.
    QRegion ownDrawn_, ownDrawnBefore_;
    QElapsedTimer ownDrawnSince_;
    // The root's paint where the lock had just drawn itself, read at the next second.
    QRegion rootToVerify_;
    // What the root's paint left and waits for its second to come.
    std::vector<DrawnOver> rootHeld_;
    QElapsedTimer lastRootReport_;
    // Reported since the burst began, put back once more when it ends; by window.
    std::map<NativeWindow, QRegion> trailing_;
    QRegion trailingOnScreen_;
    // Checks asked under an older set of windows answer nothing.
    std::uint64_t generation_ = 0;
    std::unique_ptr<QObject> context_;
    QTimer* rootTimer_ = nullptr;    // owned by context_
    QTimer* verifyTimer_ = nullptr;  // owned by context_
    QTimer* trailTimer_ = nullptr;   // owned by context_
    std::unique_ptr<X11LockPaintCheck> check_;
};

}  // namespace tarnwick
