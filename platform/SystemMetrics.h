#pragma once
// The machine's load and health as the kernel reports it: CPU tick counters,
// GPU busy figures, memory page counts, memory pressure, the thermal level,
// the die temperature sensors and the power sources. One synchronous read
// each; a source that is missing or unreadable yields an absent value (or an
// empty list), never an error.
//
// Thread safety: an implementation may keep what it discovered once (sensor
// files); call one reader object from one thread at a time.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tarnwick {

// Tick counts since boot, summed over all processors.
struct CPUTicks {
    std::uint64_t user = 0, system = 0, idle = 0, nice = 0;

    // The busy share of the ticks since `previous`, within 0...1; absent when
    // no tick elapsed or a counter went backwards (reset or wrapped).
    std::optional<double> usage(const CPUTicks& previous) const;
    bool operator==(const CPUTicks&) const = default;
};

// Page counts: app (anonymous) pages, pages the system may drop at will,
// pages that cannot be paged out, and pages held compressed.
struct MemoryPages {
    std::uint64_t internal = 0, purgeable = 0, wired = 0, compressed = 0;
    bool operator==(const MemoryPages&) const = default;
};

enum class MemoryPressure { normal, warning, critical };
enum class ThermalLevel { nominal, fair, serious, critical };

// One GPU's statistics and one power source's description, as loosely typed
// key-value objects: their keys are read by the pure parsers of the metrics
// model, which accept any value type and skip what they cannot use.
using AcceleratorStatistics = nlohmann::json;
using PowerSourceDescription = nlohmann::json;

class SystemMetricsReader {
public:
    virtual ~SystemMetricsReader() = default;

    virtual std::optional<CPUTicks> cpuTicks() = 0;
    virtual std::vector<AcceleratorStatistics> acceleratorStatistics() = 0;
    virtual std::optional<MemoryPages> memoryPages() = 0;
    // Bytes of one page (what MemoryPages counts in).
    virtual std::uint64_t pageSize() = 0;
    // Physical memory in bytes; 0 when unknown.
    virtual std::uint64_t physicalMemory() = 0;
    virtual std::optional<MemoryPressure> memoryPressure() = 0;
    virtual ThermalLevel thermalLevel() = 0;
    // Current readings of the die sensors, in degrees Celsius, implausible
    // ones included (the caller filters).
    virtual std::vector<double> dieTemperatures() = 0;
    virtual std::vector<PowerSourceDescription> powerSources() = 0;
};

}  // namespace tarnwick
