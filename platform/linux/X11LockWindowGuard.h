#pragma once
// The lock-window guard over X11. It watches the root window's children on a
// connection of its own (map, unmap, configure, circulate, create, reparent and
// destroy of any top-level window) and answers each change at once: the lock
// windows go back above every other top-level window (override-redirect ones
// included), hidden ones are shown again, moved or resized ones get their frame
// back, and one taken into another window is put back on the root.
//
// Its own connection keeps its event selection apart from Qt's, and xcb hands
// it the errors of its own requests (a window destroyed under it) instead of
// Xlib's process-wide error handler. The connection is made on the display Qt
// uses, at the first keep().
//
// Main thread only; needs a QGuiApplication on the xcb platform.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "LockWindowGuard.h"

class QObject;
class QSocketNotifier;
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
    void readEvents();
    void report(Repair repair);
    void scheduleRead();
    void dropStandIns();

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
    bool watching_ = false;
    bool readScheduled_ = false;
    bool enforcePending_ = false;
    Listener listener_;
};

}  // namespace tarnwick
