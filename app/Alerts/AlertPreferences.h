#pragma once
// The alert vocabulary (the eight kinds, the three severities) and the user's
// alert preferences with their JSON form. The value stores what it was given;
// the readers clamp (the engine; the usage threshold through
// usageThresholdInUse, which every view of it shows).

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarnwick {

enum class AlertKind { cpu, thermal, memory, disk, lowBattery, onBattery, agentStuck, usageLimit };
enum class AlertSeverity { info, warning, critical };

inline constexpr std::array<AlertKind, 8> kAllAlertKinds{
    AlertKind::cpu,        AlertKind::thermal,   AlertKind::memory,     AlertKind::disk,
    AlertKind::lowBattery, AlertKind::onBattery, AlertKind::agentStuck, AlertKind::usageLimit};

// The raw names: the phone alert's category and the notification thread's suffix.
std::string_view rawName(AlertKind kind);
std::optional<AlertKind> alertKind(std::string_view rawName);
std::string_view rawName(AlertSeverity severity);

struct AlertPreferences {
    enum class ThermalTrigger { hot, veryHot };
    enum class MemoryTrigger { elevated, high };

    std::set<AlertKind> enabled{AlertKind::cpu,  AlertKind::thermal,    AlertKind::memory,
                                AlertKind::disk, AlertKind::agentStuck, AlertKind::usageLimit};
    double cpuThreshold = 0.9;
    std::int64_t cpuMinutes = 5;
    ThermalTrigger thermalTrigger = ThermalTrigger::hot;
    MemoryTrigger memoryTrigger = MemoryTrigger::high;
    std::int64_t diskFreeGB = 10;
    std::int64_t batteryPercent = 20;
    std::int64_t usageThresholdPercent = 90;
    std::int64_t cooldownMinutes = 30;
    bool showOnMac = true;
    bool sendToPhone = true;

    bool operator==(const AlertPreferences&) const = default;

    // `enabled` as kind names in ascending order, the triggers as raw texts.
    nlohmann::json toJson() const;
    // Each field by itself: a missing or bad one takes its default. None when
    // `json` is not an object (the caller then uses the defaults as a whole).
    static std::optional<AlertPreferences> fromJson(const nlohmann::json& json);
    // The usage threshold the engine alerts at: the stored one, held within
    // 50...100 (a stored value may be anything).
    std::int64_t usageThresholdInUse() const;
    // The threshold the panel and the phone show: the one in use, and only
    // while usage alerts are on and go somewhere.
    std::optional<std::int64_t> shownUsageThreshold() const;
};

}  // namespace tarnwick
