#include "SystemMetrics.h"

#include <algorithm>

namespace tarnwick {

std::optional<double> CPUTicks::usage(const CPUTicks& previous) const {
    if (user < previous.user || system < previous.system || idle < previous.idle || nice < previous.nice)
        return std::nullopt;
    // Differences first: sums of counters near the top of the range would wrap.
    const std::uint64_t busy = (user - previous.user) + (system - previous.system) + (nice - previous.nice);
    const std::uint64_t total = busy + (idle - previous.idle);
    if (total == 0) return std::nullopt;
    return std::clamp(static_cast<double>(busy) / static_cast<double>(total), 0.0, 1.0);
}

}  // namespace tarnwick
