#pragma once
// System metrics set by hand (tests, and a machine whose kernel files are not
// there). Every reader answers what its field holds.

#include "SystemMetrics.h"

namespace tarnwick {

class MemorySystemMetrics final : public SystemMetricsReader {
public:
    std::optional<CPUTicks> ticks;
    std::vector<AcceleratorStatistics> accelerators;
    std::optional<MemoryPages> pages;
    std::uint64_t bytesPerPage = 4096;
    std::uint64_t physical = 0;
    std::optional<MemoryPressure> pressure;
    ThermalLevel thermal = ThermalLevel::nominal;
    std::vector<double> dieReadings;
    std::vector<PowerSourceDescription> sources;
    int reads = 0;  // calls of cpuTicks(), one per sample

    std::optional<CPUTicks> cpuTicks() override {
        ++reads;
        return ticks;
    }
    std::vector<AcceleratorStatistics> acceleratorStatistics() override { return accelerators; }
    std::optional<MemoryPages> memoryPages() override { return pages; }
    std::uint64_t pageSize() override { return bytesPerPage; }
    std::uint64_t physicalMemory() override { return physical; }
    std::optional<MemoryPressure> memoryPressure() override { return pressure; }
    ThermalLevel thermalLevel() override { return thermal; }
    std::vector<double> dieTemperatures() override { return dieReadings; }
    std::vector<PowerSourceDescription> powerSources() override { return sources; }
};

}  // namespace tarnwick
