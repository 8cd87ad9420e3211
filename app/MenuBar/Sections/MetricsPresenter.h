#pragma once
// What the panel's metrics section shows: the CPU, GPU and memory tiles and
// the temperature tile, each a title, a value, its spoken value and (for the
// first three) a history for the sparkline. Pure: made from one sample and
// the sampler's histories.

#include <optional>
#include <string>
#include <vector>

#include "Metrics/MetricsSnapshot.h"

namespace tarnwick::MetricsPresenter {

inline constexpr const char* kTitle = "This Mac";
inline constexpr const char* kTrailing = "Live";

struct Tile {
    std::string title;
    std::string value;
    // A second run after the value in a smaller, secondary font (" / 16 GB").
    std::string valueSuffix;
    std::string spoken;
    std::vector<double> history;
    bool operator==(const Tile&) const = default;
};

struct TemperatureTile {
    std::string title;     // "Temperature" or "Thermal state"
    std::string value;     // "48°C" or the state name
    std::string status;    // the state name
    bool warning = false;  // any state above nominal
    std::string symbol;    // "checkmark.circle" or "exclamationmark.triangle"
    std::string spoken;
    bool operator==(const TemperatureTile&) const = default;
};

struct Section {
    Tile cpu, gpu, memory;
    TemperatureTile temperature;
    bool operator==(const Section&) const = default;
};

std::string thermalName(ThermalLevel level);
TemperatureTile temperature(const MetricsSnapshot& snapshot);
Section make(const MetricsSnapshot& latest, std::vector<double> cpuHistory, std::vector<double> gpuHistory,
             std::vector<double> memoryHistory);

}  // namespace tarnwick::MetricsPresenter
