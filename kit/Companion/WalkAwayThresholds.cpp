#include "WalkAwayThresholds.h"

#include <algorithm>

namespace tarnwick::WalkAwayCalibration {

std::optional<std::int64_t> median(std::vector<std::int64_t> readings) {
    if (readings.empty()) return std::nullopt;
    std::sort(readings.begin(), readings.end());
    const std::size_t mid = readings.size() / 2;
    if (readings.size() % 2 == 1) return readings[mid];
    const std::int64_t sum = readings[mid - 1] + readings[mid];
    // Integer division truncates toward zero; the mean is rounded down.
    return sum >= 0 ? sum / 2 : -((-sum + 1) / 2);
}

Result thresholds(const std::vector<std::int64_t>& lockSpots) {
    if (lockSpots.size() < minimumSamples) return NotEnoughSamples{};
    const std::int64_t m = *median(lockSpots);
    if (m > strongestSpot) return TooClose{m};
    const std::int64_t floorValue = std::max<std::int64_t>(m, -98);
    return WalkAwayThresholds(floorValue + margin, floorValue + 8);
}

}  // namespace tarnwick::WalkAwayCalibration
