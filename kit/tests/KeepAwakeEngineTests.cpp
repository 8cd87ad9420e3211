#include <gtest/gtest.h>

#include "KeepAwakeEngine.h"

using namespace tarnwick;
using E = KeepAwakeEngine::Event;
using L = KeepAwakeEngine::LidStop;
using Events = KeepAwakeEngine::Events;
using Thermal = KeepAwakeEngine::Thermal;

namespace {

const Date t0 = dateFromUnixSeconds(1'800'000'000);
Date at(double s) {
    return addSeconds(t0, s);
}

KeepAwakeEngine::Settings settings(bool sleepWhenDone = false) {
    return {120, sleepWhenDone, 60, 0.2};
}

// A present, idle user with no agents, the helper ready, on mains power.
KeepAwakeEngine::Inputs in(double s, std::int64_t agents = 0, double idle = 1e6) {
    KeepAwakeEngine::Inputs i{at(s)};
    i.activeAgents = agents;
    i.userIdle = idle;
    i.lidClosedAvailable = true;
    return i;
}

E started(KeepAwakeMode m) {
    return {E::Started{m}};
}
E ended(KeepAwakeEngine::EndReason r) {
    return {E::Ended{r}};
}
E lidStopped(L l) {
    return {E::LidClosedStopped{l}};
}
E cancelled(KeepAwakeEngine::SleepCancel r) {
    return {E::SleepCancelled{r}};
}
const E kSleepNow{E::SleepNow{}};
const L kSessionEnded{L::SessionEnded{}};
using R = KeepAwakeEngine::EndReason;
using C = KeepAwakeEngine::SleepCancel;

// Brings an until-agents-finish session with sleep-when-done into its
// countdown at t0 + 120 s (sleep due at t0 + 180 s).
KeepAwakeEngine countdown(bool lid = false) {
    KeepAwakeEngine e(settings(true));
    e.start(KeepAwakeMode::untilAgentsFinish(), in(0));
    if (lid) e.setLidClosed(true, in(0));
    EXPECT_EQ(e.update(in(120)), (Events{{E::SleepScheduled{at(180)}}}));
    return e;
}

}  // namespace

TEST(KeepAwakeEngine, TypicalEventLists) {
    {
        KeepAwakeEngine e(settings());
        EXPECT_EQ(e.start(KeepAwakeMode::duration(1800), in(0)), Events{started(KeepAwakeMode::duration(1800))});
        EXPECT_EQ(e.endsAt(), at(1800));
    }
    {
        auto e = countdown();
        EXPECT_EQ(e.start(KeepAwakeMode::untilAgentsFinish(), in(121, 1)),
                  (Events{cancelled(C::stopped), started(KeepAwakeMode::untilAgentsFinish())}));
    }
    {
        KeepAwakeEngine e(settings());
        e.start(KeepAwakeMode::duration(60), in(0));
        e.setLidClosed(true, in(0));
        EXPECT_EQ(e.update(in(60)), (Events{lidStopped(kSessionEnded), ended(R::timeUp)}));
    }
    {
        KeepAwakeEngine e(settings());
        e.start(KeepAwakeMode::indefinite(), in(0));
        e.setLidClosed(true, in(0));
        auto i = in(5);
        i.onBattery = true;
        i.batteryLevel = 0.15;
        EXPECT_EQ(e.update(i), Events{lidStopped(L{L::LowBattery{0.15}})});
        EXPECT_TRUE(e.isOn());
    }
    {
        KeepAwakeEngine e(settings());
        e.start(KeepAwakeMode::untilAgentsFinish(), in(0));
        EXPECT_EQ(e.update(in(120)), Events{ended(R::agentsFinished)});
    }
    {
        auto e = countdown(true);
        EXPECT_EQ(e.update(in(180)), (Events{lidStopped(kSessionEnded), ended(R::agentsFinished), kSleepNow}));
    }
    {
        auto e = countdown();
        EXPECT_EQ(e.update(in(130, 0, 1)), (Events{cancelled(C::userActive), ended(R::agentsFinished)}));
    }
    {
        auto e = countdown();
        EXPECT_EQ(e.update(in(130, 1)), Events{cancelled(C::agentStarted)});
        EXPECT_TRUE(e.isOn());
    }
    {
        auto e = countdown(true);
        EXPECT_EQ(e.cancelSleep(in(130)), (Events{cancelled(C::keepAwake), started(KeepAwakeMode::duration(3600))}));
        EXPECT_EQ(e.endsAt(), at(3730));
        EXPECT_TRUE(e.lidClosed());
    }
    {
        auto e = countdown(true);
        EXPECT_EQ(e.stop(), (Events{cancelled(C::stopped), lidStopped(kSessionEnded), ended(R::stopped)}));
    }
}

TEST(KeepAwakeEngine, IgnoresStartsThatEndBeforeTheyBegin) {
    KeepAwakeEngine e(settings());
    e.start(KeepAwakeMode::indefinite(), in(0));
    const auto before = e;
    EXPECT_TRUE(e.start(KeepAwakeMode::duration(0), in(1)).empty());
    EXPECT_TRUE(e.start(KeepAwakeMode::until(at(1)), in(1)).empty());
    EXPECT_EQ(e, before);
}

TEST(KeepAwakeEngine, TimedSessionEndsExactlyAtItsEnd) {
    KeepAwakeEngine e(settings());
    e.start(KeepAwakeMode::duration(1), in(0));
    EXPECT_TRUE(e.update(in(0.999)).empty());
    EXPECT_EQ(e.update(in(1)), Events{ended(R::timeUp)});
    EXPECT_FALSE(e.isOn());
}

TEST(KeepAwakeEngine, HugeDurationStaysADistantEnd) {
    KeepAwakeEngine e(settings());
    e.start(KeepAwakeMode::duration(INT64_MAX), in(0));
    ASSERT_TRUE(e.endsAt());
    EXPECT_GT(*e.endsAt(), at(50.0 * 365 * 24 * 3600));
    EXPECT_TRUE(e.update(in(10)).empty());
}

TEST(KeepAwakeEngine, QuietPeriodNeedsNoAgentsAndAnIdleUser) {
    KeepAwakeEngine e(settings());
    e.start(KeepAwakeMode::untilAgentsFinish(), in(0));
    EXPECT_EQ(e.finishingAt(), at(120));
    EXPECT_TRUE(e.update(in(119, 0, 500)).empty());
    EXPECT_TRUE(e.update(in(120, 0, 10)).empty());  // the user is still at it
    EXPECT_TRUE(e.update(in(200, 0, 119)).empty());
    EXPECT_EQ(e.update(in(201, 0, 120)), Events{ended(R::agentsFinished)});
}

TEST(KeepAwakeEngine, AgentsRestartTheQuietPeriod) {
    KeepAwakeEngine e(settings());
    e.start(KeepAwakeMode::untilAgentsFinish(), in(0, 2));
    EXPECT_EQ(e.finishingAt(), std::nullopt);
    e.update(in(10, 0));
    EXPECT_EQ(e.agentsDoneSince(), at(10));
    e.update(in(50, 1));
    EXPECT_EQ(e.finishingAt(), std::nullopt);
    EXPECT_EQ(e.activeAgents(), 1);
}

TEST(KeepAwakeEngine, CountdownUserToleranceAndStatus) {
    auto e = countdown();
    EXPECT_EQ(e.finishingAt(), std::nullopt);
    EXPECT_EQ(e.status(true).sleepAt, at(180));
    EXPECT_TRUE(e.update(in(122, 0, 1.6)).empty());  // within the half-second tolerance
    EXPECT_EQ(e.update(in(180, 0, 59.5)), (Events{ended(R::agentsFinished), kSleepNow}));

    auto f = countdown();
    EXPECT_EQ(f.update(in(122, 0, 1)), (Events{cancelled(C::userActive), ended(R::agentsFinished)}));

    auto g = countdown();
    EXPECT_EQ(g.update(in(122, 2, 0)), Events{cancelled(C::agentStarted)});  // agents are tested first

    auto h = countdown();
    h.settings.sleepWhenDone = false;  // does not cancel a running countdown
    EXPECT_EQ(h.update(in(180)), (Events{ended(R::agentsFinished), kSleepNow}));
}

TEST(KeepAwakeEngine, LidClosedRail) {
    struct Case {
        const char* name;
        bool available;
        bool onBattery;
        std::optional<double> level;
        Thermal thermal;
        std::optional<L> refusal;
    } cases[] = {
        {"helper missing", false, false, {}, Thermal::nominal, L{L::Unavailable{}}},
        {"battery at the threshold", true, true, 0.2, Thermal::nominal, std::nullopt},
        {"battery below", true, true, 0.19, Thermal::nominal, L{L::LowBattery{0.19}}},
        {"low but on mains", true, false, 0.05, Thermal::nominal, std::nullopt},
        {"no battery level", true, true, std::nullopt, Thermal::nominal, std::nullopt},
        {"fair", true, false, {}, Thermal::fair, std::nullopt},
        {"serious", true, false, {}, Thermal::serious, L{L::Heat{Thermal::serious}}},
        {"critical", true, false, {}, Thermal::critical, L{L::Heat{Thermal::critical}}},
    };
    for (const auto& c : cases) {
        KeepAwakeEngine e(settings());
        e.start(KeepAwakeMode::indefinite(), in(0));
        auto i = in(1);
        i.lidClosedAvailable = c.available;
        i.onBattery = c.onBattery;
        i.batteryLevel = c.level;
        i.thermal = c.thermal;
        auto events = e.setLidClosed(true, i);
        if (c.refusal) {
            EXPECT_EQ(events, Events{lidStopped(*c.refusal)}) << c.name;
            EXPECT_FALSE(e.lidClosed()) << c.name;
        } else {
            EXPECT_EQ(events, Events{{E::LidClosedStarted{}}}) << c.name;
            EXPECT_TRUE(e.lidClosed()) << c.name;
        }
    }
}

TEST(KeepAwakeEngine, LidClosedOnOffAndWhileOff) {
    KeepAwakeEngine e(settings());
    EXPECT_TRUE(e.setLidClosed(true, in(0)).empty());
    e.start(KeepAwakeMode::indefinite(), in(0));
    e.setLidClosed(true, in(0));
    EXPECT_TRUE(e.setLidClosed(true, in(0)).empty());
    auto gone = in(1);
    gone.lidClosedAvailable = false;
    EXPECT_EQ(e.update(gone), Events{lidStopped(L{L::Unavailable{}})});
    EXPECT_TRUE(e.isOn());
    e.setLidClosed(true, in(2));
    EXPECT_EQ(e.setLidClosed(false, in(3)), Events{lidStopped(L{L::TurnedOff{}})});
    EXPECT_TRUE(e.setLidClosed(false, in(3)).empty());
}

TEST(KeepAwakeEngine, AgentCountWhileOffAndNegative) {
    KeepAwakeEngine e(settings());
    EXPECT_TRUE(e.stop().empty());
    EXPECT_TRUE(e.cancelSleep(in(0)).empty());
    e.start(KeepAwakeMode::indefinite(), in(0, -3));
    EXPECT_EQ(e.activeAgents(), 0);
    e.update(in(1, 4));
    e.stop();
    EXPECT_TRUE(e.update(in(2, 9)).empty());
    EXPECT_EQ(e.status(false).activeAgents, 4);
}

TEST(KeepAwakeEngine, DescribesEventsForTheLog) {
    EXPECT_EQ(describe(started(KeepAwakeMode::duration(1800))), "started(duration(1800))");
    EXPECT_EQ(describe(lidStopped(L{L::LowBattery{0.15}})), "lidClosedStopped(lowBattery(0.15))");
    EXPECT_EQ(describe(lidStopped(L{L::Heat{Thermal::critical}})), "lidClosedStopped(heat(critical))");
    EXPECT_EQ(describe(cancelled(C::userActive)), "sleepCancelled(userActive)");
    EXPECT_EQ(describe(kSleepNow), "sleepNow");
}
