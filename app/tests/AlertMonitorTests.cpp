// The alert monitor's cycle against a real notification service stand-in
// (python-dbusmock on a private session bus) and a recording phone: what is
// delivered where, what the lock screen holds back, stale samples, a bridge
// without a server, the usage ledger across a restart, and the preferences'
// store.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QTest>
#include <atomic>
#include <fstream>
#include <future>
#include <utility>

#include "Alerts/AlertMonitor.h"
#include "Alerts/AlertSettingsStore.h"
#include "DbusMock.h"
#include "Logging/AppLog.h"
#include "Metrics/MetricsSampler.h"
#include "TempDataHome.h"
#include "ChildProcesses.h"
#include "QtTestApplication.h"
#include "TempDataHome.h"
#include "TempFolder.h"
#include "linux/FreedesktopNotifier.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryDesktopNotifier.h"
#include "memory/MemorySystemMetrics.h"

namespace tarnwick {
namespace {

const AlertDate kT0 = AlertDate{} + std::chrono::seconds(1'800'000'000);
AlertDate at(double s) {
    return kT0 + std::chrono::duration_cast<AlertDate::duration>(std::chrono::duration<double>(s));
}

struct FakeAgents final : AgentAlertSource {
    std::optional<Reading> reading;
    std::optional<Reading> alertReading() const override { return reading; }
};

struct FakePhone final : AlertPublishing {
    std::vector<Alert> alerts;
    void publish(const Alert& alert) override { alerts.push_back(alert); }
};

class AlertMonitorTest : public test::TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        auto reader = std::make_unique<MemorySystemMetrics>();
        reader->pressure = MemoryPressure::critical;
        sampler = std::make_unique<MetricsSampler>(std::move(reader), [] { return kT0; });
        sampler->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return sampler->latest().date == kT0; }, 5000));
    }
    void TearDown() override {
        sampler.reset();
        TempDataHome::TearDown();
    }

    std::unique_ptr<AlertMonitor> makeMonitor(DesktopNotifier& desktop) {
        auto m = std::make_unique<AlertMonitor>(
            settings, *sampler, agents, phone, desktop, [this] { return locked; }, defaults);
        m->now = [this] { return now; };
        m->diskFreeBytes = [this] { return disk; };
        return m;
    }
    // One cycle, to its end (the disk is read on a worker).
    static void cycle(AlertMonitor& m) {
        const int before = m.finishedCycles();
        m.tick();
        ASSERT_TRUE(QTest::qWaitFor([&] { return m.finishedCycles() > before; }, 10000));
    }
    void setPreferences(const std::function<void(AlertPreferences&)>& change) {
        auto p = settings.preferences();
        change(p);
        settings.setPreferences(p);
    }
    static int countLog(const std::string& text) {
        std::ifstream in(AppLog::fileURL());
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            auto pos = line.find("] ");
            n += pos != std::string::npos && line.substr(pos + 2) == text;
        }
        return n;
    }
    static AgentAlertSource::Reading stuckIn(const std::string& cwd) {
        return {{AgentSnapshot(AgentTool::claudeCode, "s1", cwd, AgentState::stuck),
                 AgentSnapshot(AgentTool::codex, "s2", "/work/other", AgentState::running)},
                {}};
    }

    MemoryDefaults defaults;
    AlertSettingsStore settings{defaults};
    std::unique_ptr<MetricsSampler> sampler;
    FakeAgents agents;
    FakePhone phone;
    MemoryDesktopNotifier desktop;
    bool locked = false;
    AlertDate now = kT0;
    std::optional<std::int64_t> disk = 500'000'000'000;
};

