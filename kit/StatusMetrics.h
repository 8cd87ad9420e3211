#pragma once
// One sample of the machine's system metrics as the phone sees it in every
// status. Every member is optional: absent means "not measured".

#include <cstdint>
#include <optional>

#include "PayloadCoding.h"

namespace tarnwick {

struct StatusMetrics {
    // The system's thermal state, in rising severity.
    enum class Thermal { nominal, fair, serious, critical };

    std::optional<double> cpuUsage{};
    std::optional<double> memoryUsage{};
    std::optional<double> batteryLevel{};
    std::optional<bool> isCharging{};
    std::optional<double> gpuUsage{};
    std::optional<std::uint64_t> memoryUsedBytes{};
    std::optional<std::uint64_t> memoryTotalBytes{};
    std::optional<Thermal> thermal{};
    std::optional<double> temperatureC{};

    bool operator==(const StatusMetrics&) const = default;
};

inline constexpr cjson::RawTable<StatusMetrics::Thermal> kThermalTexts{{
    {StatusMetrics::Thermal::nominal, "nominal"},
    {StatusMetrics::Thermal::fair, "fair"},
    {StatusMetrics::Thermal::serious, "serious"},
    {StatusMetrics::Thermal::critical, "critical"},
}};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::StatusMetrics::Thermal>
    : tarnwick::RawTableCodec<tarnwick::StatusMetrics::Thermal, tarnwick::kThermalTexts> {};

template <>
struct tarnwick::cjson::Codec<tarnwick::StatusMetrics> {
    static Json encode(const StatusMetrics& m) {
        Json j = Json::object();
        put(j, "cpuUsage", m.cpuUsage);
        put(j, "memoryUsage", m.memoryUsage);
        put(j, "batteryLevel", m.batteryLevel);
        put(j, "isCharging", m.isCharging);
        put(j, "gpuUsage", m.gpuUsage);
        put(j, "memoryUsedBytes", m.memoryUsedBytes);
        put(j, "memoryTotalBytes", m.memoryTotalBytes);
        put(j, "thermal", m.thermal);
        put(j, "temperatureC", m.temperatureC);
        return j;
    }
    static StatusMetrics decode(const Json& j) {
        object(j);
        StatusMetrics m;
        m.cpuUsage = optionalField<double>(j, "cpuUsage");
        m.memoryUsage = optionalField<double>(j, "memoryUsage");
        m.batteryLevel = optionalField<double>(j, "batteryLevel");
        m.isCharging = optionalField<bool>(j, "isCharging");
        m.gpuUsage = optionalField<double>(j, "gpuUsage");
        m.memoryUsedBytes = optionalField<std::uint64_t>(j, "memoryUsedBytes");
        m.memoryTotalBytes = optionalField<std::uint64_t>(j, "memoryTotalBytes");
        m.thermal = optionalField<StatusMetrics::Thermal>(j, "thermal");
        m.temperatureC = optionalField<double>(j, "temperatureC");
        return m;
    }
};
