// The phone's trackpad gestures, pointer gain and the batcher the playout
// also uses to merge what it releases.
#include <gtest/gtest.h>

#include "TrackpadGestures.h"

using namespace tarnwick;
using G = TrackpadGestureMachine;
using H = TrackpadHaptic;
using Outs = std::vector<G::Output>;

namespace {

G::Output ev(PointerEvent::Value v) {
    return {PointerEvent{v}};
}
G::Output press(PointerButton b, std::int64_t n) {
    return ev(PointerEvent::Button{b, true, n});
}
G::Output release(PointerButton b, std::int64_t n) {
    return ev(PointerEvent::Button{b, false, n});
}
G::Output scroll(double dx, double dy, ScrollPhase p) {
    return ev(PointerEvent::Scroll{dx, dy, p});
}
G::Output haptic(H h) {
    return {h};
}
constexpr auto L = PointerButton::left;

std::vector<TrackpadTouch> at(double x, double y) {
    return {{1, x, y}};
}
std::vector<TrackpadTouch> two(double x, double y) {
    return {{1, x, y}, {2, x + 40, y}};
}
std::vector<TrackpadTouch> three(double x, double y) {
    return {{1, x, y}, {2, x + 40, y}, {3, x + 80, y}};
}

bool isPhase(const G::Output& o, ScrollPhase p) {
    const auto* e = std::get_if<PointerEvent>(&o.value);
    const auto* s = e ? std::get_if<PointerEvent::Scroll>(&e->value) : nullptr;
    return s && s->phase == p;
}

}  // namespace

TEST(TrackpadGestures, TapsCountUpToTripleAndTapThenMoveDrags) {
    G g(G::Configuration::withSensitivity(1));
    double t = 0;
    for (int count : {1, 2, 3, 3}) {
        g.update(at(100, 100), t);
        g.update(at(103, 104), t + 0.05);  // 5 pt: inside the slop, never sent
        EXPECT_EQ(g.update({}, t + 0.2), (Outs{press(L, count), release(L, count), haptic(H::click)})) << count;
        t += 0.3;
    }

    G d(G::Configuration::withSensitivity(1));
    d.update(at(100, 100), 0);
    d.update({}, 0.1);
    d.update(at(110, 100), 0.3);
    auto out = d.update(at(120, 100), 0.4);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(Outs(out.begin(), out.begin() + 2), (Outs{press(L, 1), haptic(H::dragStart)}));
    // Only the step since the previous sample, scaled by the gain at 100 pt/s.
    const double gain = PointerAcceleration::gain(100, 1);
    EXPECT_EQ(out[2], ev(PointerEvent::Move{10 * gain, 0}));
    EXPECT_TRUE(d.isDragging());
    EXPECT_EQ(d.update({}, 0.5), (Outs{release(L, 1), haptic(H::dragEnd)}));
}

TEST(TrackpadGestures, LongPressDragsAndSurvivesASecondFinger) {
    G g(G::Configuration::withSensitivity(1));
    g.update(at(50, 50), 0);
    EXPECT_TRUE(g.tick(0.4).empty());
    EXPECT_EQ(g.tick(0.5), (Outs{press(L, 1), haptic(H::dragStart)}));
    EXPECT_EQ(g.update({{1, 50, 50}, {2, 200, 200}}, 0.6), Outs{}) << "the drag follows its own finger";
    EXPECT_TRUE(g.isDragging());
    EXPECT_EQ(g.update({{2, 200, 200}}, 0.7), (Outs{release(L, 1), haptic(H::dragEnd)}));
    EXPECT_EQ(g.update({{2, 250, 200}}, 0.8), Outs{}) << "settling until every finger is up";
    g.update({}, 0.9);
    EXPECT_EQ(g.update(at(0, 0), 1.0), Outs{});

    G four(G::Configuration::withSensitivity(1));
    four.update({{1, 0, 0}, {2, 1, 1}, {3, 2, 2}, {4, 3, 3}}, 0);
    EXPECT_EQ(four.update({{1, 0, 0}, {2, 1, 1}, {3, 2, 2}, {4, 300, 300}}, 0.1), Outs{});
    EXPECT_EQ(four.update({}, 0.2), Outs{});
}

