#pragma once
// The pure halves of the metrics sampler: taking one snapshot from the
// readers (the CPU share needs the previous sample's counters), and keeping
// the latest snapshot with the panel's short histories.

#include <chrono>

#include "Metrics/MetricsSnapshot.h"
#include "Metrics/RingBuffer.h"
#include "SystemMetrics.h"

namespace tarnwick {

// Owns the counters between samples. Not thread-safe: one thread takes all
// samples.
class MetricsSampleTaker {
public:
    explicit MetricsSampleTaker(SystemMetricsReader& reader) : reader_(reader) {}

    // Reads the baseline counters that the first sample's CPU share is
    // measured from.
    void begin();
    MetricsSnapshot take(MetricsSnapshot::Date now);

private:
    SystemMetricsReader& reader_;
    std::optional<CPUTicks> previousTicks_;
    std::optional<double> lastCpu_;  // carried over when a reading yields none
};

struct MetricsHistory {
    static constexpr std::size_t kLength = 28;

    MetricsSnapshot latest = MetricsSnapshot::empty();
    RingBuffer<double> cpu{kLength}, gpu{kLength}, memory{kLength};

    // Makes `snapshot` the latest and extends the histories.
    void record(const MetricsSnapshot& snapshot);
};

}  // namespace tarnwick
