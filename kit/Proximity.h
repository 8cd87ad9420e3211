#pragma once
// The walk-away probe the desktop sends over Bluetooth and the phone's report
// of the signal strength at which it hears the desktop.

#include <cstdint>
#include <optional>

#include "PayloadCoding.h"

namespace tarnwick {

struct ProximityProbe {
    std::uint64_t sequence = 0;
    bool operator==(const ProximityProbe&) const = default;
};

struct ProximityReport {
    std::uint64_t sequence = 0;
    std::optional<std::int64_t> rssi{};  // dBm; absent when the phone has none

    // A reading only within -127...-1; 0, positive and lower values are none.
    std::optional<std::int64_t> validRSSI() const {
        if (rssi && *rssi >= -127 && *rssi <= -1) return rssi;
        return std::nullopt;
    }

    bool operator==(const ProximityReport&) const = default;
};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::ProximityProbe> {
    static Json encode(const ProximityProbe& p) { return {{"sequence", p.sequence}}; }
    static ProximityProbe decode(const Json& j) { return {field<std::uint64_t>(j, "sequence")}; }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::ProximityReport> {
    static Json encode(const ProximityReport& r) {
        Json j = Json::object();
        put(j, "sequence", r.sequence);
        put(j, "rssi", r.rssi);
        return j;
    }
    static ProximityReport decode(const Json& j) {
        return {field<std::uint64_t>(j, "sequence"), optionalField<std::int64_t>(j, "rssi")};
    }
};
