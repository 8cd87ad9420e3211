// The jitter buffer, the smoother and the rate meter of the phone's pointer
// stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "PointerPlayout.h"

using namespace tarnwick;

namespace {

PointerEvent mv(double x, double y) {
    return {PointerEvent::Move{x, y}};
}
PointerEvent click(bool down) {
    return {PointerEvent::Button{PointerButton::left, down, 1}};
}

}  // namespace

TEST(PointerPlayout, DelayFollowsTheNinetiethPercentileOfLateness) {
    PointerPlayout p(0.008, 0.07);
    p.add({mv(1, 0)}, 0, 100);
    EXPECT_DOUBLE_EQ(p.delay(), 0.008);
    EXPECT_TRUE(p.due(100.0079).empty());
    EXPECT_EQ(p.due(100.008), (std::vector<PointerEvent>{mv(1, 0)}));
    for (int i = 1; i < 9; ++i) p.add({mv(1, 0)}, i * 0.01, 100 + i * 0.01);
    p.add({mv(1, 0)}, 0.09, 100.09 + 0.02);  // tenth sample, 0.02 late: index 9 of 10
    EXPECT_NEAR(p.delay(), 0.024, 1e-9);

    // Falls slowly below the band, holds inside it.
    PointerPlayout q(0.008, 0.07);
    q.add({mv(1, 0)}, 0, 100);
    q.add({mv(1, 0)}, 1, 101 + 0.046);  // target 0.05 (one of two samples is late)
    EXPECT_NEAR(q.delay(), 0.05, 1e-9);
}

TEST(PointerPlayout, BaselineCreepsAfterFiveSecondsAndReBaselinesBeyondThirty) {
    struct Case {
        double sent, received;
        double expectedDelay;  // with one earlier on-time sample
    };
    // 31 s above the baseline re-baselines (lateness 0); 29 s does not (lateness
    // 29 caps the target at maxDelay).
    const Case cases[] = {{1, 1 + 100 + 31, 0.008}, {1, 1 + 100 + 29, 0.07}};
    for (const auto& c : cases) {
        PointerPlayout p(0.008, 0.07);
        p.add({mv(1, 0)}, 0, 100);
        p.add({mv(1, 0)}, c.sent, c.received);
        EXPECT_NEAR(p.delay(), c.expectedDelay, 1e-9) << c.received;
    }
    // Ten seconds after the baseline a batch 0.005 above it is within the
    // allowed creep (0.01) and becomes the new baseline; one second after, the
    // same batch is 0.005 late.
    PointerPlayout creep(0.008, 0.07);
    creep.add({mv(1, 0)}, 0, 100);
    creep.add({mv(1, 0)}, 10, 110.005);
    EXPECT_DOUBLE_EQ(creep.delay(), 0.008);
    PointerPlayout early(0.008, 0.07);
    early.add({mv(1, 0)}, 0, 100);
    early.add({mv(1, 0)}, 1, 101.005);
    EXPECT_NEAR(early.delay(), 0.009, 1e-9);
}

TEST(PointerPlayout, PlayTimesNeverGoBackwardsOrBeyondMaxDelay) {
    PointerPlayout p(0.008, 0.07);
    p.add({mv(1, 0)}, 0, 100);
    p.add({click(true)}, -0.5, 100.0);  // would play 0.5 s earlier: takes the same time
    EXPECT_EQ(p.due(100.008).size(), 2u);

    // Entries at 1.0, 1.0 and 1.2 with now 1.1: the first two, merged.
    PointerPlayout d(0.008, 0.07);
    d.add({mv(1, 0)}, 0, 0.992);
    d.add({mv(2, 0)}, 0.1, 1.092);
    d.add({mv(4, 0)}, 0.2, 1.192);
    EXPECT_EQ(d.due(1.1), (std::vector<PointerEvent>{mv(3, 0)}));
    EXPECT_FALSE(d.isEmpty());
    EXPECT_EQ(d.drain(), (std::vector<PointerEvent>{mv(4, 0)}));
    EXPECT_TRUE(d.isEmpty());
}

