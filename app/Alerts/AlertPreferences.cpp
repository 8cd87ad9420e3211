#include "Alerts/AlertPreferences.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarnwick {

namespace {

constexpr std::string_view kKindNames[] = {"cpu",        "thermal",   "memory",     "disk",
                                           "lowBattery", "onBattery", "agentStuck", "usageLimit"};

std::optional<std::int64_t> integer(const nlohmann::json& j) {
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number_float()) {
        // A whole number written with a point still counts, if it fits.
        const double d = j.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string_view rawName(AlertKind kind) {
    return kKindNames[static_cast<int>(kind)];
}

std::optional<AlertKind> alertKind(std::string_view name) {
    for (AlertKind k : kAllAlertKinds)
        if (rawName(k) == name) return k;
    return std::nullopt;
}

std::string_view rawName(AlertSeverity severity) {
    switch (severity) {
        case AlertSeverity::info:
            return "info";
        case AlertSeverity::warning:
            return "warning";
        case AlertSeverity::critical:
            return "critical";
    }
    return "info";
}

nlohmann::json AlertPreferences::toJson() const {
    std::vector<std::string> names;
    for (AlertKind k : enabled) names.emplace_back(rawName(k));
    std::sort(names.begin(), names.end());
    return {
        {"enabled", names},
        {"cpuThreshold", cpuThreshold},
        {"cpuMinutes", cpuMinutes},
        {"thermalTrigger", thermalTrigger == ThermalTrigger::hot ? "hot" : "veryHot"},
        {"memoryTrigger", memoryTrigger == MemoryTrigger::elevated ? "elevated" : "high"},
        {"diskFreeGB", diskFreeGB},
        {"batteryPercent", batteryPercent},
        {"usageThresholdPercent", usageThresholdPercent},
        {"cooldownMinutes", cooldownMinutes},
        {"showOnMac", showOnMac},
        {"sendToPhone", sendToPhone},
    };
}

std::optional<AlertPreferences> AlertPreferences::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    AlertPreferences p;
    if (auto* e = member(j, "enabled"); e && e->is_array()) {
        bool allStrings = std::all_of(e->begin(), e->end(), [](const auto& v) { return v.is_string(); });
        if (allStrings) {
            p.enabled.clear();
            for (const auto& v : *e)
                if (auto k = alertKind(v.get_ref<const std::string&>())) p.enabled.insert(*k);
        }
    }
    if (auto* v = member(j, "cpuThreshold"); v && v->is_number() && std::isfinite(v->get<double>()))
        p.cpuThreshold = v->get<double>();
    const auto readInteger = [&](const char* key, std::int64_t& field) {
        if (auto* v = member(j, key))
            if (auto i = integer(*v)) field = *i;
    };
    readInteger("cpuMinutes", p.cpuMinutes);
    if (auto* v = member(j, "thermalTrigger"); v && v->is_string()) {
        if (*v == "hot") p.thermalTrigger = ThermalTrigger::hot;
        if (*v == "veryHot") p.thermalTrigger = ThermalTrigger::veryHot;
    }
    if (auto* v = member(j, "memoryTrigger"); v && v->is_string()) {
        if (*v == "elevated") p.memoryTrigger = MemoryTrigger::elevated;
        if (*v == "high") p.memoryTrigger = MemoryTrigger::high;
    }
    readInteger("diskFreeGB", p.diskFreeGB);
    readInteger("batteryPercent", p.batteryPercent);
    // Preferences saved before usage alerts existed have no threshold: those
    // users get usage alerts switched on.
    std::optional<std::int64_t> usage;
    if (auto* v = member(j, "usageThresholdPercent")) usage = integer(*v);
    if (usage)
        p.usageThresholdPercent = *usage;
    else
        p.enabled.insert(AlertKind::usageLimit);
    readInteger("cooldownMinutes", p.cooldownMinutes);
    if (auto* v = member(j, "showOnMac"); v && v->is_boolean()) p.showOnMac = v->get<bool>();
    if (auto* v = member(j, "sendToPhone"); v && v->is_boolean()) p.sendToPhone = v->get<bool>();
    return p;
}

std::int64_t AlertPreferences::usageThresholdInUse() const {
    return std::clamp<std::int64_t>(usageThresholdPercent, 50, 100);
}

std::optional<std::int64_t> AlertPreferences::shownUsageThreshold() const {
    if (!enabled.contains(AlertKind::usageLimit) || !(showOnMac || sendToPhone)) return std::nullopt;
    return usageThresholdInUse();
}

}  // namespace tarnwick