TEST(TrackpadGestures, TwoFingersRightClickScrollAndCoast) {
    G tap(G::Configuration::withSensitivity(1));
    tap.update(two(0, 0), 0);
    EXPECT_EQ(tap.update({}, 0.3),
              (Outs{press(PointerButton::right, 1), release(PointerButton::right, 1), haptic(H::rightClick)}));

    G g(G::Configuration::withSensitivity(1));
    g.update(two(0, 0), 0);
    EXPECT_EQ(g.update(two(0, 20), 0.05),
              (Outs{scroll(0, 0, ScrollPhase::began), scroll(0, 40, ScrollPhase::changed)}));
    EXPECT_EQ(g.update(two(0, 40), 0.1), (Outs{scroll(0, 40, ScrollPhase::changed), haptic(H::scrollTick)}));
    EXPECT_EQ(g.update(two(0, 55), 0.15), (Outs{scroll(0, 30, ScrollPhase::changed)}));
    EXPECT_EQ(g.update({}, 0.2), (Outs{scroll(0, 0, ScrollPhase::ended)}));
    // About 360 pt/s at lift-off: momentum until the speed decays below 15 pt/s.
    auto first = g.tick(0.216);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(isPhase(first[0], ScrollPhase::momentumBegan));
    double t = 0.216;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        t += 1.0 / 60;
        for (const auto& o : g.tick(t)) {
            ended = isPhase(o, ScrollPhase::momentumEnded);
            EXPECT_TRUE(ended || isPhase(o, ScrollPhase::momentum));
        }
    }
    EXPECT_TRUE(ended);

    G landed(G::Configuration::withSensitivity(1));
    landed.update(two(0, 0), 0);
    landed.update(two(0, 20), 0.05);
    landed.update(two(0, 40), 0.1);
    landed.update({}, 0.12);
    landed.tick(0.14);
    EXPECT_EQ(landed.update(at(5, 5), 0.15), (Outs{scroll(0, 0, ScrollPhase::momentumEnded)}));

    G slow(G::Configuration::withSensitivity(1));
    slow.update(two(0, 0), 0);
    slow.update(two(0, 20), 0.05);
    slow.update({}, 0.15);
    EXPECT_TRUE(slow.tick(0.2).empty()) << "lifted 0.1 s after the last move: no momentum";
}

TEST(TrackpadGestures, ThreeFingerSwipesFireOnceWhenOneAxisDominates) {
    G g(G::Configuration::withSensitivity(1));
    g.update(three(100, 100), 0);
    EXPECT_EQ(g.update(three(40, 90), 0.1),
              (Outs{ev(PointerEvent::Gesture{SystemGesture::spaceRight}), haptic(H::swipe)}));
    EXPECT_EQ(g.update(three(-100, 90), 0.2), Outs{});

    G diagonal(G::Configuration::withSensitivity(1));
    diagonal.update(three(100, 100), 0);
    EXPECT_EQ(diagonal.update(three(50, 40), 0.1), Outs{});
}

TEST(TrackpadGestures, CancelClosesWhatIsOpen) {
    G g(G::Configuration::withSensitivity(1));
    g.update(at(0, 0), 0);
    g.tick(0.6);
    EXPECT_EQ(g.cancel(), (Outs{release(L, 1)}));
    EXPECT_FALSE(g.isDragging());
}

TEST(PointerAcceleration, GainGrowsWithSpeedAndHasAFloor) {
    EXPECT_DOUBLE_EQ(PointerAcceleration::gain(0, 1), 1.2);
    EXPECT_DOUBLE_EQ(PointerAcceleration::gain(1200, 1), 3.6);
    EXPECT_DOUBLE_EQ(PointerAcceleration::gain(5000, 1), 3.6);
    EXPECT_DOUBLE_EQ(PointerAcceleration::gain(600, 0), PointerAcceleration::gain(600, 0.1));
    EXPECT_DOUBLE_EQ(PointerAcceleration::apply(3, 4, 0, 1).dx, 3 * 1.2);
}

TEST(PointerBatcher, MergesOnlyMotionRunsAndFlushesSixtyFourAtATime) {
    auto mv = [](double x, double y) { return PointerEvent{PointerEvent::Move{x, y}}; };
    auto sc = [](double x, double y, ScrollPhase p) { return PointerEvent{PointerEvent::Scroll{x, y, p}}; };
    const PointerEvent click{PointerEvent::Button{PointerButton::left, true, 1}};
    struct Case {
        std::vector<PointerEvent> in, out;
    };
    const Case cases[] = {
        {{mv(1, 0), mv(2, 3)}, {mv(3, 3)}},
        {{sc(1, 1, ScrollPhase::changed), sc(0, 2, ScrollPhase::changed)}, {sc(1, 3, ScrollPhase::changed)}},
        {{sc(0, 0, ScrollPhase::began), sc(0, 0, ScrollPhase::began)},
         {sc(0, 0, ScrollPhase::began), sc(0, 0, ScrollPhase::began)}},
        {{sc(1, 0, ScrollPhase::changed), sc(1, 0, ScrollPhase::momentum)},
         {sc(1, 0, ScrollPhase::changed), sc(1, 0, ScrollPhase::momentum)}},
        {{mv(1, 0), click, mv(1, 0)}, {mv(1, 0), click, mv(1, 0)}},
    };
    for (const auto& c : cases) {
        PointerBatcher b;
        for (const auto& e : c.in) b.append(e);
        EXPECT_EQ(b.flush(9), (PointerInput{9, c.out}));
        EXPECT_TRUE(b.isEmpty());
    }
    PointerBatcher many;
    for (int i = 0; i < 70; ++i) many.append(click);
    EXPECT_EQ(many.flush(1)->events.size(), 64u);
    EXPECT_EQ(many.flush(1)->events.size(), 6u);
    EXPECT_EQ(many.flush(1), std::nullopt);
}
