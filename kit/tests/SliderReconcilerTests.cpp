// A slider the other end owns: throttled sends while dragging, the user's
// value held after release until the remote confirms it or time runs out.
#include <gtest/gtest.h>

#include "SliderReconciler.h"

using namespace tarnwick;
using S = SliderReconciler;

namespace {
S::Date at(double seconds) {
    return S::Date{} + std::chrono::duration_cast<S::Date::duration>(std::chrono::duration<double>(seconds));
}
}  // namespace

TEST(SliderReconciler, ThrottlesWhileDraggingAndSendsTheFinalValueAtOnce) {
    S s(0.1, 1.0, 0.02);
    EXPECT_EQ(s.drag(0.5, at(10)), S::Send{S::SendNow{0.5}});
    auto later = s.drag(0.6, at(10.04));
    ASSERT_TRUE(std::holds_alternative<S::SendAfter>(later));
    EXPECT_NEAR(std::get<S::SendAfter>(later).seconds, 0.06, 1e-6);
    EXPECT_EQ(s.flush(at(10.1)), S::Send{S::SendNow{0.6}});
    EXPECT_EQ(s.flush(at(10.2)), S::Send{S::SendNone{}});
    EXPECT_EQ(s.drag(0.6, at(10.3)), S::Send{S::SendNone{}}) << "back at the value sent last";
    S t(0.1, 1.0, 0.02);
    t.drag(0.5, at(0));
    t.drag(0.8, at(0.01));
    EXPECT_EQ(t.release(at(0.02)), 0.8) << "the throttle does not hold back the final value";
    EXPECT_EQ(t.phase(), S::Phase{S::Settling{at(1.02)}});

    S none(0.1, 1.0, 0.02);
    EXPECT_EQ(none.release(at(0)), std::nullopt);
    EXPECT_EQ(none.phase(), S::Phase{S::Idle{}});
}

TEST(SliderReconciler, HoldsTheUsersValueUntilConfirmedOrTimedOut) {
    S s(0.1, 1.0, 0.02);
    s.drag(0.6, at(0));
    s.remoteChanged(0.1, at(0.05));
    EXPECT_EQ(s.displayed(0.1, at(0.05)), 0.6) << "a drag is never overridden";
    s.release(at(0.1));
    s.remoteChanged(0.5, at(0.2));
    EXPECT_EQ(s.displayed(0.5, at(0.2)), 0.6);
    EXPECT_TRUE(s.isHolding(at(0.2)));
    s.remoteChanged(0.61, at(0.3));
    EXPECT_EQ(s.phase(), S::Phase{S::Idle{}});
    EXPECT_EQ(s.displayed(0.61, at(0.3)), 0.61);

    S timeout(0.1, 1.0, 0.02);
    EXPECT_EQ(timeout.set(0.9, at(0)), 0.9);
    EXPECT_EQ(timeout.set(0.9, at(0.1)), std::nullopt);
    EXPECT_EQ(timeout.displayed(0.2, at(0.5)), 0.9);
    EXPECT_EQ(timeout.displayed(0.2, at(1.2)), 0.2) << "past the timeout, before any report";
    EXPECT_FALSE(timeout.isHolding(at(1.2)));
    timeout.remoteChanged(0.2, at(1.3));
    EXPECT_EQ(timeout.phase(), S::Phase{S::Idle{}});
    EXPECT_EQ(timeout.target(), std::nullopt);
}
