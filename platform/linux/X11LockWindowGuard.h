#pragma once
// The lock-window guard over X11. It watches the root window's children on a
// connection of its own (map, unmap, configure, circulate, create, reparent and
// destroy of any top-level window) and answers each change at once: the lock
// windows go back above every other top-level window (override-redirect ones
// included), hidden ones are shown again, moved or resized ones get their frame
// back, and one taken into another window is put back on the root. It also
// watches each lock window's own children: any there is another program's,
// and is moved out to the root under the lock. A program found covering the
// lock more than kMaxCoveringsPerSecond times within a second is cut off
// with XKillClient.
//
// The Composite extension's overlay window stands above every window, under
// no one's stacking, and any program may take it and draw in it. Where no
// compositing manager draws in it (see X11CompositingManager.h: owning the
// manager's selection proves nothing), the guard holds it hidden and with an
// empty shape, and hides and empties it again the moment the server reports
// that another program showed it or changed its shape: what is drawn into it
// shows at most until the guard's next read of its events.
//
// Its own connection keeps its event selection apart from Qt's, and xcb hands
// it the errors of its own requests (a window destroyed under it) instead of
// Xlib's process-wide error handler. The connection is made on the display Qt
// uses, at the first keep().
//
// Main thread only; needs a QGuiApplication on the xcb platform.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "LockWindowGuard.h"

class QObject;
class QSocketNotifier;
class QTimer;
struct xcb_connection_t;

namespace tarnwick {

class X11LockWindowGuard final : public LockWindowGuard {
public:
    // An empty display name means the display Qt is connected to.
    explicit X11LockWindowGuard(std::string displayName = {});
    X11LockWindowGuard(const X11LockWindowGuard&) = delete;
    X11LockWindowGuard& operator=(const X11LockWindowGuard&) = delete;
    ~X11LockWindowGuard() override;

    void setListener(Listener listener) override { listener_ = std::move(listener); }
    bool keep(std::vector<KeptWindow> windows) override;
    void keepBeneath(const std::vector<NativeWindow>& windows) override;
    void stop() override;
    bool enforce() override;
    bool isIntact() override;

private:
    struct Findings;
    bool connect();
    void disconnect();
    void syncWithQt();
    Findings inspect();
    Repair act(const Findings& found);
    // Cuts off a program that keeps covering the lock.
    void stopFloods(const std::vector<std::uint32_t>& above, Repair& repair);
    void readEvents();
    void report(Repair repair);
    void scheduleRead();
    void dropStandIns();
    // The covers beneath, the stand-ins, then the lock windows, above every other window.
    void raiseAll();
    // Has the lock windows restacked once more, above a fresh window of ours,
    // a little after the last time they were raised.
    void restackSoon();
    void restackAboveMarker();
    void dropMarker();
    // Looks whether a compositing manager really draws the screen, and
    // holds the overlay window empty or leaves it to the manager accordingly.
    void followManager();
    void holdOverlay();
    void emptyOverlay();
    void releaseOverlay();
    // Another program showed the overlay or gave it a shape.
    void overlayChanged();

    std::string displayName_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t fillPixel_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QObject> context_;
    // The kept windows and their frames, by X window id.
    std::map<std::uint32_t, Frame> kept_;
    // Kept windows seen shown at their frame at least once.
    std::set<std::uint32_t> settled_;
    // Plain windows of ours covering the place of destroyed ones until their replacements are in place.
    std::vector<std::uint32_t> standIns_;
    bool awaitingReplacement_ = false;  // a window was destroyed and its owner has not kept a new one yet
    // Windows of ours kept right under the lock windows.
    std::vector<std::uint32_t> beneath_;
    // When each other program was last found covering the lock, by its client id base.
    std::map<std::uint32_t, std::deque<std::chrono::steady_clock::time_point>> coverings_;
    std::uint32_t resourceMask_ = 0;
    std::uint32_t ownClient_ = 0;
    // A compositing manager draws the windows in the order it has heard of.
    // One that heard of a window only after it was gone (another program's,
    // made and destroyed at once, or cut off) loses track of where a lock
    // window raised above it stands, and may draw it under everything. A
    // restack above a window it has surely heard of, a fresh one of ours
    // (made on top, kept a while, never shown), puts its order right again.
    std::unique_ptr<QTimer> restackTimer_;
    std::unique_ptr<QTimer> markerTimer_;
    std::uint32_t marker_ = 0;
    std::chrono::steady_clock::time_point restackAskedSince_{};
    // The compositing manager and the overlay window.
    std::uint8_t shapeEvent_ = 0, xfixesEvent_ = 0;  // 0: the extension is missing
    bool composite_ = false;
    std::uint32_t managerAtom_ = 0;
    std::uint32_t probe_ = 0;
    bool selectionOwned_ = false;
    bool managed_ = false;
    std::uint32_t overlay_ = 0;      // held by us, shaped empty
    std::uint32_t emptyRegion_ = 0;  // an XFixes region with no rectangle
    bool watching_ = false;
    bool readScheduled_ = false;
    bool enforcePending_ = false;
    // The last look found everything in place, and the server has reported
    // nothing that could change that since: a look now would find the same.
    bool unchangedSinceCleanLook_ = false;
    Listener listener_;
};

}  // namespace tarnwick
