#pragma once
// The battery and the thermal state, read from the kernel's sysfs. Each
// reader takes the folder it reads, so tests point it at a fixture tree.
// Thread-safe (no state); each call reads a few small files.

#include <filesystem>
#include <optional>

#include "StatusMetrics.h"

namespace tarnwick {

struct BatteryReading {
    double level;    // 0...1 of a full charge, averaged over the system's batteries
    bool onBattery;  // no external power is online and the batteries are not charging
    bool operator==(const BatteryReading&) const = default;
};

// From /sys/class/power_supply; absent when the machine has no battery.
std::optional<BatteryReading> readBattery(const std::filesystem::path& root = "/sys/class/power_supply");

// From /sys/class/thermal: the worst zone, judged by its own trip points
// (passive = fair, hot = serious, critical = critical). Nominal when no zone
// can be read.
StatusMetrics::Thermal readThermal(const std::filesystem::path& root = "/sys/class/thermal");

}  // namespace tarnwick