TEST_F(AlertMonitorTest, ACycleReachesTheDesktopServiceAndThePhone) {
    test::TempFolder busFolder;
    test::PrivateBus bus(busFolder.path());
    if (!bus.start()) GTEST_SKIP() << "dbus-daemon could not be started";
    test::DbusMock daemon;
    ASSERT_TRUE(daemon.startTemplate(bus.address(), "notification_daemon", FreedesktopNotifier::kService,
                                     FreedesktopNotifier::kPath));
    {
        auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "alerts-client");
        FreedesktopNotifier notifier(connection);
        auto monitor = makeMonitor(notifier);
        disk = 2'400'000'000;
        agents.reading = stuckIn("/home/u/a&b<c>");
        cycle(*monitor);

        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return daemon.methodCalls(FreedesktopNotifier::kPath, "Notify").size() == 2; }, 10000));
        // Each notification first asks the service what it reads; the two
        // answers may be handled in either order.
        auto calls = daemon.methodCalls(FreedesktopNotifier::kPath, "Notify");
        if (calls[0][3].toString() != "Free disk space is low") std::swap(calls[0], calls[1]);
        EXPECT_EQ(calls[0][3].toString(), "Free disk space is low");
        EXPECT_EQ(calls[0][4].toString(), "2.4 GB free on the startup disk.");
        EXPECT_EQ(qdbus_cast<QVariantMap>(calls[0][6]).value("urgency").toInt(), 2);
        EXPECT_EQ(qdbus_cast<QVariantMap>(calls[0][6]).value("x-tarnwick-thread").toString(), "tarnwick.alert.disk");
        EXPECT_EQ(calls[1][3].toString(), "Claude Code seems stuck");
        EXPECT_EQ(calls[1][4].toString(),
                  "a&amp;b&lt;c&gt;: nothing new for 5 minutes. It may be waiting on something.");

        ASSERT_EQ(phone.alerts.size(), 2u);
        EXPECT_EQ(phone.alerts[0].category, "disk");
        EXPECT_EQ(phone.alerts[0].severity, Alert::Severity::critical);
        EXPECT_EQ(phone.alerts[0].title, "Free disk space is low");
        EXPECT_EQ(phone.alerts[0].raisedAt, kT0);
        EXPECT_EQ(phone.alerts[1].category, "agentStuck");
        EXPECT_EQ(phone.alerts[1].body, "a&b<c>: nothing new for 5 minutes. It may be waiting on something.");
        EXPECT_NE(phone.alerts[0].alertID, phone.alerts[1].alertID);
        EXPECT_EQ(countLog("alerts: disk critical"), 1);
        EXPECT_EQ(countLog("alerts: agentStuck:claudeCode:s1 warning"), 1);
    }
    QDBusConnection::disconnectFromBus("alerts-client");
}

TEST_F(AlertMonitorTest, TheLockScreenHoldsBackOnlyTheDesktopNotification) {
    auto monitor = makeMonitor(desktop);
    disk = 1;
    locked = true;
    cycle(*monitor);
    EXPECT_EQ(countLog("alerts: disk critical"), 1);
    EXPECT_EQ(phone.alerts.size(), 1u);
    EXPECT_TRUE(desktop.posted.empty());
    locked = false;
    now = at(15);
    cycle(*monitor);
    EXPECT_TRUE(desktop.posted.empty());  // not shown later either
}

TEST_F(AlertMonitorTest, DeliveryFlags) {
    struct Case {
        bool mac, phone;
        std::size_t posted, published;
    };
    for (const Case c : {Case{false, true, 0, 1}, Case{true, false, 1, 0}}) {
        desktop.posted.clear();
        phone.alerts.clear();
        setPreferences([&](AlertPreferences& p) {
            p.showOnMac = c.mac;
            p.sendToPhone = c.phone;
        });
        disk = 1;
        cycle(*makeMonitor(desktop));
        EXPECT_EQ(desktop.posted.size(), c.posted);
        EXPECT_EQ(phone.alerts.size(), c.published);
    }
    desktop.refusal = "the service said no";
    setPreferences([](AlertPreferences& p) { p.showOnMac = true; });
    cycle(*makeMonitor(desktop));
    EXPECT_EQ(countLog("alerts: Mac notification failed the service said no"), 1);
}

TEST_F(AlertMonitorTest, NothingIsEvaluatedWhenAlertsLeadNowhere) {
    auto monitor = makeMonitor(desktop);
    disk = 1;
    agents.reading = stuckIn("/p");
    for (auto change :
         std::vector<std::function<void(AlertPreferences&)>>{[](AlertPreferences& p) { p.enabled.clear(); },
                                                             [](AlertPreferences& p) {
                                                                 p = AlertPreferences{};
                                                                 p.showOnMac = p.sendToPhone = false;
                                                             }}) {
        setPreferences(change);
        cycle(*monitor);
        EXPECT_EQ(monitor->engine(), AlertEngine{});
        EXPECT_TRUE(phone.alerts.empty());
    }
}

