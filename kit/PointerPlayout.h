#pragma once
// Turning the phone's unevenly delivered pointer batches into smooth motion:
// a jitter buffer (PointerPlayout), a smoother that spreads motion over
// display frames (PointerSmoother) and a meter for the log (InputRateMeter).
// Clock-free values owned by one caller; times are seconds on the caller's
// monotonic clock.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "RemoteInput.h"
#include "TrackpadGestures.h"

namespace tarnwick {

class PointerPlayout {
public:
    // Beyond this many queued events the oldest motion goes first, so a stalled
    // frame clock cannot make the queue grow without end.
    static constexpr std::size_t kMaxQueued = 1024;

    PointerPlayout(double minDelay, double maxDelay) : minDelay_(minDelay), maxDelay_(maxDelay), delay_(minDelay) {}

    void add(const std::vector<PointerEvent>& events, double sentAt, double now);
    // Everything due at now, in order, consecutive motion merged.
    std::vector<PointerEvent> due(double now);
    // Everything queued, in order, unmerged.
    std::vector<PointerEvent> drain();
    bool isEmpty() const { return queue_.empty(); }
    std::size_t queued() const { return queue_.size(); }

    double delay() const { return delay_; }
    double minDelay() const { return minDelay_; }
    void setMinDelay(double d) { minDelay_ = d; }
    double maxDelay() const { return maxDelay_; }

private:
    struct Entry {
        double at = 0;
        PointerEvent event;
    };
    void bound();

    double minDelay_, maxDelay_, delay_;
    std::optional<double> bestOffset_;
    double bestAt_ = 0;
    std::deque<double> lateness_;
    std::vector<double> sorted_;  // scratch, kept to avoid an allocation per batch
    std::deque<Entry> queue_;
    double lastAt_ = 0;
    PointerBatcher batcher_;
};

class PointerSmoother {
public:
    struct Motion {
        double dx, dy;
        bool operator==(const Motion&) const = default;
    };

    PointerSmoother(double minWindow, double maxWindow) : minWindow_(minWindow), maxWindow_(maxWindow) {}

    void add(double dx, double dy, double at);
    std::optional<Motion> tick(double now);
    std::optional<Motion> flush();
    // Forgets held motion without releasing it.
    void clear() { pending_ = {0, 0}; }
    bool isIdle() const;
    double window() const;
    Motion pending() const { return pending_; }

private:
    double minWindow_, maxWindow_;
    Motion pending_{0, 0};
    std::optional<double> lastArrival_, lastTick_;
    double meanGap_ = 1.0 / 60.0;
    double jitter_ = 0;
};

class InputRateMeter {
public:
    struct Report {
        double batchHz, outputHz, gapP50, gapP95, gapMax;
        std::optional<double> latenessP95;
        std::string line() const;
        bool operator==(const Report&) const = default;
    };

    explicit InputRateMeter(double interval) : interval_(interval) {}
    void batch(double at, std::optional<double> lateness);
    void output(long count) { posted_ += count; }
    std::optional<Report> report(double now);

private:
    // Samples kept per window; a window that never reports keeps the newest.
    static constexpr std::size_t kMaxSamples = 4096;

    double interval_;
    std::optional<double> windowStart_;
    long batches_ = 0, posted_ = 0;
    std::optional<double> lastBatch_;
    std::vector<double> gaps_, lateness_;
};

}  // namespace tarnwick
