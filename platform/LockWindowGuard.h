#pragma once
// Keeps the lock windows on top, shown and covering their screens while the
// screen is locked, whatever another program on the display does to them: a
// window raised or mapped above them, one of them hidden, moved, resized or
// taken into another window is put back as soon as the display server reports
// it. A window another program makes inside a lock window, or takes into one,
// is moved out under the lock at once (the lock windows have no native
// children of their own). A program whose windows keep covering the lock,
// faster than a person could, has its connection to the display closed: it
// would otherwise win the race to the top now and then. A lock window
// destroyed by another program cannot be brought back; the guard reports it
// so that its owner makes a new one.
//
// Main (GUI) thread only. The guard holds no reference to the windows: the
// caller passes their native ids and the frames they must keep, and passes the
// set again whenever it changes (before it hides a window it no longer wants kept).

#include <cstdint>
#include <functional>
#include <vector>

namespace tarnwick {

class LockWindowGuard {
public:
    using NativeWindow = std::uint64_t;

    // A frame in the display server's own pixels (not scaled for high density).
    struct Frame {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Frame&) const = default;
    };
    struct KeptWindow {
        NativeWindow window = 0;
        Frame frame;
        bool operator==(const KeptWindow&) const = default;
    };

    // What the guard put back on its own, and what it could not.
    struct Repair {
        bool raised = false;                  // another window stood above a lock window
        bool remapped = false;                // a lock window was hidden or taken into another window
        bool reframed = false;                // a lock window was moved or resized
        bool evicted = false;                 // a window inside a lock window was moved out under it
        std::vector<NativeWindow> destroyed;  // gone for good; no longer kept
        // Programs that covered the lock too often and were cut off: one of
        // their windows each, and how often they covered it within the last second.
        struct StoppedClient {
            NativeWindow window = 0;
            int coverings = 0;
        };
        std::vector<StoppedClient> stopped;
        bool any() const {
            return raised || remapped || reframed || evicted || !destroyed.empty() || !stopped.empty();
        }
    };
    // How often one program may cover the lock within a second before it is cut off.
    static constexpr int kMaxCoveringsPerSecond = 10;
    // Told after every repair, from the event loop, never from inside a call to the guard.
    using Listener = std::function<void(const Repair&)>;

    virtual ~LockWindowGuard() = default;

    virtual void setListener(Listener listener) = 0;
    // Starts keeping these windows, or replaces the set kept so far. False when
    // there is no display server to watch (the windows are then not kept).
    virtual bool keep(std::vector<KeptWindow> windows) = 0;
    // Windows of the lock's own that stay right under the lock windows (the
    // covers that outlive the process): raised with them, never taken for another program's.
    virtual void keepBeneath(const std::vector<NativeWindow>& windows) { (void)windows; }
    // Stops keeping any window; the display server's other windows are left alone.
    virtual void stop() = 0;
    // Checks now and puts back whatever is out of place; true when something was.
    // Reports to the listener as a repair found by the guard itself would.
    virtual bool enforce() = 0;
    // Checks now without changing anything: every kept window exists, is shown
    // at its frame, and no other window stands above any of them.
    virtual bool isIntact() = 0;
};

}  // namespace tarnwick