TEST_F(AlertMonitorTest, StaleSamplesAndAMissingBridgeLeaveTheirKindsAlone) {
    auto monitor = makeMonitor(desktop);
    disk = 1;
    cycle(*monitor);  // fresh: the memory pressure run starts
    EXPECT_TRUE(monitor->engine().tracks().contains("memory"));
    now = at(61);  // the sampler's last sample is now a minute old
    phone.alerts.clear();
    cycle(*monitor);
    EXPECT_TRUE(phone.alerts.empty());  // no memory alert, though critical for 61 s
    EXPECT_EQ(monitor->engine().tracks().at("memory").since, kT0);
    // Without a bridge server no agent track is touched.
    for (const auto& [key, track] : monitor->engine().tracks()) EXPECT_FALSE(key.starts_with("agentStuck:")) << key;
}

TEST_F(AlertMonitorTest, UsageLedgerSurvivesARestart) {
    const auto window = UsageWindow::make("claude", "Claude Code", UsageWindow::Kind::fiveHour, 300, 95, at(7200), kT0,
                                          std::string(UsageWindow::Source::statusLine), false);
    agents.reading = AgentAlertSource::Reading{{}, {window, window}};
    {
        auto monitor = makeMonitor(desktop);
        cycle(*monitor);
        ASSERT_EQ(phone.alerts.size(), 1u);  // the same key: one alert
        EXPECT_EQ(phone.alerts[0].title, "Claude Code at 95% of its 5-hour limit");
    }
    const auto stored = defaults.dictionary(AlertMonitor::kUsageAlertedKey);
    ASSERT_TRUE(stored);
    const std::string key = "claude:fiveHour:300:" + std::to_string(1'800'000'000 / 3600 + 2);
    EXPECT_EQ((*stored)[key], 1'800'000'000.0);

    phone.alerts.clear();
    auto relaunched = makeMonitor(desktop);
    now = at(30);
    cycle(*relaunched);
    EXPECT_TRUE(phone.alerts.empty());
    EXPECT_TRUE(relaunched->engine().usageAlerted.contains(key));
    // A cycle that raises and prunes nothing writes nothing.
    defaults.remove(AlertMonitor::kUsageAlertedKey);
    cycle(*relaunched);
    EXPECT_FALSE(defaults.contains(AlertMonitor::kUsageAlertedKey));
}

// A home folder on a file system that hangs: the reading stays out on its
// worker, the cycles go on without the disk (no second reading is started),
// and the late reading is not taken for a newer cycle's.
TEST_F(AlertMonitorTest, AHungDiskReadingHoldsNothingUp) {
    setPreferences([](AlertPreferences& p) { p.enabled = {AlertKind::disk}; });
    auto monitor = makeMonitor(desktop);
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::promise<void>>();
    monitor->diskFreeBytes = [reads, hung = release->get_future().share()] {
        ++*reads;
        hung.wait();
        return std::optional<std::int64_t>(1'000'000);  // low: it would alert
    };
    const int before = monitor->finishedCycles();
    monitor->tick();
    EXPECT_EQ(monitor->finishedCycles(), before) << "waits for the reading, without blocking";
    ASSERT_TRUE(QTest::qWaitFor([&] { return reads->load() == 1; }, 10000));
    cycle(*monitor);
    cycle(*monitor);
    EXPECT_EQ(reads->load(), 1);
    EXPECT_TRUE(phone.alerts.empty());
    release->set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor->finishedCycles() == before + 3; }, 10000));
    EXPECT_TRUE(phone.alerts.empty()) << "a reading that came too late decides nothing";
    cycle(*monitor);
    EXPECT_EQ(reads->load(), 2);
    ASSERT_EQ(phone.alerts.size(), 1u);
    EXPECT_EQ(phone.alerts[0].title, "Free disk space is low");
}

