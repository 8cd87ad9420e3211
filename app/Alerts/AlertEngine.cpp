#include "Alerts/AlertEngine.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

namespace tarnwick {

namespace {

constexpr const char* kStuckPrefix = "agentStuck:";
constexpr double kHour = 3600;
constexpr double kLedgerLifetime = 691'200;  // 8 days

double seconds(AlertDate d) {
    // In double: dates far apart would overflow the clock's integer ticks.
    return std::chrono::duration<double>(d.time_since_epoch()).count();
}
double since(AlertDate from, AlertDate to) {
    return seconds(to) - seconds(from);
}

// a × b, held at the largest value instead of wrapping.
std::int64_t saturatingTimes(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return INT64_MAX;
    return out;
}

std::string_view thermalWord(ThermalLevel level) {
    switch (level) {
        case ThermalLevel::nominal:
            return "Normal";
        case ThermalLevel::fair:
            return "Warm";
        case ThermalLevel::serious:
            return "Hot";
        case ThermalLevel::critical:
            return "Very hot";
    }
    return "Normal";
}

std::string_view pressureWordLower(MemoryPressure pressure) {
    switch (pressure) {
        case MemoryPressure::normal:
            return "normal";
        case MemoryPressure::warning:
            return "elevated";
        case MemoryPressure::critical:
            return "high";
    }
    return "normal";
}

// The whole percent of a usage window, rounded down and held within the
// integer range.
std::int64_t wholePercent(double usedPercent) {
    const double floored = std::floor(usedPercent);
    if (floored >= 9.2e18) return INT64_MAX;
    if (floored <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(floored);
}

}  // namespace

struct AlertEngine::Rule {
    AlertKind kind;
    std::string key;
    std::optional<bool> condition, clear;
    double sustain;
    std::function<RaisedAlert()> make;  // severity, title and body
};

std::string AlertEngine::percent(double fraction) {
    const double p = std::round(fraction * 100);
    if (!std::isfinite(p) || std::fabs(p) >= 9.2e18) return "0%";
    return std::to_string(static_cast<std::int64_t>(p)) + "%";
}

void AlertEngine::check(const Rule& rule, const AlertPreferences& preferences, AlertDate now, double cooldown,
                        std::vector<RaisedAlert>& out) {
    if (!preferences.enabled.contains(rule.kind)) {
        tracks_.erase(rule.key);
        return;
    }
    if (!rule.condition || !rule.clear) return;
    Track track = tracks_.contains(rule.key) ? tracks_.at(rule.key) : Track{};
    if (*rule.condition) {
        if (!track.since) track.since = now;
        const bool fires = track.armed && since(*track.since, now) >= rule.sustain &&
                           (!track.lastFired || since(*track.lastFired, now) >= cooldown) &&
                           recent_.size() < kHourlyCap;
        if (fires) {
            RaisedAlert alert = rule.make();
            alert.kind = rule.kind;
            alert.key = rule.key;
            alert.date = now;
            out.push_back(std::move(alert));
            recent_.push_back(now);
            track.armed = false;
            track.lastFired = now;
        }
    } else {
        track.since.reset();
        if (*rule.clear) track.armed = true;
    }
    tracks_[rule.key] = track;
}

std::vector<RaisedAlert> AlertEngine::evaluate(const AlertInput& input, const AlertPreferences& preferences) {
    const AlertInput& in = input;
    const AlertPreferences& prefs = preferences;
    const AlertDate now = in.date;
    // Settings from the user's defaults may be anything: out-of-range values
    // are clamped and products held at the largest value.
    const double cooldown = static_cast<double>(saturatingTimes(std::max<std::int64_t>(prefs.cooldownMinutes, 1), 60));
    const double t = std::isfinite(prefs.cpuThreshold) ? std::clamp(prefs.cpuThreshold, 0.1, 1.0) : 0.9;
    const double cpuSustain = static_cast<double>(saturatingTimes(std::max<std::int64_t>(prefs.cpuMinutes, 1), 60));
    const std::int64_t D = saturatingTimes(std::max<std::int64_t>(prefs.diskFreeGB, 1), 1'000'000'000);
    const std::int64_t p = std::clamp<std::int64_t>(prefs.batteryPercent, 1, 99);
    const std::int64_t U = prefs.usageThresholdInUse();

    std::erase_if(recent_, [&](AlertDate d) { return since(d, now) >= kHour; });
    std::vector<RaisedAlert> out;
    const auto warning = [](std::string title, std::string body, AlertSeverity s = AlertSeverity::warning) {
        return RaisedAlert{AlertKind::cpu, {}, s, std::move(title), std::move(body), {}};
    };

    // CPU.
    {
        std::optional<bool> cond, clear;
        if (in.cpu) {
            cond = *in.cpu >= t;
            clear = *in.cpu < t - 0.1;
        }
        check({AlertKind::cpu, "cpu", cond, clear, cpuSustain,
               [&] {
                   const std::string minutes =
                       prefs.cpuMinutes == 1 ? std::string("1 minute") : std::to_string(prefs.cpuMinutes) + " minutes";
                   return warning("CPU above " + percent(t) + " for " + minutes,
                                  "Now at " + percent(*in.cpu) + ". Something on your Mac is working hard.");
               }},
              prefs, now, cooldown, out);
    }
    // Heat.
    {
        std::optional<bool> cond;
        if (in.thermal)
            cond =
                *in.thermal >= (prefs.thermalTrigger == AlertPreferences::ThermalTrigger::hot ? ThermalLevel::serious
                                                                                              : ThermalLevel::critical);
        check({AlertKind::thermal, "thermal", cond, cond ? std::optional<bool>(!*cond) : std::nullopt, 60,
               [&] {
                   const bool critical = *in.thermal == ThermalLevel::critical;
                   return warning(critical ? "Your Mac is very hot" : "Your Mac is running hot",
                                  "macOS reports the thermal state as " + std::string(thermalWord(*in.thermal)) +
                                      ". It may slow down to cool off.",
                                  critical ? AlertSeverity::critical : AlertSeverity::warning);
               }},
              prefs, now, cooldown, out);
    }
    // Memory pressure.
    {
        std::optional<bool> cond;
        if (in.memoryPressure)
            cond = *in.memoryPressure >= (prefs.memoryTrigger == AlertPreferences::MemoryTrigger::elevated
                                              ? MemoryPressure::warning
                                              : MemoryPressure::critical);
        check({AlertKind::memory, "memory", cond, cond ? std::optional<bool>(!*cond) : std::nullopt, 60,
               [&] {
                   const bool critical = *in.memoryPressure == MemoryPressure::critical;
                   return warning("Memory pressure is " + std::string(pressureWordLower(*in.memoryPressure)),
                                  "Apps may slow down or be asked to quit.",
                                  critical ? AlertSeverity::critical : AlertSeverity::warning);
               }},
              prefs, now, cooldown, out);
    }
    // Free disk space.
    {
        std::optional<bool> cond, clear;
        if (in.diskFreeBytes) {
            cond = *in.diskFreeBytes < D;
            clear = *in.diskFreeBytes >= (D > INT64_MAX - 1'000'000'000 ? INT64_MAX : D + 1'000'000'000);
        }
        check({AlertKind::disk, "disk", cond, clear, 0,
               [&] {
                   return warning(
                       "Free disk space is low",
                       fixedDecimals(static_cast<double>(*in.diskFreeBytes) / 1e9, 1) + " GB free on the startup disk.",
                       *in.diskFreeBytes < D / 4 ? AlertSeverity::critical : AlertSeverity::warning);
               }},
              prefs, now, cooldown, out);
    }
    // Battery.
    {
        std::optional<bool> lowCond, lowClear, onCond;
        if (in.battery) {
            const auto& b = *in.battery;
            const bool discharging = b.source == BatteryStatus::PowerSource::battery && !b.isCharging;
            lowCond = discharging && b.percent() <= p;
            lowClear = b.isCharging || b.source == BatteryStatus::PowerSource::ac || b.percent() > p + 5;
            onCond = discharging;
        }
        check({AlertKind::lowBattery, "lowBattery", lowCond, lowClear, 0,
               [&] {
                   const int percentNow = in.battery->percent();
                   return warning("Battery at " + std::to_string(percentNow) + "%",
                                  "Your Mac is running on battery. Plug it in.",
                                  percentNow <= 10 ? AlertSeverity::critical : AlertSeverity::warning);
               }},
              prefs, now, cooldown, out);
        check({AlertKind::onBattery, "onBattery", onCond, onCond ? std::optional<bool>(!*onCond) : std::nullopt, 10,
               [&] {
                   return warning(
                       "Your Mac is on battery",
                       "The charger was disconnected. Battery at " + std::to_string(in.battery->percent()) + "%.",
                       AlertSeverity::info);
               }},
              prefs, now, cooldown, out);
    }
    // Stuck agents.
    if (in.stuckAgents) {
        const bool enabled = prefs.enabled.contains(AlertKind::agentStuck);
        std::set<std::string> listed;
        for (const auto& agent : *in.stuckAgents) {
            listed.insert(agent.id);
            check({AlertKind::agentStuck, kStuckPrefix + agent.id, true, false, 0,
                   [&] {
                       return warning(agent.tool + " seems stuck",
                                      agent.project + ": nothing new for 5 minutes. It may be waiting on something.");
                   }},
                  prefs, now, cooldown, out);
        }
        std::vector<std::string> others;
        for (const auto& [key, track] : tracks_)
            if (key.starts_with(kStuckPrefix) && !listed.contains(key.substr(std::string_view(kStuckPrefix).size())))
                others.push_back(key);
        for (const auto& key : others) {
            check({AlertKind::agentStuck, key, false, true, 0, {}}, prefs, now, cooldown, out);
            // A session that left for good would keep its track for ever; an
            // idle track whose cool-down has passed acts as no track at all.
            if (enabled) {
                const Track& track = tracks_.at(key);
                if (!track.since && track.armed && (!track.lastFired || since(*track.lastFired, now) >= cooldown))
                    tracks_.erase(key);
            }
        }
    }
    // Usage limits.
    if (in.usage && prefs.enabled.contains(AlertKind::usageLimit)) {
        for (const auto& w : *in.usage) {
            // A figure that is not a number says nothing about the limit.
            if (!std::isfinite(w.usedPercent)) continue;
            if (!(w.usedPercent >= static_cast<double>(U)) || usageAlerted.contains(w.windowKey)) continue;
            if (recent_.size() >= kHourlyCap) break;
            const bool reached = w.usedPercent >= 100;
            std::string title = w.tool + " at " + (w.isEstimate ? "about " : "") +
                                std::to_string(wholePercent(w.usedPercent)) + "% of its " + w.limitName;
            std::vector<std::string> parts;
            if (reached) parts.emplace_back("Limit reached.");
            if (w.resetSentence) parts.push_back(*w.resetSentence);
            if (w.isEstimate) parts.emplace_back("Estimated from this Mac\xE2\x80\x99s transcripts.");
            std::string body;
            for (const auto& part : parts) body += (body.empty() ? "" : " ") + part;
            if (parts.empty()) body = "Usage reached " + std::to_string(U) + "%.";
            out.push_back({AlertKind::usageLimit, "usageLimit:" + w.windowKey,
                           reached ? AlertSeverity::critical : AlertSeverity::warning, std::move(title),
                           std::move(body), now});
            recent_.push_back(now);
            usageAlerted[w.windowKey] = now;
        }
    }
    std::erase_if(usageAlerted, [&](const auto& entry) { return since(entry.second, now) >= kLedgerLifetime; });
    return out;
}

}  // namespace tarnwick
