// The alert rules: sustain, re-arming, cool-down, the hourly cap, the texts,
// usage windows and their ledger, and the preferences' tolerant decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Alerts/AlertEngine.h"

namespace tarnwick {
namespace {

const AlertDate kStart = AlertDate{} + std::chrono::seconds(1'800'000'000);
AlertDate at(double seconds) {
    return kStart + std::chrono::duration_cast<AlertDate::duration>(std::chrono::duration<double>(seconds));
}

AlertPreferences only(std::initializer_list<AlertKind> kinds) {
    AlertPreferences p;
    p.enabled = kinds;
    return p;
}

BatteryStatus battery(int percent, bool charging = false,
                      BatteryStatus::PowerSource source = BatteryStatus::PowerSource::battery) {
    return {percent / 100.0, charging, source, std::nullopt};
}

// Runs one evaluation and answers the raised alerts' keys.
struct Driver {
    AlertEngine engine;
    AlertPreferences prefs;
    std::vector<RaisedAlert> last;

    std::vector<RaisedAlert> run(double t, const std::function<void(AlertInput&)>& fill) {
        AlertInput in;
        in.date = at(t);
        fill(in);
        last = engine.evaluate(in, prefs);
        return last;
    }
};

TEST(AlertEngine, CpuSustainReArmAndCooldown) {
    Driver d{{}, only({AlertKind::cpu}), {}};
    const auto cpu = [](double v) { return [v](AlertInput& in) { in.cpu = v; }; };
    EXPECT_TRUE(d.run(0, cpu(0.95)).empty());
    EXPECT_TRUE(d.run(299, cpu(0.95)).empty());
    auto raised = d.run(300, cpu(0.95));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], (RaisedAlert{AlertKind::cpu, "cpu", AlertSeverity::warning, "CPU above 90% for 5 minutes",
                                      "Now at 95%. Something on your Mac is working hard.", at(300)}));
    // 85 % restarts the run but does not re-arm; staying at or above 80 % never does.
    EXPECT_TRUE(d.run(315, cpu(0.85)).empty());
    EXPECT_TRUE(d.run(1000, cpu(0.95)).empty());
    EXPECT_FALSE(d.engine.tracks().at("cpu").armed);
    // Below 80 %: re-armed; the next alert needs 300 s more and the cool-down.
    EXPECT_TRUE(d.run(1100, cpu(0.5)).empty());
    EXPECT_TRUE(d.run(1200, cpu(0.95)).empty());
    EXPECT_TRUE(d.run(1500, cpu(0.95)).empty());  // sustained, but 1200 s since the last: cool-down runs
    EXPECT_EQ(d.run(2100, cpu(0.95)).size(), 1u);
}

TEST(AlertEngine, CpuThresholdAndMinutesAreClamped) {
    struct Case {
        double threshold;
        std::int64_t minutes;
        const char* title;
        double fireAt;
    };
    const Case cases[] = {
        {1.5, 5, "CPU above 100% for 5 minutes", 300},
        {0.05, 1, "CPU above 10% for 1 minute", 60},
        {0.9, 0, "CPU above 90% for 0 minutes", 60},  // the title shows the stored value
        {0.9, INT64_MAX, nullptr, 0},                 // saturates: never sustained long enough
    };
    for (const auto& c : cases) {
        Driver d{{}, only({AlertKind::cpu}), {}};
        d.prefs.cpuThreshold = c.threshold;
        d.prefs.cpuMinutes = c.minutes;
        d.run(0, [](AlertInput& in) { in.cpu = 1.0; });
        auto raised = d.run(c.title ? c.fireAt : 1e12, [](AlertInput& in) { in.cpu = 1.0; });
        if (!c.title) {
            EXPECT_TRUE(raised.empty());
            continue;
        }
        ASSERT_EQ(raised.size(), 1u) << c.title;
        EXPECT_EQ(raised[0].title, c.title);
    }
    // With 10 % the key never re-arms: the load cannot fall below 0.
    Driver d{{}, only({AlertKind::cpu}), {}};
    d.prefs.cpuThreshold = 0.1;
    d.prefs.cpuMinutes = 1;
    d.run(0, [](AlertInput& in) { in.cpu = 0.5; });
    ASSERT_EQ(d.run(60, [](AlertInput& in) { in.cpu = 0.5; }).size(), 1u);
    d.run(100, [](AlertInput& in) { in.cpu = 0.0; });
    EXPECT_FALSE(d.engine.tracks().at("cpu").armed);
}

TEST(AlertEngine, HeatAndMemoryPressure) {
    struct Case {
        AlertKind kind;
        int trigger;  // 0: hot / elevated, 1: veryHot / high
        int level;    // ThermalLevel or MemoryPressure
        const char* title;
        const char* body;
        AlertSeverity severity;
    };
    const Case cases[] = {
        {AlertKind::thermal, 0, 2, "Your Mac is running hot",
         "macOS reports the thermal state as Hot. It may slow down to cool off.", AlertSeverity::warning},
        {AlertKind::thermal, 0, 3, "Your Mac is very hot",
         "macOS reports the thermal state as Very hot. It may slow down to cool off.", AlertSeverity::critical},
        {AlertKind::thermal, 1, 2, nullptr, nullptr, AlertSeverity::info},
        {AlertKind::memory, 0, 1, "Memory pressure is elevated", "Apps may slow down or be asked to quit.",
         AlertSeverity::warning},
        {AlertKind::memory, 0, 2, "Memory pressure is high", "Apps may slow down or be asked to quit.",
         AlertSeverity::critical},
        {AlertKind::memory, 1, 1, nullptr, nullptr, AlertSeverity::info},
    };
    for (const auto& c : cases) {
        Driver d{{}, only({c.kind}), {}};
        d.prefs.thermalTrigger = AlertPreferences::ThermalTrigger(c.trigger);
        d.prefs.memoryTrigger = AlertPreferences::MemoryTrigger(c.trigger);
        const auto fill = [&](AlertInput& in) {
            in.thermal = ThermalLevel(c.level);
            in.memoryPressure = MemoryPressure(c.level);
        };
        EXPECT_TRUE(d.run(0, fill).empty());
        EXPECT_TRUE(d.run(59, fill).empty());
        auto raised = d.run(60, fill);
        if (!c.title) {
            EXPECT_TRUE(raised.empty());
            continue;
        }
        ASSERT_EQ(raised.size(), 1u) << c.title;
        EXPECT_EQ(raised[0].title, c.title);
        EXPECT_EQ(raised[0].body, c.body);
        EXPECT_EQ(raised[0].severity, c.severity);
    }
}

TEST(AlertEngine, DiskThresholdRearmAndSaturation) {
    Driver d{{}, only({AlertKind::disk}), {}};
    const auto disk = [](std::int64_t v) { return [v](AlertInput& in) { in.diskFreeBytes = v; }; };
    auto raised = d.run(0, disk(9'990'000'000));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].title, "Free disk space is low");
    EXPECT_EQ(raised[0].body, "10.0 GB free on the startup disk.");
    EXPECT_EQ(raised[0].severity, AlertSeverity::warning);
    d.run(10, disk(10'999'999'999));
    EXPECT_FALSE(d.engine.tracks().at("disk").armed);
    d.run(20, disk(11'000'000'000));
    EXPECT_TRUE(d.engine.tracks().at("disk").armed);
    raised = d.run(4000, disk(2'400'000'000));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].severity, AlertSeverity::critical);

    // A gigabyte count too large for bytes holds at the largest value: every
    // disk is then below it, and nothing wraps to a small threshold.
    Driver huge{{}, only({AlertKind::disk}), {}};
    huge.prefs.diskFreeGB = INT64_MAX;
    huge.prefs.cooldownMinutes = INT64_MAX;
    EXPECT_EQ(huge.run(0, disk(INT64_MAX - 1)).size(), 1u);
    huge.run(1, disk(INT64_MAX));                 // re-armed
    EXPECT_TRUE(huge.run(1e9, disk(1)).empty());  // a cool-down of INT64_MAX minutes holds
}

TEST(AlertEngine, BatteryKinds) {
    Driver d{{}, only({AlertKind::lowBattery}), {}};
    const auto on = [](BatteryStatus b) { return [b](AlertInput& in) { in.battery = b; }; };
    auto raised = d.run(0, on(battery(20)));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].title, "Battery at 20%");
    EXPECT_EQ(raised[0].body, "Your Mac is running on battery. Plug it in.");
    EXPECT_EQ(raised[0].severity, AlertSeverity::warning);
    d.run(10, on(battery(25)));
    EXPECT_FALSE(d.engine.tracks().at("lowBattery").armed);
    d.run(20, on(battery(26)));
    EXPECT_TRUE(d.engine.tracks().at("lowBattery").armed);
    EXPECT_TRUE(d.run(30, on(battery(15, true))).empty());  // charging never satisfies the condition

    Driver first{{}, only({AlertKind::lowBattery}), {}};
    EXPECT_EQ(first.run(0, on(battery(10)))[0].severity, AlertSeverity::critical);
    first.run(10, on(battery(10, false, BatteryStatus::PowerSource::ac)));
    EXPECT_TRUE(first.engine.tracks().at("lowBattery").armed);  // plugged in: re-armed at once

    Driver onBattery{{}, only({AlertKind::onBattery}), {}};
    EXPECT_TRUE(onBattery.run(0, on(battery(57))).empty());
    EXPECT_TRUE(onBattery.run(9, on(battery(57))).empty());
    raised = onBattery.run(10, on(battery(57)));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], (RaisedAlert{AlertKind::onBattery, "onBattery", AlertSeverity::info, "Your Mac is on battery",
                                      "The charger was disconnected. Battery at 57%.", at(10)}));
    // An absent reading leaves both tracks as they were.
    const auto before = onBattery.engine.tracks();
    onBattery.run(20, [](AlertInput&) {});
    EXPECT_EQ(onBattery.engine.tracks(), before);
    onBattery.run(30, on(battery(57, true, BatteryStatus::PowerSource::ac)));
    EXPECT_TRUE(onBattery.engine.tracks().at("onBattery").armed);
}

TEST(AlertEngine, StuckAgentsAlertOncePerEpisodeAndLeaveNoTracksBehind) {
    Driver d{{}, only({AlertKind::agentStuck}), {}};
    const AlertInput::StuckAgent agent{"claudeCode:s1", "Claude Code", "a&b<c>"};
    const auto stuck = [&](bool listed) {
        return [&, listed](AlertInput& in) {
            in.stuckAgents = listed ? std::vector{agent} : std::vector<AlertInput::StuckAgent>{};
        };
    };
    auto raised = d.run(0, stuck(true));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].key, "agentStuck:claudeCode:s1");
    EXPECT_EQ(raised[0].title, "Claude Code seems stuck");
    // The body carries the folder name as it is; the notifier escapes it.
    EXPECT_EQ(raised[0].body, "a&b<c>: nothing new for 5 minutes. It may be waiting on something.");
    EXPECT_TRUE(d.run(15, stuck(true)).empty());
    d.run(30, stuck(false));  // left the list: re-armed, kept while the cool-down runs
    EXPECT_TRUE(d.engine.tracks().at("agentStuck:claudeCode:s1").armed);
    EXPECT_TRUE(d.run(60, stuck(true)).empty());  // stuck again within the cool-down
    d.run(100, stuck(false));
    EXPECT_EQ(d.run(1800, stuck(true)).size(), 1u);

    // Without agent information the tracks stay, even with the kind disabled.
    d.prefs.enabled = {};
    d.run(1900, [](AlertInput&) {});
    EXPECT_EQ(d.engine.tracks().size(), 1u);
    d.run(1910, stuck(false));
    EXPECT_TRUE(d.engine.tracks().empty());

    // Sessions that never come back: idle tracks go once their cool-down has passed.
    Driver many{{}, only({AlertKind::agentStuck}), {}};
    for (int i = 0; i < 100; ++i) {
        many.run(i * 2000.0, [i](AlertInput& in) {
            in.stuckAgents = std::vector{AlertInput::StuckAgent{"codex:" + std::to_string(i), "Codex", "p"}};
        });
    }
    EXPECT_LE(many.engine.tracks().size(), 2u);
}

TEST(AlertEngine, HourlyCapHoldsTheSeventhKeyArmed) {
    Driver d{{}, {}, {}};
    d.prefs.enabled = {kAllAlertKinds.begin(), kAllAlertKinds.end()};
    const auto all = [](AlertInput& in) {
        in.diskFreeBytes = 1;
        in.battery = battery(5);
        in.stuckAgents =
            std::vector{AlertInput::StuckAgent{"a", "Codex", "p"}, AlertInput::StuckAgent{"b", "Codex", "q"},
                        AlertInput::StuckAgent{"c", "Codex", "r"}, AlertInput::StuckAgent{"d", "Codex", "s"},
                        AlertInput::StuckAgent{"e", "Codex", "t"}};
    };
    auto raised = d.run(0, all);
    std::vector<std::string> keys;
    for (const auto& r : raised) keys.push_back(r.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"disk", "lowBattery", "agentStuck:a", "agentStuck:b", "agentStuck:c",
                                              "agentStuck:d"}));
    EXPECT_TRUE(d.engine.tracks().at("agentStuck:e").armed);
    EXPECT_TRUE(d.run(3599, all).empty());
    raised = d.run(3600, all);
    ASSERT_EQ(raised.size(), 2u);  // on battery for an hour by now
    EXPECT_EQ(raised[0].key, "onBattery");
    EXPECT_EQ(raised[1].key, "agentStuck:e");
}

TEST(AlertEngine, UsageWindows) {
    struct Case {
        double used;
        bool estimate;
        std::optional<std::string> reset;
        const char* title;
        const char* body;
        AlertSeverity severity;
    };
    const Case cases[] = {
        {89.9, false, std::nullopt, nullptr, nullptr, AlertSeverity::info},
        {90.0, false, std::nullopt, "Claude Code at 90% of its 5-hour limit", "Usage reached 90%.",
         AlertSeverity::warning},
        {99.99, false, "Resets at 14:00.", "Claude Code at 99% of its 5-hour limit", "Resets at 14:00.",
         AlertSeverity::warning},
        {100, true, "Resets at 14:00.", "Claude Code at about 100% of its 5-hour limit",
         "Limit reached. Resets at 14:00. Estimated from this Mac\xE2\x80\x99s transcripts.", AlertSeverity::critical},
        {92, true, std::nullopt, "Claude Code at about 92% of its 5-hour limit",
         "Estimated from this Mac\xE2\x80\x99s transcripts.", AlertSeverity::warning},
        {std::numeric_limits<double>::quiet_NaN(), false, std::nullopt, nullptr, nullptr, AlertSeverity::info},
        {std::numeric_limits<double>::infinity(), false, std::nullopt, nullptr, nullptr, AlertSeverity::info},
        {1e300, false, std::nullopt, "Claude Code at 9223372036854775807% of its 5-hour limit", "Limit reached.",
         AlertSeverity::critical},
    };
    for (const auto& c : cases) {
        Driver d{{}, only({AlertKind::usageLimit}), {}};
        auto raised = d.run(0, [&](AlertInput& in) {
            in.usage =
                std::vector{AlertInput::UsageWindow{"Claude Code", "5-hour limit", c.used, "k", c.reset, c.estimate}};
        });
        if (!c.title) {
            EXPECT_TRUE(raised.empty()) << c.used;
            continue;
        }
        ASSERT_EQ(raised.size(), 1u) << c.used;
        EXPECT_EQ(raised[0].key, "usageLimit:k");
        EXPECT_EQ(raised[0].title, c.title);
        EXPECT_EQ(raised[0].body, c.body);
        EXPECT_EQ(raised[0].severity, c.severity);
    }
}

TEST(AlertEngine, UsageLedgerAndThreshold) {
    Driver d{{}, only({AlertKind::usageLimit}), {}};
    d.prefs.usageThresholdPercent = 40;  // counts as 50
    const auto window = [](double used) {
        return [used](AlertInput& in) {
            in.usage = std::vector{AlertInput::UsageWindow{"Codex", "weekly limit", used, "w", std::nullopt, false}};
        };
    };
    EXPECT_TRUE(d.run(0, window(49)).empty());
    auto raised = d.run(10, window(50));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].body, "Usage reached 50%.");
    EXPECT_EQ(d.engine.usageAlerted.at("w"), at(10));
    EXPECT_TRUE(d.run(691'209, window(99)).empty());  // within 8 days: once only
    EXPECT_TRUE(d.run(691'210, window(99)).empty());  // pruned last, at this evaluation
    EXPECT_FALSE(d.engine.usageAlerted.contains("w"));
    EXPECT_EQ(d.run(691'220, window(99)).size(), 1u);

    // Turning the kind off touches no ledger entry; pruning happens anyway.
    d.prefs.enabled = {};
    d.run(691'230, window(99));
    EXPECT_TRUE(d.engine.usageAlerted.contains("w"));
    d.run(2'000'000, [](AlertInput&) {});
    EXPECT_TRUE(d.engine.usageAlerted.empty());
}

TEST(AlertEngine, DisablingAKindRemovesItsTrack) {
    Driver d{{}, only({AlertKind::cpu, AlertKind::disk}), {}};
    d.run(0, [](AlertInput& in) {
        in.cpu = 0.95;
        in.diskFreeBytes = 1;
    });
    EXPECT_EQ(d.engine.tracks().size(), 2u);
    d.prefs.enabled = {AlertKind::disk};
    EXPECT_TRUE(d.run(10, [](AlertInput& in) { in.cpu = 0.95; }).empty());
    EXPECT_FALSE(d.engine.tracks().contains("cpu"));
    EXPECT_TRUE(d.engine.tracks().contains("disk"));
}

TEST(AlertEngine, Percent) {
    EXPECT_EQ(AlertEngine::percent(0.9), "90%");
    EXPECT_EQ(AlertEngine::percent(0.856), "86%");
    EXPECT_EQ(AlertEngine::percent(0.005), "1%");
}

TEST(AlertPreferences, TolerantDecoding) {
    using J = nlohmann::json;
    AlertPreferences defaults;
    const auto decode = [](const J& j) { return AlertPreferences::fromJson(j); };

    EXPECT_EQ(decode(J::object()), defaults);
    EXPECT_EQ(decode(J::array()), std::nullopt);
    EXPECT_EQ(decode(J("text")), std::nullopt);

    auto p = decode(J{{"enabled", {"cpu", "fan"}}, {"usageThresholdPercent", 80}});
    AlertPreferences expected;
    expected.enabled = {AlertKind::cpu};
    expected.usageThresholdPercent = 80;
    EXPECT_EQ(p, expected);

    p = decode(J{{"enabled", {"cpu", "cpu"}}});
    EXPECT_EQ(p->enabled, (std::set{AlertKind::cpu, AlertKind::usageLimit}));

    struct Case {
        const char* key;
        J value;
    };
    // Each bad field keeps its default and touches nothing else.
    const Case bad[] = {
        {"cpuThreshold", "high"},   {"cpuMinutes", nullptr},        {"cpuMinutes", 1e30},
        {"cpuMinutes", 2.5},        {"thermalTrigger", "warm"},     {"memoryTrigger", 3},
        {"diskFreeGB", UINT64_MAX}, {"batteryPercent", J::array()}, {"cooldownMinutes", "30"},
        {"showOnMac", 1},           {"sendToPhone", nullptr},       {"enabled", J::array({"cpu", 3})},
        {"enabled", "cpu"},
    };
    for (const auto& c : bad) {
        J j = defaults.toJson();
        j[c.key] = c.value;
        EXPECT_EQ(decode(j), defaults) << c.key << " = " << c.value.dump();
    }
    auto huge = decode(J{{"cooldownMinutes", INT64_MAX}, {"usageThresholdPercent", 90}});
    EXPECT_EQ(huge->cooldownMinutes, INT64_MAX);  // stored as given; the engine saturates
    EXPECT_EQ(decode(J{{"cpuMinutes", 7.0}})->cpuMinutes, 7);
}

TEST(AlertPreferences, EncodingRoundTripsWithSortedKinds) {
    AlertPreferences defaults;
    const auto j = defaults.toJson();
    EXPECT_EQ(j["enabled"], nlohmann::json({"agentStuck", "cpu", "disk", "memory", "thermal", "usageLimit"}));
    EXPECT_EQ(AlertPreferences::fromJson(nlohmann::json::parse(j.dump())), defaults);
    AlertPreferences other;
    other.enabled = {AlertKind::onBattery};
    other.thermalTrigger = AlertPreferences::ThermalTrigger::veryHot;
    other.memoryTrigger = AlertPreferences::MemoryTrigger::elevated;
    other.cpuThreshold = 0.75;
    other.showOnMac = false;
    EXPECT_EQ(AlertPreferences::fromJson(other.toJson()), other);
    EXPECT_EQ(other.shownUsageThreshold(), std::nullopt);
    defaults.usageThresholdPercent = 120;
    EXPECT_EQ(defaults.shownUsageThreshold(), 100);
}

}  // namespace
}  // namespace tarnwick
