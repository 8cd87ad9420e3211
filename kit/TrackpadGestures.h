#pragma once
// The phone's trackpad: raw touches become pointer events and haptic cues;
// pointer events are coalesced into batches. The playout on this side uses
// the batcher to merge what it releases. Clock-free values owned by one caller.

#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "RemoteInput.h"

namespace tarnwick {

struct PointerAcceleration {
    static constexpr double levels[] = {0.6, 0.8, 1.0, 1.3, 1.7};
    static double gain(double speed, double sensitivity);
    struct Scaled {
        double dx, dy;
    };
    static Scaled apply(double dx, double dy, double dt, double sensitivity);
};

// Merges consecutive moves, and consecutive scrolls of the same changed or
// momentum phase; everything else separates the runs around it.
class PointerBatcher {
public:
    void append(const PointerEvent& e);
    // The first 64 events queued; the rest wait for the next flush.
    std::optional<PointerInput> flush(std::uint64_t sentAtMillis);
    bool isEmpty() const { return events_.empty(); }
    void clear() { events_.clear(); }

private:
    std::vector<PointerEvent> events_;
};

struct TrackpadTouch {
    std::int64_t id;
    double x, y;
    bool operator==(const TrackpadTouch&) const = default;
};

enum class TrackpadHaptic { click, rightClick, dragStart, dragEnd, swipe, scrollTick };

class TrackpadGestureMachine {
public:
    struct Output {
        std::variant<PointerEvent, TrackpadHaptic> value;
        bool operator==(const Output&) const = default;
    };
    struct Configuration {
        double tapMaxDuration = 0.25;
        double tapMaxMovement = 8;
        double doubleTapInterval = 0.3;
        double doubleTapDistance = 30;
        double longPress = 0.5;
        double swipeDistance = 50;
        double scrollTickDistance = 36;
        double scrollScale = 2;
        double sensitivity = 1;
        double momentumMinSpeed = 120;
        double momentumTimeConstant = 0.35;
        static Configuration withSensitivity(double s) {
            Configuration c;
            c.sensitivity = s;
            return c;
        }
        bool operator==(const Configuration&) const = default;
    };

    explicit TrackpadGestureMachine(Configuration c) : configuration(c) {}

    // Every touch change, always with all touches currently down.
    std::vector<Output> update(const std::vector<TrackpadTouch>& touches, double now);
    // Called periodically for long presses and momentum.
    std::vector<Output> tick(double now);
    // Closes whatever is open and resets.
    std::vector<Output> cancel();
    bool isDragging() const;

    Configuration configuration;

private:
    struct XY {
        double x = 0, y = 0;
    };
    struct OneFinger {
        std::int64_t id;
        XY start, last;
        double lastTime, startTime;
        bool moved = false, dragging = false, afterTap = false;
    };
    struct TwoFingers {
        double startTime;
        XY start, last;
        double lastTime;
        bool scrolling = false;
        XY velocity{};
        double travelSinceTick = 0;
    };
    struct ThreeFingers {
        XY start;
        bool fired = false;
    };
    struct Idle {};
    struct Settling {};
    struct Tap {
        double time, x, y;
        int count;
    };
    struct Momentum {
        XY velocity;
        double lastTime;
        bool started = false;
    };

    XY centroid() const;
    TwoFingers newTwo(double now) const;
    void begin(double now);
    void moveOne(OneFinger& f, const TrackpadTouch& t, double now, std::vector<Output>& out);
    void endOne(const OneFinger& f, double now, std::vector<Output>& out);
    void moveTwo(TwoFingers& f, double now, std::vector<Output>& out);
    void endTwo(const TwoFingers& f, double now, std::vector<Output>& out);
    void moveThree(ThreeFingers& f, std::vector<Output>& out);

    std::variant<Idle, OneFinger, TwoFingers, ThreeFingers, Settling> state_{Idle{}};
    std::map<std::int64_t, TrackpadTouch> touches_;
    std::optional<Tap> lastTap_;
    std::optional<Momentum> momentum_;
};

}  // namespace tarnwick
