#pragma once
// Decides when the Mac locks because the paired phone was carried away.
//
// A clock-free state machine: the walk-away monitor feeds it Bluetooth power
// changes, the phone's link coming and going and its signal reports, and
// calls tick() about once a second with every time on one monotonic clock
// that keeps counting through sleep (seconds, as doubles). A long gap between
// ticks is read as sleep and wake. Each tick publishes a status and, at most
// once per walk-away, the decision to lock.
//
// A value mutated in place by its one owner (the application's main thread).

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "WalkAwayThresholds.h"

namespace tarnwick {

struct WalkAwayConfiguration {
    bool enabled;
    WalkAwayThresholds thresholds;
    double delay;                       // countdown after a weak reading
    double lostDelay;                   // countdown when the phone was only lost; the longer applies
    bool holdWhileActive;               // a due lock waits while the user is active
    double activityWindow;              // idle below this counts as active
    int windowSize;                     // newest valid readings kept for the median
    int minimumSamples;                 // readings before a median exists
    double staleAfter;                  // no reading for longer: silent
    double confirmNear;                 // near this long cancels a countdown
    double maxTickGap;                  // a longer gap between ticks is sleep
    double wakeGrace;                   // after sleep, lost signals are not trusted this long
    int awayStreak;                     // consecutive away ticks before a lock
    double maxActivityHoldWithoutLink;  // activity holds a lost-link lock at most this long

    // windowSize and awayStreak become at least 1; minimumSamples at most the
    // given windowSize and at least 1. The rest is stored as given.
    WalkAwayConfiguration(bool enabled, WalkAwayThresholds thresholds, double delay, double lostDelay,
                          bool holdWhileActive, double activityWindow, int windowSize, int minimumSamples,
                          double staleAfter, double confirmNear, double maxTickGap, double wakeGrace, int awayStreak,
                          double maxActivityHoldWithoutLink);

    bool operator==(const WalkAwayConfiguration&) const = default;
};

enum class WalkAwaySignal { near, away, measuring, silent, disconnected, bluetoothOff, bluetoothUnavailable };

bool countsAsAway(WalkAwaySignal signal);

struct WalkAwayState {
    struct CountingDown {
        double lockAt;
        bool operator==(const CountingDown&) const = default;
    };
#define TARNWICK_WALKAWAY_PLAIN_STATE(Name)           \
    struct Name {                                     \
        bool operator==(const Name&) const = default; \
    };
    TARNWICK_WALKAWAY_PLAIN_STATE(Off)
    TARNWICK_WALKAWAY_PLAIN_STATE(NotPaired)
    TARNWICK_WALKAWAY_PLAIN_STATE(Locked)
    TARNWICK_WALKAWAY_PLAIN_STATE(WaitingForPhone)
    TARNWICK_WALKAWAY_PLAIN_STATE(Watching)
    TARNWICK_WALKAWAY_PLAIN_STATE(HeldByActivity)
#undef TARNWICK_WALKAWAY_PLAIN_STATE

    using Value = std::variant<CountingDown, Off, NotPaired, Locked, WaitingForPhone, Watching, HeldByActivity>;
    Value value;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const WalkAwayState&) const = default;
};

struct WalkAwayStatus {
    WalkAwaySignal signal;
    WalkAwayState state;
    std::optional<std::int64_t> smoothedRSSI;  // the median in use
    std::optional<std::int64_t> lastRSSI;      // the newest valid reading
    bool operator==(const WalkAwayStatus&) const = default;
};

class WalkAwayDetector {
public:
    enum class BluetoothState { on, off, unavailable, unknown };
    enum class Decision { none, lock };

    struct Sample {
        std::int64_t rssi;
        double at;
    };

    explicit WalkAwayDetector(WalkAwayConfiguration configuration);

    const WalkAwayConfiguration& configuration() const { return configuration_; }
    // Disabling resets any countdown and the arming; new thresholds forget
    // which side of the hysteresis the phone was on.
    void setConfiguration(const WalkAwayConfiguration& configuration);

    const WalkAwayStatus& status() const { return status_; }
    bool armed() const { return armed_; }

    // Any state but `on` also drops the link.
    void bluetoothChanged(BluetoothState state);
    // Only when the link is down: it is up from `at`, with no readings yet.
    void linkUp(double at);
    void linkDown();
    // A reading within -127...-1 while the link is up; anything else is
    // ignored entirely.
    void report(std::optional<std::int64_t> rssi, double at);

    // One step at `at`, with the user's idle seconds at the Mac.
    Decision tick(double at, double idle, bool paired, bool locked);

private:
    struct Signal {
        WalkAwaySignal signal = WalkAwaySignal::measuring;
        std::optional<std::int64_t> smoothed;
    };
    Signal currentSignal(double at);
    void reset();
    void finish(WalkAwaySignal signal, WalkAwayState state, std::optional<std::int64_t> smoothed);

    WalkAwayConfiguration configuration_;
    WalkAwayStatus status_;
    BluetoothState bluetooth_ = BluetoothState::unknown;
    std::optional<double> linkUpAt_;
    std::vector<Sample> samples_;  // oldest first
    std::optional<double> lastSampleAt_;
    std::optional<bool> zone_;  // true: near side
    bool armed_ = false;
    std::optional<double> awaySince_;
    bool sawWeakSignal_ = false;
    std::optional<double> nearSince_;
    std::optional<double> lastTick_;
    std::optional<double> graceUntil_;
    int streak_ = 0;
};

}  // namespace tarnwick
