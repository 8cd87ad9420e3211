// Walk-away detection: thresholds and calibration, the smoothed signal with
// its hysteresis, and the detector's countdown, holds and sleep handling.
// Every time is the test's own.

#include <gtest/gtest.h>

#include "Companion/WalkAwayDetector.h"

namespace tarnwick {
namespace {

using Decision = WalkAwayDetector::Decision;
using State = WalkAwayState;
using Signal = WalkAwaySignal;

// The application's values; one reading is the smoothed value unless a test
// asks for a window.
WalkAwayConfiguration config(double delay = 10, int window = 1, int minimum = 1) {
    return WalkAwayConfiguration(true, WalkAwayThresholds::medium(), delay, 15, true, 20, window, minimum, 8, 4, 8, 30,
                                 3, 120);
}

State countingDown(double lockAt) {
    return {State::CountingDown{lockAt}};
}

// A detector with Bluetooth on, the link up at 0 and the phone seen near at 0,
// armed by a tick at 0.
WalkAwayDetector armed(WalkAwayConfiguration c = config()) {
    WalkAwayDetector d(c);
    d.bluetoothChanged(WalkAwayDetector::BluetoothState::on);
    d.linkUp(0);
    d.report(-50, 0);
    d.tick(0, 100, true, false);
    EXPECT_TRUE(d.armed());
    return d;
}

TEST(WalkAwayThresholds, KeepTheirGapAndCalibrateFromTheLockSpot) {
    EXPECT_EQ(WalkAwayThresholds(-70, -75), WalkAwayThresholds(-70, -69));
    EXPECT_EQ(cjson::decode<WalkAwayThresholds>(R"({"away":-70,"near":-70})"), WalkAwayThresholds(-70, -69));
    EXPECT_EQ(cjson::encode(WalkAwayThresholds::far()), R"({"away":-82,"near":-77})");

    using namespace WalkAwayCalibration;
    EXPECT_EQ(median({-70, -71}), -71);
    EXPECT_EQ(median({-70, -69}), -70);
    EXPECT_EQ(median({-80, -60, -70}), -70);
    EXPECT_EQ(median({}), std::nullopt);

    const std::vector<std::pair<std::vector<std::int64_t>, Result>> cases = {
        {{-60, -60, -60}, NotEnoughSamples{}},
        {{-59, -59, -58, -70}, TooClose{-59}},
        {{-60, -60, -60, -60}, WalkAwayThresholds(-57, -52)},
        {{-120, -120, -120, -120}, WalkAwayThresholds(-95, -90)},
        {{-80, -81, -79, -90, -70}, WalkAwayThresholds(-77, -72)},
    };
    for (const auto& [spots, expected] : cases) EXPECT_EQ(thresholds(spots), expected);
}

TEST(WalkAwayConfiguration, ClampsWindowSamplesAndStreak) {
    const auto clamped = [](int window, int minimum, int streak) {
        return WalkAwayConfiguration(true, WalkAwayThresholds::medium(), 10, 15, true, 20, window, minimum, 8, 4, 8, 30,
                                     streak, 120);
    };
    const auto a = clamped(0, 9, 0);
    EXPECT_EQ(std::tuple(a.windowSize, a.minimumSamples, a.awayStreak), std::tuple(1, 1, 1));
    EXPECT_EQ(clamped(5, 9, 3).minimumSamples, 5);
}

TEST(WalkAwayDetector, SignalIsMeasuredSmoothedAndHysteretic) {
    WalkAwayDetector d(config(10, 5, 2));
    d.bluetoothChanged(WalkAwayDetector::BluetoothState::on);
    d.report(-50, 0);  // link down: ignored
    d.linkUp(0);
    d.tick(0, 100, true, false);
    EXPECT_EQ(d.status().signal, Signal::measuring);
    EXPECT_EQ(d.status().lastRSSI, std::nullopt);
    d.tick(8, 100, true, false);
    EXPECT_EQ(d.status().signal, Signal::measuring);
    d.tick(8.5, 100, true, false);
    EXPECT_EQ(d.status().signal, Signal::silent);

    // The median of the newest five readings; a sixth pushes out the oldest.
    for (const std::int64_t r : {-90, -60, -60, -90, -90}) d.report(r, 9);
    d.tick(9, 100, true, false);
    EXPECT_EQ(d.status().smoothedRSSI, -90);
    d.report(-60, 9.5);
    d.tick(9.5, 100, true, false);
    EXPECT_EQ(d.status().smoothedRSSI, -60);
    EXPECT_EQ(d.status().lastRSSI, -60);

    // Hysteresis with the medium preset, one reading at a time.
    WalkAwayDetector h(config());
    h.bluetoothChanged(WalkAwayDetector::BluetoothState::on);
    h.linkUp(0);
    std::vector<Signal> seen;
    double t = 0;
    for (const std::int64_t r : {-70, -73, -69, -67}) {
        h.report(r, ++t);
        h.tick(t, 100, true, false);
        seen.push_back(h.status().signal);
    }
    EXPECT_EQ(seen, (std::vector{Signal::near, Signal::away, Signal::away, Signal::near}));

    // Bluetooth going off drops the link; the countdown begun by the weak
    // reading at 2 goes on.
    h.bluetoothChanged(WalkAwayDetector::BluetoothState::off);
    h.tick(++t, 100, true, false);
    EXPECT_EQ(h.status(), (WalkAwayStatus{Signal::bluetoothOff, countingDown(12), std::nullopt, std::nullopt}));
}

TEST(WalkAwayDetector, LocksOncePerCountdown) {
    WalkAwayDetector d = armed(config(5));
    // Weak from t0 = 1 on, the user away from the Mac.
    std::vector<std::pair<Decision, State>> seen;
    for (double t = 1; t <= 9; ++t) {
        d.report(-90, t);
        const Decision decision = d.tick(t, 100, true, false);
        seen.push_back({decision, d.status().state});
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i], std::pair(Decision::none, countingDown(6))) << i;
    EXPECT_EQ(seen[5], std::pair(Decision::lock, State{State::Locked{}}));
    for (int i = 6; i < 8; ++i) EXPECT_EQ(seen[i], std::pair(Decision::none, State{State::WaitingForPhone{}})) << i;
    EXPECT_FALSE(d.armed());
}

TEST(WalkAwayDetector, ActivityHoldsADueLock) {
    {
        // Still linked but weak: held for as long as the user stays active.
        WalkAwayDetector d = armed(config(5));
        for (double t = 1; t <= 300; ++t) {
            d.report(-90, t);
            ASSERT_EQ(d.tick(t, 3, true, false), Decision::none) << t;
        }
        EXPECT_EQ(d.status().state, State{State::HeldByActivity{}});
        d.report(-90, 301);
        EXPECT_EQ(d.tick(301, 25, true, false), Decision::lock);
    }
    {
        // Link lost: the countdown is the longer lost delay, and activity
        // holds it at most 120 s past the lock time.
        WalkAwayDetector d = armed(config(5));
        d.linkDown();
        double lockedAt = 0;
        for (double t = 1; t <= 200 && lockedAt == 0; ++t)
            if (d.tick(t, 3, true, false) == Decision::lock) lockedAt = t;
        EXPECT_EQ(lockedAt, 1 + 15 + 120);
    }
}

TEST(WalkAwayDetector, SleepRestartsTheCountdownAndGraceHidesLostSignals) {
    WalkAwayDetector d = armed(config(5));
    d.linkDown();
    d.tick(1, 100, true, false);
    EXPECT_EQ(d.status().state, countingDown(16));
    // Nine seconds without a tick: the Mac slept.
    d.tick(10, 100, true, false);
    EXPECT_EQ(d.status().signal, Signal::measuring);
    EXPECT_EQ(d.status().state, countingDown(25));
    for (double t = 11; t < 40; ++t) {
        EXPECT_EQ(d.tick(t, 100, true, false), Decision::none) << t;
        EXPECT_EQ(d.status().signal, Signal::measuring) << t;
    }
    // After the grace the lost link counts again, and needs its streak of 3.
    EXPECT_EQ(d.tick(40, 100, true, false), Decision::none);
    EXPECT_EQ(d.status().signal, Signal::disconnected);
    EXPECT_EQ(d.tick(41, 100, true, false), Decision::none);
    EXPECT_EQ(d.tick(42, 100, true, false), Decision::lock);
}

TEST(WalkAwayDetector, NearMustLastToCancelACountdown) {
    WalkAwayDetector d = armed(config(30));
    d.report(-90, 1);
    d.tick(1, 100, true, false);
    EXPECT_EQ(d.status().state, countingDown(31));
    const auto step = [&](double t, std::int64_t rssi) {
        d.report(rssi, t);
        d.tick(t, 100, true, false);
        return d.status().state;
    };
    EXPECT_EQ(step(2, -50), countingDown(31));
    EXPECT_EQ(step(5, -50), countingDown(31));
    EXPECT_EQ(step(6, -90), countingDown(31));  // the near run starts again
    EXPECT_EQ(step(7, -50), countingDown(31));
    EXPECT_EQ(step(10, -50), countingDown(31));
    EXPECT_EQ(step(11, -50), State{State::Watching{}});
}

TEST(WalkAwayDetector, GatesAndConfigurationChanges) {
    WalkAwayDetector d = armed();
    d.report(-90, 1);
    d.tick(1, 100, false, false);
    EXPECT_EQ(d.status().state, State{State::NotPaired{}});
    EXPECT_FALSE(d.armed());
    d = armed();
    d.tick(1, 100, true, true);
    EXPECT_EQ(d.status().state, State{State::Locked{}});
    EXPECT_FALSE(d.armed());

    // Disabled: off, yet the signal is still reported.
    d = armed();
    WalkAwayConfiguration off = d.configuration();
    off.enabled = false;
    d.setConfiguration(off);
    EXPECT_FALSE(d.armed());
    d.report(-90, 1);
    d.tick(1, 100, true, false);
    EXPECT_EQ(d.status(), (WalkAwayStatus{Signal::away, {State::Off{}}, -90, -90}));

    // -69 lies between away (-72) and near (-67): which side it reads as
    // depends on the remembered zone, which only new thresholds forget.
    WalkAwayConfiguration on = d.configuration();
    on.enabled = true;
    on.delay = 20;
    d.setConfiguration(on);
    d.report(-69, 2);
    d.tick(2, 100, true, false);
    EXPECT_EQ(d.status().signal, Signal::away);
    on.thresholds = WalkAwayThresholds(-72, -66);
    d.setConfiguration(on);
    d.report(-69, 3);
    d.tick(3, 100, true, false);
    EXPECT_EQ(d.status().signal, Signal::near);
}

}  // namespace
}  // namespace tarnwick
