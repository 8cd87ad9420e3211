#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <cmath>
#include <fstream>
#include <limits>

#include "ChildProcesses.h"
#include "Logging/AppLog.h"
#include "Power/KeepAwakeController.h"
#include "Power/SleepHelperClient.h"
#include "SilentService.h"
#include "TempDataHome.h"
#include "linux/ScreenSaverPowerAssertions.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryPowerAssertions.h"
#include "memory/MemorySleepHelperLink.h"
#include "memory/MemoryUserIdleTime.h"

using namespace tarnwick;
using namespace tarnwick::test;
using L = KeepAwakeEngine::LidStop;

namespace {

const Date t0 = dateFromUnixSeconds(1'800'000'000);

bool spinUntil(const std::function<bool()>& condition, int limitMs = 3000) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

class KeepAwakeControllerTest : public TempDataHome {
protected:
    MemoryDefaults defaults;
    MemoryPowerAssertions power;
    MemorySleepHelperLink link;
    SleepHelperClient helper{link};
    MemoryUserIdleTime idle = [] {
        MemoryUserIdleTime i;
        i.seconds = 0;
        return i;
    }();
    MemorySystemSleep sleep;
    Date now = t0;
    std::optional<BatteryReading> battery;
    std::unique_ptr<KeepAwakeController> controller;

    void SetUp() override {
        TempDataHome::SetUp();
        idle.seconds = 1e6;
    }
    KeepAwakeController& make() {
        KeepAwakeController::Readings r;
        r.now = [this] { return now; };
        r.battery = [this] { return battery; };
        r.thermal = [] { return StatusMetrics::Thermal::nominal; };
        r.sleepDeadline = std::chrono::milliseconds(100);
        controller = std::make_unique<KeepAwakeController>(defaults, power, helper, idle, sleep, r);
        controller->start();
        return *controller;
    }
    // The helper installed, running, and holding sleep off for us.
    void helperHoldsSleep(KeepAwakeController& c) {
        link.state = SleepHelperLink::UnitState::running;
        helper.refresh();
        link.answer(false);
        c.setLidClosed(true);
        ASSERT_FALSE(link.sent.empty());
        EXPECT_FALSE(c.status().lidClosed);  // not until the helper says so
        link.answer(true);
        link.sent.clear();
        EXPECT_TRUE(c.status().lidClosed);
    }
    // Sleep-when-done with no grace: the countdown starts with the session.
    void countdownRunsOut(KeepAwakeController& c) {
        c.setSleepWhenDone(true);
        c.start(KeepAwakeMode::untilAgentsFinish());
        ASSERT_TRUE(c.engine().sleepAt());
        now = *c.engine().sleepAt();
        c.tick();
    }
    std::string log() const { return contents(AppLog::fileURL()); }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

}  // namespace

TEST_F(KeepAwakeControllerTest, Notices) {
    struct Case {
        L reason;
        std::optional<std::string> text;
    } cases[] = {
        {L{L::LowBattery{0.15}}, "Lid-closed mode turned off: battery at 15%."},
        {L{L::LowBattery{0.195}}, "Lid-closed mode turned off: battery at 20%."},
        {L{L::Heat{StatusMetrics::Thermal::critical}}, "Lid-closed mode turned off: the Mac is running hot."},
        {L{L::Unavailable{}}, "Lid-closed mode needs the helper. Install it in Settings \u203A General."},
        {L{L::SessionEnded{}}, std::nullopt},
        {L{L::TurnedOff{}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(KeepAwakeController::noticeText(c.reason), c.text);
}

TEST_F(KeepAwakeControllerTest, SessionHoldsTheIdleInhibitionUntilItEnds) {
    auto& c = make();
    c.toggle(KeepAwakeMode::duration(1800));
    EXPECT_TRUE(c.assertionHeld());
    EXPECT_EQ(power.held.size(), 1u);
    c.toggle(KeepAwakeMode::indefinite());  // another mode replaces the session
    EXPECT_EQ(power.held.size(), 1u);
    c.toggle(KeepAwakeMode::indefinite());
    EXPECT_FALSE(c.engine().isOn());
    EXPECT_TRUE(power.held.empty());
    EXPECT_NE(log().find("keep awake: started(duration(1800))"), std::string::npos);
    EXPECT_NE(log().find("keep awake: ended(stopped)"), std::string::npos);
}

TEST_F(KeepAwakeControllerTest, LidClosedWithoutHelperStartsASessionAndSaysWhy) {
    auto& c = make();
    c.setLidClosed(true);
    EXPECT_TRUE(c.engine().isOn());
    EXPECT_FALSE(c.engine().lidClosed());
    EXPECT_EQ(c.notice(), "Lid-closed mode needs the helper. Install it in Settings \u203A General.");
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(KeepAwakeControllerTest, LidClosedHoldsTheHelperLeaseAndLowBatteryEndsIt) {
    auto& c = make();
    helperHoldsSleep(c);
    battery = BatteryReading{0.15, true};
    c.tick();
    EXPECT_FALSE(c.engine().lidClosed());
    EXPECT_EQ(c.notice(), "Lid-closed mode turned off: battery at 15%.");
    ASSERT_FALSE(link.sent.empty());
    EXPECT_FALSE(link.sent.back().disabled);  // the lease goes back
}

TEST_F(KeepAwakeControllerTest, SleepsOnceWhenTheHelperDoesNotHoldSleep) {
    defaults.setNumber("keepAwake.grace", 0);
    auto& c = make();
    countdownRunsOut(c);
    EXPECT_EQ(sleep.sleeps, 1);
    EXPECT_FALSE(c.engine().isOn());
    EXPECT_TRUE(power.held.empty());
    EXPECT_NE(log().find("keep awake: sleepNow"), std::string::npos);
}

TEST_F(KeepAwakeControllerTest, SilentHelperSleepsAtTheDeadlineAndALateReplyDoesNotSleepAgain) {
    defaults.setNumber("keepAwake.grace", 0);
    auto& c = make();
    helperHoldsSleep(c);
    countdownRunsOut(c);
    EXPECT_EQ(sleep.sleeps, 0);
    EXPECT_TRUE(c.sleepPending());
    EXPECT_TRUE(spinUntil([&] { return sleep.sleeps == 1; }));
    EXPECT_NE(log().find("helper did not answer; sleeping anyway"), std::string::npos);
    ASSERT_FALSE(link.sent.empty());
    link.answer(false);  // too late
    QCoreApplication::processEvents();
    EXPECT_EQ(sleep.sleeps, 1);
}

TEST_F(KeepAwakeControllerTest, HelperAnswerWithinTheDeadlineSleepsOnce) {
    defaults.setNumber("keepAwake.grace", 0);
    auto& c = make();
    helperHoldsSleep(c);
    countdownRunsOut(c);
    EXPECT_NE(log().find("waiting for the helper to restore sleep"), std::string::npos);
    link.answer(false);
    EXPECT_EQ(sleep.sleeps, 1);
    EXPECT_NE(log().find("helper restored sleep; sleeping now"), std::string::npos);
    EXPECT_FALSE(spinUntil([&] { return sleep.sleeps > 1; }, 300));
}

TEST_F(KeepAwakeControllerTest, CancelWhileWaitingOnlyDropsThePendingSleep) {
    defaults.setNumber("keepAwake.grace", 0);
    auto& c = make();
    helperHoldsSleep(c);
    countdownRunsOut(c);
    c.cancelSleep();
    EXPECT_FALSE(c.sleepPending());
    EXPECT_FALSE(c.engine().isOn());
    EXPECT_FALSE(spinUntil([&] { return sleep.sleeps > 0; }, 300));
}

TEST_F(KeepAwakeControllerTest, StoredGraceOutsideReasonCountsAsAbsent) {
    const double inf = std::numeric_limits<double>::infinity();
    for (nlohmann::json stored : {nlohmann::json("soon"), nlohmann::json(-5), nlohmann::json(1e300),
                                  nlohmann::json(inf), nlohmann::json(30.0)}) {
        defaults.setValue("keepAwake.grace", stored);
        make();
        const double expected = stored == nlohmann::json(30.0) ? 30 : 120;
        EXPECT_EQ(controller->engine().settings.grace, expected) << stored.dump();
    }
}

TEST_F(KeepAwakeControllerTest, SleepWhenDoneIsStored) {
    auto& c = make();
    c.handle(KeepAwakeCommand::setSleepWhenDone(true));
    EXPECT_EQ(defaults.boolValue("keepAwake.sleepWhenDone"), true);
    EXPECT_TRUE(c.status().sleepWhenDone);
}

TEST_F(KeepAwakeControllerTest, ShutdownEndsTheSessionAndGivesTheLeaseBack) {
    auto& c = make();
    helperHoldsSleep(c);
    link.answerAtOnce = false;
    c.shutdown();
    EXPECT_FALSE(c.engine().isOn());
    EXPECT_TRUE(power.held.empty());
    EXPECT_FALSE(helper.sleepDisabled());
}

TEST_F(KeepAwakeControllerTest, LastUntilFallsBackWhenAbsentOrUnreasonable) {
    auto& c = make();
    EXPECT_EQ(c.lastUntil(), addSeconds(t0, 7200));
    defaults.setString("keepAwake.lastUntil", "tomorrow");
    EXPECT_EQ(c.lastUntil(), addSeconds(t0, 7200));
    defaults.setString("keepAwake.lastUntil", "9999-01-01T00:00:00Z");
    EXPECT_EQ(c.lastUntil(), addSeconds(t0, 7200));
    defaults.setString("keepAwake.lastUntil", iso8601::format(addSeconds(t0, 600)));
    EXPECT_EQ(c.lastUntil(), addSeconds(t0, 600));
    c.startUntil(addSeconds(t0, 5400));
    EXPECT_EQ(c.engine().mode(), KeepAwakeMode::until(addSeconds(t0, 5400)));
    EXPECT_EQ(c.lastUntil(), addSeconds(t0, 5400));
}

// Where the idle time cannot be read the user is not taken to be busy: the
// agents' session ends after its quiet period, and a sleep asked for follows.
TEST_F(KeepAwakeControllerTest, UntilAgentsFinishEndsWithNoIdleReading) {
    idle.seconds = std::nullopt;
    auto& c = make();  // the default quiet period: 120 s
    for (bool sleepWhenDone : {false, true}) {
        SCOPED_TRACE(sleepWhenDone);
        c.setSleepWhenDone(sleepWhenDone);
        sleep.sleeps = 0;
        c.start(KeepAwakeMode::untilAgentsFinish());
        EXPECT_TRUE(c.engine().isOn());
        EXPECT_FALSE(c.userActivityKnown());
        now = addSeconds(now, 121);
        c.tick();
        if (sleepWhenDone) {
            ASSERT_TRUE(c.engine().sleepAt()) << "the countdown starts";
            now = addSeconds(now, 61);
            c.tick();
        }
        EXPECT_FALSE(c.engine().isOn()) << "the session ended";
        EXPECT_EQ(sleep.sleeps, sleepWhenDone ? 1 : 0);
    }
}

// A screen saver service that takes the call and never answers: starting a
// session returns before any answer (a call that waited would have logged
// its failure already), and the session runs on without the inhibition.
TEST_F(KeepAwakeControllerTest, AScreenSaverThatNeverAnswersDoesNotHoldTheGuiThread) {
    TempFolder busFolder;
    PrivateBus bus(busFolder.path());
    if (!bus.start()) GTEST_SKIP() << "dbus-daemon could not be started";
    SilentService screenSaver(bus.address(), {ScreenSaverPowerAssertions::kService});
    ASSERT_TRUE(screenSaver.ok());
    auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "keep-awake-silent");
    ASSERT_TRUE(connection.isConnected());
    auto countLog = [] {
        std::ifstream in(AppLog::fileURL());
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.ends_with("keep awake: assertion failed -1");
        return n;
    };
    {
        ScreenSaverPowerAssertions silent(connection);
        KeepAwakeController::Readings r;
        r.now = [this] { return now; };
        r.battery = [] { return std::optional<BatteryReading>(); };
        r.thermal = [] { return StatusMetrics::Thermal::nominal; };
        KeepAwakeController c(defaults, silent, helper, idle, sleep, r);
        c.start(KeepAwakeMode::indefinite());
        EXPECT_TRUE(c.engine().isOn());
        EXPECT_FALSE(c.assertionHeld());
        EXPECT_EQ(countLog(), 0) << "start() waited for the answer";
        ASSERT_TRUE(spinUntil([&] { return screenSaver.callsReceived() == 1; }));
        c.tick();
        c.tick();
        EXPECT_EQ(screenSaver.callsReceived(), 1) << "one question at a time";
        // The call's own time-out ends it; the next reconcile asks again.
        ASSERT_TRUE(spinUntil([&] { return countLog() == 1; }, 10000));
        c.tick();
        EXPECT_TRUE(spinUntil([&] { return screenSaver.callsReceived() == 2; }));
        c.stop();
    }
    QDBusConnection::disconnectFromBus("keep-awake-silent");
}