TEST(PointerPlayout, DueReturnsEverythingBeyondOneBatchAndTheQueueStaysBounded) {
    PointerPlayout p(0.008, 0.07);
    std::vector<PointerEvent> clicks;
    for (int i = 0; i < 50; ++i) {
        clicks.push_back(click(true));
        clicks.push_back(click(false));
    }
    p.add(clicks, 0, 100);
    EXPECT_EQ(p.due(101), clicks) << "a hundred unmergeable events, none lost";

    // Ten thousand events while no frame runs: the queue stays bounded and
    // what it drops is motion, not the presses.
    PointerPlayout q(0.008, 0.07);
    for (int i = 0; i < 10000 / 64; ++i) {
        std::vector<PointerEvent> batch(63, mv(1, 1));
        batch.push_back(click(i % 2 == 0));
        q.add(batch, i * 0.01, 100 + i * 0.01);
    }
    EXPECT_LE(q.queued(), PointerPlayout::kMaxQueued);
    auto all = q.drain();
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(),
                      [](const PointerEvent& e) { return std::holds_alternative<PointerEvent::Button>(e.value); }),
        10000 / 64);
}

TEST(PointerPlayout, AnAbsurdSendTimeDoesNotStallPlayback) {
    PointerPlayout p(0.008, 0.07);
    p.add({mv(1, 0)}, double(std::numeric_limits<std::uint64_t>::max()) / 1000, 100);
    p.add({mv(2, 0)}, 1, 101);
    EXPECT_EQ(p.due(101.07), (std::vector<PointerEvent>{mv(3, 0)}));
    p.add({mv(4, 0)}, 2, 102);
    EXPECT_EQ(p.due(102.008), (std::vector<PointerEvent>{mv(4, 0)})) << "the baseline recovered";
}

TEST(PointerSmoother, ReleasesInProportionToTheWindow) {
    PointerSmoother s(0.02, 0.02);  // the window is pinned at 0.02
    EXPECT_EQ(s.tick(0), std::nullopt);
    s.add(10, 0, 0);
    EXPECT_EQ(s.tick(0.01), (PointerSmoother::Motion{5, 0}));

    PointerSmoother small(0.02, 0.02);
    small.tick(0);
    small.add(0.3, 0.2, 0);
    EXPECT_EQ(small.tick(0.01), (PointerSmoother::Motion{0.3, 0.2})) << "remainders under 0.25 go at once";
    EXPECT_TRUE(small.isIdle());
    EXPECT_EQ(small.flush(), std::nullopt);

    PointerSmoother paused(1.0 / 120, 0.05);
    paused.add(100, 0, 0);
    EXPECT_EQ(paused.tick(0.001), (PointerSmoother::Motion{50, 0}));
    EXPECT_EQ(paused.tick(0.2), (PointerSmoother::Motion{50, 0})) << "input paused: everything goes";
}

TEST(PointerSmoother, WindowFollowsArrivalGapsIgnoringPauses) {
    PointerSmoother s(1.0 / 120, 0.05);
    s.add(0, 0, 0);
    s.add(0, 0, 0.25);  // a pause: no change
    EXPECT_DOUBLE_EQ(s.window(), 1.0 / 60);
    s.add(0, 0, 0.35);  // a gap of 0.1 counts as 0.05
    EXPECT_NEAR(s.window(), 0.8 / 60 + 0.01 + 0.2 * (0.05 - 1.0 / 60), 1e-12);
}

TEST(InputRateMeter, ReportsAfterTheIntervalWithTwoBatchesAndFormatsItsLine) {
    InputRateMeter m(2);
    m.batch(10, std::nullopt);
    EXPECT_EQ(m.report(12.5), std::nullopt) << "one batch only";
    m.batch(10.02, 0.004);
    m.batch(10.6, 0.002);  // a gap over 0.5 s is not counted
    m.output(120);
    EXPECT_EQ(m.report(11.9), std::nullopt) << "1.9 s into the window";
    auto r = m.report(12);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->batchHz, 1.5);
    EXPECT_DOUBLE_EQ(r->outputHz, 60);
    EXPECT_NEAR(r->gapMax, 0.02, 1e-9);
    EXPECT_EQ(r->latenessP95, 0.004);
    EXPECT_EQ(m.report(20), std::nullopt) << "a new window has started";

    const InputRateMeter::Report line{59.6, 120, 0.0167, 0.0331, 0.12, std::nullopt};
    EXPECT_EQ(line.line(), "in 60 Hz (gap p50 16.7, p95 33.1, max 120.0 ms), out 120 Hz");
    auto late = line;
    late.latenessP95 = 0.0123;
    EXPECT_EQ(late.line(), "in 60 Hz (gap p50 16.7, p95 33.1, max 120.0 ms), out 120 Hz, late p95 12.3 ms");
}