TEST(AlertMonitorStatics, UsageInputKeysAndTexts) {
    const auto reset = at(3 * 3600 + 1000);
    const auto w = [&](const char* kind, std::optional<std::int64_t> minutes, std::optional<AlertDate> resetsAt,
                       std::optional<bool> estimate) {
        return UsageWindow::make("codex", "Codex", kind, minutes, 91, resetsAt, kT0, std::nullopt, estimate);
    };
    const auto in = AlertMonitor::usageInput(
        {w(UsageWindow::Kind::weekly, 10080, reset, true), w(UsageWindow::Kind::spend, std::nullopt, std::nullopt, {}),
         w(UsageWindow::Kind::other, 120, std::nullopt, false), w(UsageWindow::Kind::fiveHour, 300, at(1799), {}),
         w(UsageWindow::Kind::fiveHour, 300, at(1800), {})},
        kT0);
    ASSERT_EQ(in.size(), 5u);
    EXPECT_EQ(in[0].limitName, "weekly limit");
    EXPECT_EQ(in[0].windowKey, "codex:weekly:10080:" + std::to_string(1'800'000'000 / 3600 + 3));
    ASSERT_TRUE(in[0].resetSentence);
    EXPECT_TRUE(in[0].resetSentence->starts_with("Resets ")) << *in[0].resetSentence;
    EXPECT_TRUE(in[0].resetSentence->ends_with("."));
    EXPECT_TRUE(in[0].isEstimate);
    EXPECT_EQ(in[1].limitName, "spend limit");
    EXPECT_EQ(in[1].windowKey, "codex:spend:0:-");
    EXPECT_EQ(in[1].resetSentence, std::nullopt);
    EXPECT_FALSE(in[1].isEstimate);
    EXPECT_EQ(in[2].limitName, "2-hour limit");
    // Reset times within one rounded hour keep the key; across the half hour it changes.
    EXPECT_NE(in[3].windowKey, in[4].windowKey);
}

TEST(AlertMonitorStatics, LedgerOfTheWrongTypeIsEmpty) {
    MemoryDefaults d;
    d.setDictionary(AlertMonitor::kUsageAlertedKey, {{"a", 5}, {"b", "x"}});
    EXPECT_TRUE(AlertMonitor::loadUsageAlerted(d).empty());
    d.setDictionary(AlertMonitor::kUsageAlertedKey, {{"a", 5}, {"huge", 1e300}});
    auto ledger = AlertMonitor::loadUsageAlerted(d);
    EXPECT_EQ(ledger.size(), 1u);
    d.setString(AlertMonitor::kUsageAlertedKey, "nonsense");
    EXPECT_TRUE(AlertMonitor::loadUsageAlerted(d).empty());
    AlertMonitor::saveUsageAlerted(ledger, d);
    EXPECT_EQ(AlertMonitor::loadUsageAlerted(d), ledger);
}

TEST(AlertSettingsStore, ReadsToleratesAndWritesOnlyChanges) {
    MemoryDefaults d;
    const auto store = [&](const std::string& text) {
        d.setData(AlertSettingsStore::kKey, ByteVector(text.begin(), text.end()));
    };
    for (const char* bad : {"not json", "[1,2]", "null", "{\"enabled\": 3"}) {
        store(bad);
        EXPECT_EQ(AlertSettingsStore(d).preferences(), AlertPreferences{}) << bad;
    }
    store(R"({"enabled":["cpu"],"cooldownMinutes":"x","usageThresholdPercent":80})");
    AlertSettingsStore s(d);
    EXPECT_EQ(s.preferences().enabled, std::set{AlertKind::cpu});
    EXPECT_EQ(s.preferences().cooldownMinutes, 30);

    int changes = 0;
    QObject::connect(&s, &AlertSettingsStore::changed, &s, [&] { ++changes; });
    d.remove(AlertSettingsStore::kKey);
    s.setPreferences(s.preferences());
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(d.contains(AlertSettingsStore::kKey));
    auto p = s.preferences();
    p.batteryPercent = 30;
    s.setPreferences(p);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(AlertSettingsStore(d).preferences(), p);
}

}  // namespace
}  // namespace tarnwick
