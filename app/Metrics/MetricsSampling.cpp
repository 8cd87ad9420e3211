#include "Metrics/MetricsSampling.h"

#include <algorithm>

namespace tarnwick {

void MetricsSampleTaker::begin() {
    previousTicks_ = reader_.cpuTicks();
}

MetricsSnapshot MetricsSampleTaker::take(MetricsSnapshot::Date now) {
    MetricsSnapshot s = MetricsSnapshot::empty();
    s.date = now;
    if (auto ticks = reader_.cpuTicks()) {
        if (previousTicks_) s.cpu = ticks->usage(*previousTicks_);
        previousTicks_ = ticks;
    }
    if (!s.cpu) s.cpu = lastCpu_;
    lastCpu_ = s.cpu;
    s.gpu = GPUStatistics::utilization(reader_.acceleratorStatistics());
    if (auto pages = reader_.memoryPages()) {
        const std::uint64_t internal = pages->purgeable > pages->internal ? 0 : pages->internal - pages->purgeable;
        const std::uint64_t size = std::max<std::uint64_t>(reader_.pageSize(), 1);
        // Saturating: page counts from the kernel's text must not wrap.
        std::uint64_t count = internal;
        for (std::uint64_t more : {pages->wired, pages->compressed})
            count = count > UINT64_MAX - more ? UINT64_MAX : count + more;
        s.memoryUsed = count > UINT64_MAX / size ? UINT64_MAX : count * size;
    }
    s.memoryTotal = reader_.physicalMemory();
    s.memoryPressure = reader_.memoryPressure();
    s.thermal = reader_.thermalLevel();
    s.temperatureC = DieTemperature::average(reader_.dieTemperatures());
    s.battery = batteryFromPowerSources(reader_.powerSources());
    return s;
}

void MetricsHistory::record(const MetricsSnapshot& snapshot) {
    latest = snapshot;
    if (snapshot.cpu) cpu.append(*snapshot.cpu);
    if (snapshot.gpu) gpu.append(*snapshot.gpu);
    if (snapshot.memoryTotal != 0)
        memory.append(
            std::min(static_cast<double>(snapshot.memoryUsed) / static_cast<double>(snapshot.memoryTotal), 1.0));
}

}  // namespace tarnwick
