#pragma once
// One sample of the machine's load and health, its battery part, and the
// pure computations and texts over raw readings. Values only: no clock, no
// thread, no I/O.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SystemMetrics.h"

namespace tarnwick {

struct BatteryStatus {
    enum class PowerSource { battery, ac };

    double level = 0;  // fraction of full charge, 0...1
    bool isCharging = false;
    PowerSource source = PowerSource::battery;
    std::optional<int> minutesRemaining;  // to full while charging, to empty otherwise

    // level × 100, halves away from zero.
    int percent() const;
    // None unless the description is the machine's own battery with a usable
    // capacity; values of the wrong type count as absent.
    static std::optional<BatteryStatus> fromPowerSourceDescription(const PowerSourceDescription& description);
    bool operator==(const BatteryStatus&) const = default;
};

struct MetricsSnapshot {
    using Date = std::chrono::system_clock::time_point;

    std::optional<double> cpu;
    std::optional<double> gpu;
    std::uint64_t memoryUsed = 0;
    std::uint64_t memoryTotal = 0;
    std::optional<MemoryPressure> memoryPressure;
    ThermalLevel thermal = ThermalLevel::nominal;
    std::optional<BatteryStatus> battery;
    Date date = Date::min();  // the distant past until the first sample
    std::optional<double> temperatureC;

    static MetricsSnapshot empty() { return {}; }
    bool operator==(const MetricsSnapshot&) const = default;
};

namespace GPUStatistics {
// The keys tried in each GPU's statistics, in order.
inline const char* const utilizationKeys[] = {"Device Utilization %", "GPU Activity(%)", "Renderer Utilization %"};
// The busiest GPU's share, 0...1; none when no GPU reports one.
std::optional<double> utilization(const std::vector<AcceleratorStatistics>& accelerators);
}  // namespace GPUStatistics

namespace DieTemperature {
// The mean of the plausible readings (strictly between 0 and 150 °C).
std::optional<double> average(const std::vector<double>& readings);
}  // namespace DieTemperature

namespace MetricsFormat {
// "–" (U+2013) when absent, else the whole percent, halves away from zero.
std::string percent(std::optional<double> fraction);
// bytes ÷ 2^30 with `decimals` decimals, a point as separator, no unit.
std::string gigabytes(std::uint64_t bytes, int decimals);
}  // namespace MetricsFormat

// `value` with a fixed number of decimals and a point, whatever the locale.
std::string fixedDecimals(double value, int decimals);

// The battery of the first power source that is the machine's own.
std::optional<BatteryStatus> batteryFromPowerSources(const std::vector<PowerSourceDescription>& sources);

}  // namespace tarnwick
