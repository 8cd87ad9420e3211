#pragma once
// The signal strengths (RSSI, dBm; nearer 0 is closer) at which the phone
// counts as gone and as back, their presets, and the calibration that derives
// them from readings taken where the user wants the Mac to count the phone as
// gone. Values and pure functions; any thread.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "CompanionJson.h"

namespace tarnwick {

struct WalkAwayThresholds {
    std::int64_t away = -72;  // near -> away below this
    std::int64_t near = -67;  // away -> near at or above this

    // Keeps the gap that gives the hysteresis: near is at least away + 1.
    WalkAwayThresholds(std::int64_t away, std::int64_t near) : away(away), near(near > away ? near : away + 1) {}

    static WalkAwayThresholds nearby() { return {-64, -59}; }
    static WalkAwayThresholds medium() { return {-72, -67}; }
    static WalkAwayThresholds far() { return {-82, -77}; }

    bool operator==(const WalkAwayThresholds&) const = default;
};

namespace WalkAwayCalibration {

inline constexpr std::size_t minimumSamples = 4;
inline constexpr std::int64_t strongestSpot = -60;
inline constexpr std::int64_t margin = 3;

// The lock spot is so close that walking away would hardly change the signal.
struct TooClose {
    std::int64_t rssi;  // the median that was too strong
    bool operator==(const TooClose&) const = default;
};
struct NotEnoughSamples {
    bool operator==(const NotEnoughSamples&) const = default;
};

using Result = std::variant<WalkAwayThresholds, TooClose, NotEnoughSamples>;

// The middle reading; of two middle readings their mean rounded toward minus
// infinity. Absent for no readings.
std::optional<std::int64_t> median(std::vector<std::int64_t> readings);

// Thresholds from readings at the lock spot: away 3 dB above the median
// (never taken below -98), near 5 dB above that.
Result thresholds(const std::vector<std::int64_t>& lockSpots);

}  // namespace WalkAwayCalibration

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::WalkAwayThresholds> {
    static Json encode(const WalkAwayThresholds& v) {
        Json j = Json::object();
        put(j, "away", v.away);
        put(j, "near", v.near);
        return j;
    }
    static WalkAwayThresholds decode(const Json& j) {
        return {field<std::int64_t>(j, "away"), field<std::int64_t>(j, "near")};
    }
};
