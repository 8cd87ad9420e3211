#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "PowerReadings.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// sysfs attributes are one short line; a longer file is not one.
std::optional<std::string> attribute(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    char buffer[128] = {};
    in.read(buffer, sizeof buffer - 1);
    std::string text(buffer, static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::optional<long long> number(const fs::path& file) {
    auto text = attribute(file);
    if (!text || text->empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        long long v = std::stoll(*text, &used);
        if (used != text->size()) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<fs::path> entries(const fs::path& root, std::string_view prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<double> batteryLevel(const fs::path& supply) {
    if (auto capacity = number(supply / "capacity"))
        return std::clamp(static_cast<double>(*capacity) / 100.0, 0.0, 1.0);
    for (auto [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
        auto n = number(supply / now), f = number(supply / full);
        if (n && f && *f > 0) return std::clamp(static_cast<double>(*n) / static_cast<double>(*f), 0.0, 1.0);
    }
    return std::nullopt;
}

int rank(StatusMetrics::Thermal t) {
    return static_cast<int>(t);
}

}  // namespace

std::optional<BatteryReading> readBattery(const fs::path& root) {
    double total = 0;
    int batteries = 0;
    bool charging = false, external = false;
    for (const auto& supply : entries(root, "")) {
        const auto type = attribute(supply / "type").value_or("");
        if (type == "Battery") {
            // A mouse's or headset's battery says nothing about this machine.
            if (attribute(supply / "scope").value_or("") == "Device") continue;
            auto level = batteryLevel(supply);
            if (!level) continue;
            total += *level;
            ++batteries;
            const auto status = attribute(supply / "status").value_or("");
            if (status == "Charging" || status == "Full" || status == "Not charging") charging = true;
        } else if (type == "Mains" || type == "USB" || type == "USB_C") {
            if (number(supply / "online").value_or(0) == 1) external = true;
        }
    }
    if (batteries == 0) return std::nullopt;
    return BatteryReading{total / batteries, !external && !charging};
}

StatusMetrics::Thermal readThermal(const fs::path& root) {
    using T = StatusMetrics::Thermal;
    T worst = T::nominal;
    for (const auto& zone : entries(root, "thermal_zone")) {
        auto temp = number(zone / "temp");
        if (!temp) continue;
        T level = T::nominal;
        for (int i = 0; i < 32; ++i) {
            const std::string trip = "trip_point_" + std::to_string(i);
            auto type = attribute(zone / (trip + "_type"));
            if (!type) break;
            auto at = number(zone / (trip + "_temp"));
            // Zero or negative trip points mean "not set" on many machines.
            if (!at || *at <= 0 || *temp < *at) continue;
            T reached = *type == "critical"  ? T::critical
                        : *type == "hot"     ? T::serious
                        : *type == "passive" ? T::fair
                                             : T::nominal;
            if (rank(reached) > rank(level)) level = reached;
        }
        if (rank(level) > rank(worst)) worst = level;
    }
    return worst;
}

}  // namespace tarnwick
