#include "Metrics/MetricsSnapshot.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tarnwick {

namespace {

std::optional<double> numberIn(const PowerSourceDescription& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

int BatteryStatus::percent() const {
    const double l = std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : 0.0;
    return static_cast<int>(std::round(l * 100));
}

std::optional<BatteryStatus> BatteryStatus::fromPowerSourceDescription(const PowerSourceDescription& d) {
    if (!d.is_object()) return std::nullopt;
    auto type = d.find("Type");
    if (type == d.end() || !type->is_string() || *type != "InternalBattery") return std::nullopt;
    if (auto present = d.find("Is Present"); present != d.end() && present->is_boolean() && !present->get<bool>())
        return std::nullopt;
    auto current = numberIn(d, "Current Capacity");
    auto maximum = numberIn(d, "Max Capacity");
    if (!current || !maximum || !(*maximum > 0)) return std::nullopt;

    BatteryStatus s;
    s.level = std::clamp(*current / *maximum, 0.0, 1.0);
    auto charging = d.find("Is Charging");
    s.isCharging = charging != d.end() && charging->is_boolean() && charging->get<bool>();
    auto state = d.find("Power Source State");
    s.source = state != d.end() && state->is_string() && *state == "AC Power" ? PowerSource::ac : PowerSource::battery;
    if (auto minutes = numberIn(d, s.isCharging ? "Time to Full Charge" : "Time to Empty");
        minutes && *minutes >= 1 && *minutes < 1e9)
        s.minutesRemaining = static_cast<int>(*minutes);
    return s;
}

std::optional<BatteryStatus> batteryFromPowerSources(const std::vector<PowerSourceDescription>& sources) {
    for (const auto& d : sources)
        if (auto s = BatteryStatus::fromPowerSourceDescription(d)) return s;
    return std::nullopt;
}

std::optional<double> GPUStatistics::utilization(const std::vector<AcceleratorStatistics>& accelerators) {
    std::optional<double> busiest;
    for (const auto& stats : accelerators) {
        if (!stats.is_object()) continue;
        for (const char* key : utilizationKeys) {
            auto it = stats.find(key);
            if (it == stats.end() || !it->is_number()) continue;
            const double v = it->get<double>();
            if (std::isnan(v)) continue;
            const double share = std::clamp(v / 100, 0.0, 1.0);
            busiest = std::max(busiest.value_or(share), share);
            break;
        }
    }
    return busiest;
}

std::optional<double> DieTemperature::average(const std::vector<double>& readings) {
    double sum = 0;
    int n = 0;
    for (double r : readings) {
        if (r > 0 && r < 150) {
            sum += r;
            ++n;
        }
    }
    if (n == 0) return std::nullopt;
    return sum / n;
}

std::string MetricsFormat::percent(std::optional<double> fraction) {
    if (!fraction) return "\xE2\x80\x93";
    const double p = std::round(*fraction * 100);
    // A value outside any sensible range still prints, without an
    // undefined conversion.
    if (!std::isfinite(p) || std::fabs(p) > 1e15) return "\xE2\x80\x93";
    return std::to_string(static_cast<long long>(p)) + "%";
}

std::string MetricsFormat::gigabytes(std::uint64_t bytes, int decimals) {
    return fixedDecimals(static_cast<double>(bytes) / static_cast<double>(1ull << 30), decimals);
}

std::string fixedDecimals(double value, int decimals) {
    // to_chars, not printf: the GUI library sets the process locale from the
    // environment, and a decimal comma would follow.
    char text[400];
    auto [end, ec] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, std::clamp(decimals, 0, 17));
    if (ec != std::errc()) return "0";
    return std::string(text, end);
}

}  // namespace tarnwick
