#include "Settings/Panes/AlertsPanePresenter.h"

#include <algorithm>
#include <array>

#include "Alerts/AlertEngine.h"

namespace tarnwick::AlertsPanePresenter {
namespace {

using Trigger = AlertPreferences::ThermalTrigger;
using Memory = AlertPreferences::MemoryTrigger;

constexpr std::array<double, 4> kCpuThresholds{0.7, 0.8, 0.9, 0.95};
constexpr std::array<std::int64_t, 6> kCpuMinutes{1, 2, 5, 10, 15, 30};
constexpr std::array<std::int64_t, 5> kDiskGB{5, 10, 20, 50, 100};
constexpr std::array<std::int64_t, 5> kBatteryPercent{10, 15, 20, 30, 50};
constexpr std::array<std::int64_t, 5> kUsagePercent{75, 80, 90, 95, 100};
constexpr std::array<std::int64_t, 4> kCooldownMinutes{15, 30, 60, 120};

template <typename T, std::size_t N>
std::optional<std::size_t> indexOf(const std::array<T, N>& options, T value) {
    const auto it = std::find(options.begin(), options.end(), value);
    if (it == options.end()) return std::nullopt;
    return static_cast<std::size_t>(it - options.begin());
}

template <std::size_t N, typename Label>
std::vector<std::string> labels(const std::array<std::int64_t, N>& options, Label label) {
    std::vector<std::string> out;
    for (auto v : options) out.push_back(label(v));
    return out;
}

std::string number(std::int64_t n) {
    return std::to_string(n);
}

Picker picker(const AlertPreferences& p, Field field) {
    switch (field) {
        case Field::cpuThreshold: {
            std::vector<std::string> texts;
            for (double v : kCpuThresholds) texts.push_back(AlertEngine::percent(v));
            return {field, "Above", texts, indexOf(kCpuThresholds, p.cpuThreshold)};
        }
        case Field::cpuMinutes:
            return {field, "For", labels(kCpuMinutes, minutes), indexOf(kCpuMinutes, p.cpuMinutes)};
        case Field::thermalTrigger:
            return {field, "When it is", {"Hot", "Very hot"}, p.thermalTrigger == Trigger::hot ? 0u : 1u};
        case Field::memoryTrigger:
            return {field, "When it is", {"Elevated", "High"}, p.memoryTrigger == Memory::elevated ? 0u : 1u};
        case Field::diskFreeGB:
            return {field, "Below", labels(kDiskGB, [](auto v) { return number(v) + " GB"; }),
                    indexOf(kDiskGB, p.diskFreeGB)};
        case Field::batteryPercent:
            return {field, "At", labels(kBatteryPercent, [](auto v) { return number(v) + "%"; }),
                    indexOf(kBatteryPercent, p.batteryPercent)};
        case Field::usageThresholdPercent:
            return {field, "At", labels(kUsagePercent, [](auto v) { return number(v) + "%"; }),
                    indexOf(kUsagePercent, p.usageThresholdInUse())};
        case Field::cooldownMinutes:
            return {field, "At most one alert of a kind every", labels(kCooldownMinutes, minutes),
                    indexOf(kCooldownMinutes, p.cooldownMinutes)};
    }
    return {field, "", {}, std::nullopt};
}

AlertRow row(const AlertPreferences& p, AlertKind kind) {
    AlertRow r{kind, "", std::nullopt, "", p.enabled.contains(kind), {}};
    std::vector<Field> fields;
    switch (kind) {
        case AlertKind::cpu:
            r.title = "CPU stays high";
            r.secondary = "Above " + AlertEngine::percent(p.cpuThreshold) + " for " + minutes(p.cpuMinutes) + ".";
            r.symbol = "cpu";
            fields = {Field::cpuThreshold, Field::cpuMinutes};
            break;
        case AlertKind::thermal:
            r.title = "The Mac runs hot";
            r.secondary = std::string("macOS reports its thermal state as ") +
                          (p.thermalTrigger == Trigger::veryHot ? "Very hot" : "Hot or Very hot") + ".";
            r.symbol = "thermometer.medium";
            fields = {Field::thermalTrigger};
            break;
        case AlertKind::memory:
            r.title = "Memory pressure is high";
            r.symbol = "memorychip";
            fields = {Field::memoryTrigger};
            break;
        case AlertKind::disk:
            r.title = "Free disk space is low";
            r.secondary = "Below " + number(p.diskFreeGB) + " GB on the startup disk.";
            r.symbol = "internaldrive";
            fields = {Field::diskFreeGB};
            break;
        case AlertKind::lowBattery:
            r.title = "Battery is low";
            r.secondary = "At " + number(p.batteryPercent) + "% or less, on battery.";
            r.symbol = "battery.25percent";
            fields = {Field::batteryPercent};
            break;
        case AlertKind::onBattery:
            r.title = "The Mac is unplugged";
            r.secondary = "It switches from the charger to battery.";
            r.symbol = "powerplug";
            break;
        case AlertKind::agentStuck:
            r.title = "An agent seems stuck";
            r.secondary = "Running, but nothing new for 5 minutes.";
            r.symbol = "hourglass";
            break;
        case AlertKind::usageLimit:
            r.title = "Usage nears a limit";
            r.secondary = "Claude Code or Codex reaches " + number(p.usageThresholdInUse()) +
                          "% of a 5-hour or weekly limit. Once per window.";
            r.symbol = "gauge.with.dots.needle.67percent";
            fields = {Field::usageThresholdPercent};
            break;
    }
    if (r.on)
        for (Field f : fields) r.pickers.push_back(picker(p, f));
    return r;
}

}  // namespace

std::string minutes(std::int64_t n) {
    return n == 1 ? "1 minute" : number(n) + " minutes";
}

View present(const AlertPreferences& preferences, bool macNotificationsDenied) {
    View v;
    for (AlertKind kind : kAllAlertKinds) v.rows.push_back(row(preferences, kind));
    v.sendToPhone = preferences.sendToPhone;
    v.showOnMac = preferences.showOnMac;
    v.showOnMacSubtitle = macNotificationsDenied ? kNotificationsOff : kOnlyWhileUnlocked;
    v.cooldown = picker(preferences, Field::cooldownMinutes);
    return v;
}

AlertPreferences choose(AlertPreferences p, Field field, std::size_t option) {
    auto pick = [option](const auto& options, auto& target) {
        if (option < options.size()) target = options[option];
    };
    switch (field) {
        case Field::cpuThreshold:
            pick(kCpuThresholds, p.cpuThreshold);
            break;
        case Field::cpuMinutes:
            pick(kCpuMinutes, p.cpuMinutes);
            break;
        case Field::thermalTrigger:
            pick(std::array{Trigger::hot, Trigger::veryHot}, p.thermalTrigger);
            break;
        case Field::memoryTrigger:
            pick(std::array{Memory::elevated, Memory::high}, p.memoryTrigger);
            break;
        case Field::diskFreeGB:
            pick(kDiskGB, p.diskFreeGB);
            break;
        case Field::batteryPercent:
            pick(kBatteryPercent, p.batteryPercent);
            break;
        case Field::usageThresholdPercent:
            pick(kUsagePercent, p.usageThresholdPercent);
            break;
        case Field::cooldownMinutes:
            pick(kCooldownMinutes, p.cooldownMinutes);
            break;
    }
    return p;
}

AlertPreferences setEnabled(AlertPreferences p, AlertKind kind, bool on) {
    if (on)
        p.enabled.insert(kind);
    else
        p.enabled.erase(kind);
    return p;
}

}  // namespace tarnwick::AlertsPanePresenter
