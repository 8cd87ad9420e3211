#pragma once
// The paint watch over X11, on Qt's own connection to the display (the one
// that draws the lock windows): a DAMAGE object on each lock window reports
// every drawing into it, and one on the root window reports drawing over the
// whole screen. Drawing into a lock window that the lock did not do itself
// is reported as drawn over: the lock's own repaints are told apart by where
// their requests stand in the connection's sequence (every event carries the
// number of the last request the server had done for this client when it
// made the event). Under a compositing manager the lock windows are drawn
// off the screen and paint on the root shows over them until the manager
// paints there again; there the screen's pixels where the root was drawn on
// are read and set against the lock window's own, and what differs is
// reported, at most once a second where it keeps differing (a manager that
// draws something of its own over the lock, a shadow say, would otherwise
// have the lock and the manager answer each other for ever).
//
// Main thread only; needs a QGuiApplication on the xcb platform.

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QRegion>
#include <deque>
#include <memory>
#include <vector>

#include "LockPaintWatch.h"

class QObject;
class QTimer;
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
    // What the root's paint left over the lock windows under a compositing manager.
    std::vector<DrawnOver> drawnOverOnTheRoot(const QRegion& painted);
    bool composited();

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
    std::uint8_t damageEvent_ = 0;  // 0: no DAMAGE on this server
    std::uint32_t root_ = 0;
    std::uint32_t rootDamage_ = 0;
    std::uint32_t managerAtom_ = 0;
    std::vector<Kept> kept_;
    std::deque<OwnSpan> own_;
    std::vector<DrawnOver> pending_;
    QRegion rootPainted_;
    bool scheduled_ = false;
    // What the root's paint left and waits for its second to come.
    std::vector<DrawnOver> rootHeld_;
    QElapsedTimer lastRootReport_;
    std::unique_ptr<QObject> context_;
    QTimer* rootTimer_ = nullptr;  // owned by context_
};

}  // namespace tarnwick
