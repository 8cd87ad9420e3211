#include <gtest/gtest.h>

#include "Companion/WalkAwayMonitor.h"
#include "QtTestApplication.h"
#include "memory/MemoryUserIdleTime.h"

namespace tarnwick {
namespace {

using Phase = WalkAwayCalibrationPhase;

WalkAwayConfiguration config(bool enabled, double delay = 2) {
    return WalkAwayConfiguration(enabled, WalkAwayThresholds::medium(), delay, 15, true, 20, 1, 1, 8, 4, 8, 30, 3, 120);
}

struct MonitorFixture : ::testing::Test {
    double t = 1000;  // boot-time seconds
    Date wall = Date(std::chrono::seconds(1'800'000'000));
    MemoryUserIdleTime idle;
    MemorySystemSounds sounds;
    std::vector<std::string> lines;
    int bluetoothSessionA = 0, networkSession = 0;
    std::vector<std::pair<double, std::uint64_t>> probes;  // (monitor time, sequence)
    std::vector<WalkAwayMonitor::Session> sessions;
    int locks = 0;
    std::vector<WalkAwayThresholds> calibrated;
    std::unique_ptr<WalkAwayMonitor> monitor;

    void make(WalkAwayConfiguration c) {
        monitor = std::make_unique<WalkAwayMonitor>(
            c, idle, sounds, [this](const std::string& l) { lines.push_back(l); },
            WalkAwayMonitor::Clock{[this] { return t; }, [this] { return wall; }});
        monitor->bluetoothSessions = [this] { return sessions; };
        monitor->isPaired = [] { return true; };
        monitor->lock = [this] { ++locks; };
        monitor->onCalibrated = [this](const WalkAwayThresholds& th) { calibrated.push_back(th); };
    }
    WalkAwayMonitor::Session session(const void* id, TransportKind transport = TransportKind::bluetooth) {
        return {id, transport, [this](const Message& m) {
                    if (auto p = m.as<ProximityProbe>()) probes.emplace_back(t - 1000, p->sequence);
                }};
    }
    void connectPhone() {
        sessions = {session(&bluetoothSessionA)};
        monitor->bluetoothChanged(WalkAwayDetector::BluetoothState::on);
        monitor->bluetoothSessionsChanged();
    }
    // Ticks once a second for `seconds`, answering every new probe with `rssi`.
    void run(double seconds, std::optional<std::int64_t> rssi = std::nullopt) {
        for (double end = t + seconds; t < end - 1e-9;) {
            const auto before = probes.size();
            monitor->tick();
            if (rssi && probes.size() > before) monitor->received({probes.back().second, rssi}, sessions.front());
            t += 1;
            wall += std::chrono::seconds(1);
        }
    }
};

TEST_F(MonitorFixture, ProbesFasterWhileArmedAndFastestWhileCalibrating) {
    const struct {
        const char* what;
        bool enabled, calibrate;
        std::vector<double> at;
    } cases[] = {
        {"off", false, false, {0, 6, 12}},
        {"armed", true, false, {0, 2, 4, 6, 8, 10, 12}},
        {"calibrating", false, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t = 1000;
        probes.clear();
        make(config(c.enabled));
        connectPhone();
        if (c.calibrate) monitor->recordCalibration();
        run(13);
        std::vector<double> at;
        for (const auto& p : probes) at.push_back(p.first);
        EXPECT_EQ(at, c.at);
        // One sequence number per cycle, counting up.
        for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i].second, i + 1);
    }
}

TEST_F(MonitorFixture, OnlyAnswersToOutstandingProbesCount) {
    make(config(false));
    connectPhone();
    run(7);  // probes 1 and 2
    ASSERT_EQ(probes.size(), 2u);
    const auto phone = sessions.front();
    const struct {
        const char* what;
        WalkAwayMonitor::Session on;
        ProximityReport report;
        std::optional<std::int64_t> lastRSSI;
    } steps[] = {
        {"answer to 2", phone, {2, -61}, -61},
        {"late answer to 1", phone, {1, -62}, -61},
        {"2 again", phone, {2, -63}, -61},
        {"not yet asked", phone, {3, -64}, -61},
        {"over the network", session(&networkSession, TransportKind::localNetwork), {2, -65}, -61},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        monitor->received(s.report, s.on);
        monitor->tick();
        EXPECT_EQ(monitor->status().lastRSSI, s.lastRSSI);
    }
    // Strengths outside -127...-1 reach the detector as none.
    for (std::int64_t bad : {0, -128}) {
        run(6);
        monitor->received({probes.back().second, bad}, phone);
        monitor->tick();
        EXPECT_EQ(monitor->status().lastRSSI, -61);
    }
}

TEST_F(MonitorFixture, CalibrationOutcomes) {
    const struct {
        const char* what;
        std::vector<std::int64_t> readings;
        Phase outcome;
    } cases[] = {
        {"three readings", {-80, -81, -79}, {Phase::Failed{WalkAwayMonitor::tooFewMessage}}},
        {"too close",
         {-55, -55, -55, -55, -55, -55},
         {Phase::Failed{"That spot reads -55 dBm, as strong as your desk. Walk further away and try again, or use "
                        "Near."}}},
        {"a good spot", {-80, -81, -79, -80, -80, -80}, {Phase::Finished{-77, -72}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sounds.played.clear();
        calibrated.clear();
        make(config(true));
        connectPhone();
        monitor->recordCalibration();
        EXPECT_EQ(monitor->calibration(), (Phase{Phase::WalkingToSpot{wall + std::chrono::seconds(10)}}));
        run(10, -50);  // walking: answers before the window are not recorded
        EXPECT_TRUE(monitor->status().state.as<WalkAwayState::Off>()) << "no lock while calibrating";
        // Entering the window.
        monitor->tick();
        EXPECT_EQ(monitor->calibration(), (Phase{Phase::Recording{wall + std::chrono::seconds(6)}}));
        EXPECT_EQ(sounds.played, std::vector<std::string>{"Tink"});
        for (auto rssi : c.readings) {
            monitor->received({probes.back().second, rssi}, sessions.front());
            t += 1;
            monitor->tick();  // due again every tick while recording
        }
        t += 7;
        monitor->tick();
        EXPECT_EQ(monitor->calibration(), c.outcome);
        EXPECT_EQ(sounds.played, (std::vector<std::string>{"Tink", "Glass"}));
        if (c.outcome.as<Phase::Finished>()) {
            ASSERT_EQ(calibrated.size(), 1u);
            EXPECT_EQ(calibrated[0], (WalkAwayThresholds{-77, -72}));
            EXPECT_NE(std::find(lines.begin(), lines.end(), "walk-away: lock spot -80 dBm \u2192 away=-77 near=-72"),
                      lines.end());
        } else {
            EXPECT_TRUE(calibrated.empty());
        }
        // Armed again once the calibration ended.
        EXPECT_FALSE(monitor->status().state.as<WalkAwayState::Off>());
    }
}

TEST_F(MonitorFixture, ACalibrationNeedsABluetoothSession) {
    make(config(true));
    // A phone reachable only over the network has no proximity-capable session.
    monitor->recordCalibration();
    EXPECT_EQ(monitor->calibration(), (Phase{Phase::Failed{WalkAwayMonitor::noBluetoothMessage}}));
    monitor->cancelCalibration();
    EXPECT_EQ(monitor->calibration(), (Phase{Phase::Idle{}}));
}

TEST_F(MonitorFixture, AWeakPhoneCountsDownAndLocks) {
    make(config(true));
    int changes = 0;
    monitor->onChange = [&] { ++changes; };
    connectPhone();
    run(4, -60);  // seen near first: armed
    EXPECT_TRUE(monitor->status().state.as<WalkAwayState::Watching>());
    std::optional<Date> planned;
    for (int i = 0; i < 60 && locks == 0; ++i) {
        run(1, -95);
        if (monitor->lockAt()) {
            planned = monitor->lockAt();
            // Setting the same configuration again keeps the countdown.
            monitor->setConfiguration(config(true));
            EXPECT_TRUE(monitor->status().state.as<WalkAwayState::CountingDown>());
        }
    }
    EXPECT_EQ(locks, 1);
    ASSERT_TRUE(planned);
    EXPECT_GT(*planned, Date(std::chrono::seconds(1'800'000'000)));
    EXPECT_GT(changes, 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "walk-away: locking (signal away, rssi -95)"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "walk-away: mac bluetooth on"), lines.end());
    bool countdownLogged = false;
    for (const auto& l : lines) countdownLogged |= l.starts_with("walk-away: countingDown(lockAt: ");
    EXPECT_TRUE(countdownLogged);
}

// Idle time is a round trip to the display server on the GUI thread: asked
// only while walk-away could lock. The ticker runs only while there is
// something to do, and stops once there is nothing.
TEST_F(MonitorFixture, TicksAndAsksTheIdleTimeOnlyWhileItCanAct) {
    struct CountingIdle final : UserIdleTime {
        int asked = 0;
        std::optional<double> idleSeconds() override {
            ++asked;
            return 600;
        }
    } counting;
    test::ensureQtApplication();  // the ticker is a timer
    bool paired = false;
    monitor = std::make_unique<WalkAwayMonitor>(
        config(false), counting, sounds, [this](const std::string& l) { lines.push_back(l); },
        WalkAwayMonitor::Clock{[this] { return t; }, [this] { return wall; }});
    monitor->bluetoothSessions = [this] { return sessions; };
    monitor->isPaired = [&paired] { return paired; };
    monitor->start();
    EXPECT_FALSE(monitor->isTicking()) << "off, no phone: nothing to do";
    run(3);
    EXPECT_EQ(counting.asked, 0);

    monitor->setConfiguration(config(true));
    EXPECT_FALSE(monitor->isTicking()) << "on, but no phone paired";

    paired = true;
    connectPhone();  // pairing comes with a Bluetooth session
    EXPECT_TRUE(monitor->isTicking());
    run(3, -50);
    EXPECT_GT(counting.asked, 0) << "on for a paired phone: walk-away may lock, activity may hold it";

    monitor->setConfiguration(config(false));
    const int asked = counting.asked;
    EXPECT_TRUE(monitor->isTicking()) << "still connected: its proximity is probed";
    run(3, -50);
    EXPECT_EQ(counting.asked, asked) << "off: the idle time is never read";

    sessions.clear();
    monitor->bluetoothSessionsChanged();
    EXPECT_FALSE(monitor->isTicking()) << "off and gone: the ticker stops";
    EXPECT_EQ(describe(monitor->status().state), "off");

    monitor->setConfiguration(config(true));
    EXPECT_TRUE(monitor->isTicking()) << "on for a paired phone that is away: the count-down needs ticks";
    paired = false;  // forgotten
    run(1);
    EXPECT_FALSE(monitor->isTicking()) << "its last tick found nothing left to do";
    EXPECT_EQ(describe(monitor->status().state), "notPaired");
}

TEST_F(MonitorFixture, DescribesStatesAsTheLogShowsThem) {
    EXPECT_EQ(describe(WalkAwayState{WalkAwayState::CountingDown{812.5}}), "countingDown(lockAt: 812.5)");
    EXPECT_EQ(describe(WalkAwayState{WalkAwayState::CountingDown{812}}), "countingDown(lockAt: 812.0)");
    EXPECT_EQ(describe(WalkAwayState{WalkAwayState::HeldByActivity{}}), "heldByActivity");
    EXPECT_EQ(describe(WalkAwaySignal::bluetoothUnavailable), "bluetoothUnavailable");
}

}  // namespace
}  // namespace tarnwick
