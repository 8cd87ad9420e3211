#pragma once
// The phone's pointer and keyboard batches turned into input on the desktop:
// admission (never while locked), cleaning, the stale filter, the playout and
// the smoothers, replayed through the engine on a frame clock at the main
// monitor's refresh rate while input is pending. It also reports the focused
// text field back to the phone through its focus watcher. Built once by the
// composition root; main thread only.

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "PointerPlayout.h"
#include "RemoteInput.h"
#include "RemoteInputGate.h"
#include "RemoteInputMapping.h"

namespace tarnwick {

class RemoteInputEngine;
class MemoryRemoteInputEngine;
class TextFocusSource;

class RemoteInputController {
public:
    struct Options {
        // Seconds on the boot clock; the default reads CLOCK_BOOTTIME.
        std::function<double()> uptime;
        // The desktop's natural-scrolling setting (asked at most every 2 s);
        // none: on.
        std::function<bool()> naturalScrolling;
        // Frames per second of the clock; none: the primary screen's rate.
        std::function<double()> refreshRate;
        // Where the focused field is read; none: focus is never reported.
        TextFocusSource* focus = nullptr;
    };

    // Without an engine: every batch is refused (nothing can be posted).
    RemoteInputController();
    RemoteInputController(RemoteInputEngine& engine, Options options);
    ~RemoteInputController();
    RemoteInputController(const RemoteInputController&) = delete;
    RemoteInputController& operator=(const RemoteInputController&) = delete;

    // True: phone input must be blocked. Set by the application at launch;
    // until then input is blocked.
    std::function<bool()> isLocked = [] { return true; };
    // Each change of the focused text field for the phone.
    std::function<void(const TextInputFocus&)> publishFocus;

    void handle(const PointerInput& input);
    void handle(const KeyboardInput& input);
    void setTrackpadActive(bool active);
    void lockStateChanged(bool locked);
    RemoteInputStatus inputStatus();
    const TextInputFocus& currentFocus() const { return debouncer_.reported(); }

    // One display frame at `now` (the clock calls it; tests may too).
    void frame(double t);
    bool clockRunning() const { return clock_->isActive(); }
    // A focus reading from the watcher.
    void focusRead(const TextInputFocus& focus);

private:
    std::optional<RemoteInputGate::Refusal> refusal();
    bool admit();
    void play(const std::vector<PointerEvent>& events, double t);
    void postMoves(double dx, double dy);
    void postScroll(double dx, double dy, ScrollPhase phase);
    void dropSmoothed();
    void startClock();
    void updateWatcher();
    double now() const { return options_.uptime(); }

    std::unique_ptr<MemoryRemoteInputEngine> ownEngine_;
    RemoteInputEngine& engine_;
    Options options_;
    std::pair<bool, double> trustedAt_{false, -10};
    StaleInputFilter stale_{0.25};
    FocusDebouncer debouncer_{0.5};
    bool active_ = false;
    std::optional<RemoteInputGate::Refusal> lastRefusal_;
    PointerPlayout playout_{0.008, 0.07};
    PointerSmoother moves_{1.0 / 120, 0.05};
    PointerSmoother scrolls_{1.0 / 120, 0.05};
    ScrollPhase scrollPhase_ = ScrollPhase::changed;
    std::optional<double> idleSince_;
    InputRateMeter meter_{2};
    std::pair<bool, double> natural_{true, -10};
    std::unique_ptr<QObject> context_;
    std::unique_ptr<QTimer> clock_;
};

}  // namespace tarnwick
