#pragma once
// Which alerts to raise now, from one snapshot of the machine's state: per
// key a condition that must last, a clear condition that re-arms it, a
// cool-down, and a cap of six alerts an hour over all keys; usage windows
// alert once per window. A plain value: the caller passes the time with the
// input, keeps the engine between calls, and calls evaluate() from its own
// timer. Never throws.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Alerts/AlertPreferences.h"
#include "Metrics/MetricsSnapshot.h"

namespace tarnwick {

using AlertDate = std::chrono::system_clock::time_point;

struct AlertInput {
    struct StuckAgent {
        std::string id, tool, project;
        bool operator==(const StuckAgent&) const = default;
    };
    struct UsageWindow {
        std::string tool, limitName;
        double usedPercent = 0;
        std::string windowKey;
        std::optional<std::string> resetSentence;
        bool isEstimate = false;
        bool operator==(const UsageWindow&) const = default;
    };

    AlertDate date;
    // Absent readings are unknown: the kinds that need them stay as they are.
    std::optional<double> cpu;
    std::optional<ThermalLevel> thermal;
    std::optional<MemoryPressure> memoryPressure;
    std::optional<std::int64_t> diskFreeBytes;
    std::optional<BatteryStatus> battery;
    std::optional<std::vector<StuckAgent>> stuckAgents;
    std::optional<std::vector<UsageWindow>> usage;
};

struct RaisedAlert {
    AlertKind kind = AlertKind::cpu;
    std::string key;
    AlertSeverity severity = AlertSeverity::info;
    std::string title, body;
    AlertDate date;
    bool operator==(const RaisedAlert&) const = default;
};

class AlertEngine {
public:
    struct Track {
        std::optional<AlertDate> since;
        bool armed = true;
        std::optional<AlertDate> lastFired;
        bool operator==(const Track&) const = default;
    };

    static constexpr std::size_t kHourlyCap = 6;

    std::vector<RaisedAlert> evaluate(const AlertInput& input, const AlertPreferences& preferences);

    // The usage-alert ledger: window key to when its alert was raised. The
    // owner loads it once and stores it whenever it changes.
    std::map<std::string, AlertDate> usageAlerted;

    const std::map<std::string, Track>& tracks() const { return tracks_; }
    const std::vector<AlertDate>& recent() const { return recent_; }
    bool operator==(const AlertEngine&) const = default;

    // A fraction as a whole percent, halves away from zero: 0.856 gives "86%".
    static std::string percent(double fraction);

private:
    struct Rule;
    void check(const Rule& rule, const AlertPreferences& preferences, AlertDate now, double cooldown,
               std::vector<RaisedAlert>& out);

    std::map<std::string, Track> tracks_;
    std::vector<AlertDate> recent_;
};

}  // namespace tarnwick
