#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "SleepDisableLease.h"

using namespace tarnwick;

namespace {

const Date t0 = dateFromUnixSeconds(1'800'000'000);
Date at(double s) {
    return addSeconds(t0, s);
}

// Records every apply and answers from a script (true once the script is spent).
struct Switch {
    std::vector<bool> calls;
    std::vector<bool> answers;
    SleepDisableLease book{[this](bool disabled) {
        calls.push_back(disabled);
        if (answers.empty()) return true;
        bool ok = answers.front();
        answers.erase(answers.begin());
        return ok;
    }};
};

}  // namespace

TEST(SleepDisableLease, StartForcesSleepBackOnOnce) {
    Switch s;
    EXPECT_TRUE(s.calls.empty());
    s.book.start();
    EXPECT_EQ(s.calls, std::vector<bool>{false});
    EXPECT_EQ(s.book.applied(), false);
    EXPECT_FALSE(s.book.isSleepDisabled());
}

TEST(SleepDisableLease, ClampsLeaseAndCountsNonFiniteAsMinimum) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double lease;
        double stored;
    } cases[] = {{0.2, 1}, {500, 120}, {-4, 1}, {1, 1}, {90, 90}, {120, 120}, {NAN, 1}, {inf, 1}, {-inf, 1}};
    for (const auto& c : cases) {
        Switch s;
        s.book.start();
        s.book.enable(1, c.lease, t0);
        EXPECT_EQ(s.book.expiry(1), at(c.stored)) << c.lease;
    }
}

TEST(SleepDisableLease, AppliesOnlyOnChangeOfWantedState) {
    Switch s;
    s.book.start();
    EXPECT_TRUE(s.book.enable(1, 90, t0));
    EXPECT_TRUE(s.book.enable(2, 90, t0));      // already held: nothing to do
    EXPECT_TRUE(s.book.enable(1, 90, at(30)));  // a renewal costs nothing either
    EXPECT_EQ(s.calls, (std::vector<bool>{false, true}));
    EXPECT_EQ(s.book.holders(), 2u);

    s.book.disable(1);
    EXPECT_EQ(s.calls.size(), 2u);
    EXPECT_TRUE(s.book.isSleepDisabled());
    s.book.clientGone(2);
    EXPECT_EQ(s.calls, (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(s.book.isSleepDisabled());
    s.book.disable(7);  // holds nothing: harmless
    EXPECT_EQ(s.calls.size(), 3u);
}

TEST(SleepDisableLease, TickDropsLeasesExpiringAtOrBeforeNow) {
    Switch s;
    s.book.start();
    s.book.enable(1, 10, t0);
    s.book.enable(2, 20, t0);
    s.book.tick(at(9.999));
    EXPECT_EQ(s.book.holders(), 2u);
    s.book.tick(at(10));
    EXPECT_EQ(s.book.holders(), 1u);
    EXPECT_TRUE(s.book.isSleepDisabled());
    s.book.tick(at(20));
    EXPECT_EQ(s.book.holders(), 0u);
    EXPECT_EQ(s.calls, (std::vector<bool>{false, true, false}));
}

TEST(SleepDisableLease, RenewalReplacesExpiryEvenWhenShorter) {
    Switch s;
    s.book.start();
    s.book.enable(1, 120, t0);
    s.book.enable(1, 5, t0);
    EXPECT_EQ(s.book.expiry(1), at(5));
}

TEST(SleepDisableLease, FailedDisableIsNotRememberedAndIsRetriedAtTick) {
    Switch s;
    s.book.start();
    s.answers = {false};
    EXPECT_FALSE(s.book.enable(1, 90, t0));
    EXPECT_EQ(s.book.applied(), false);
    s.book.tick(at(10));
    EXPECT_EQ(s.calls, (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(s.book.isSleepDisabled());
}

TEST(SleepDisableLease, FailedDisableFromUnknownRecordsAllowed) {
    Switch s;
    s.answers = {false};
    EXPECT_FALSE(s.book.enable(1, 90, t0));
    EXPECT_EQ(s.book.applied(), false);
}

TEST(SleepDisableLease, FailedRestoreLeavesStateUnknownAndRetriesEveryCall) {
    Switch s;
    s.book.start();
    s.book.enable(1, 90, t0);
    s.answers = {false, false, false};
    s.book.disable(1);
    EXPECT_EQ(s.book.applied(), std::nullopt);
    EXPECT_FALSE(s.book.isSleepDisabled());
    s.book.tick(at(10));
    s.book.clientGone(3);
    s.book.disable(4);  // the script is spent: this one succeeds
    EXPECT_EQ(s.calls, (std::vector<bool>{false, true, false, false, false, false}));
    EXPECT_EQ(s.book.applied(), false);
    s.book.tick(at(20));
    EXPECT_EQ(s.calls.size(), 6u);
}

TEST(SleepDisableLease, ShutdownForcesRestoreEvenWhenAlreadyAllowed) {
    Switch s;
    s.book.start();
    s.book.shutdown();
    EXPECT_EQ(s.calls, (std::vector<bool>{false, false}));
    s.book.enable(1, 90, t0);
    s.book.shutdown();
    EXPECT_EQ(s.book.holders(), 0u);
    EXPECT_EQ(s.calls.back(), false);
}
