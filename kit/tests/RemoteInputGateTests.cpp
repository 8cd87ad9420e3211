// Admission, the cleaning of pointer and keyboard batches from the phone, and
// the stale filter that drops only the motion of a late batch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RemoteInputGate.h"

using namespace tarnwick;
using Gate = RemoteInputGate;

namespace {

PointerEvent move(double dx, double dy) {
    return {PointerEvent::Move{dx, dy}};
}
PointerEvent scroll(double dx, double dy, ScrollPhase p) {
    return {PointerEvent::Scroll{dx, dy, p}};
}
PointerEvent button(bool down, std::int64_t count) {
    return {PointerEvent::Button{PointerButton::right, down, count}};
}
PointerEvent gesture() {
    return {PointerEvent::Gesture{SystemGesture::appExpose}};
}
KeyEvent text(std::string s) {
    return {KeyEvent::Text{std::move(s)}};
}
KeyEvent key() {
    return {KeyEvent::Key{SpecialKey::tab, KeyModifiers::shift()}};
}
KeyEvent shortcut(std::string s) {
    return {KeyEvent::Shortcut{std::move(s), KeyModifiers::command()}};
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(RemoteInputGate, LockedWinsOverMissingPermission) {
    EXPECT_EQ(Gate::refusal(true, false), Gate::Refusal::locked);
    EXPECT_EQ(Gate::refusal(true, true), Gate::Refusal::locked);
    EXPECT_EQ(Gate::refusal(false, false), Gate::Refusal::needsAccessibility);
    EXPECT_EQ(Gate::refusal(false, true), std::nullopt);
    for (auto r : {Gate::Refusal::locked, Gate::Refusal::needsAccessibility})
        EXPECT_EQ(Gate::refusalFromRaw(Gate::rawValue(r)), r);
    EXPECT_EQ(Gate::refusalFromRaw("Locked"), std::nullopt);
}

TEST(RemoteInputGate, PointerBatchIsCutToSixtyFourBeforeDroppingAndClamped) {
    PointerInput in{7, std::vector<PointerEvent>(70, move(1, 1))};
    EXPECT_EQ(Gate::sanitized(in, 2000)->events.size(), 64u);
    in.events[2] = move(0, kNaN);
    EXPECT_EQ(Gate::sanitized(in, 2000)->events.size(), 63u) << "the 65th is not pulled in";

    struct Case {
        PointerEvent in;
        std::optional<PointerEvent> out;
    };
    const Case cases[] = {
        {move(5000, -5000), move(2000, -2000)},
        {scroll(-2000, 1999.5, ScrollPhase::momentum), scroll(-2000, 1999.5, ScrollPhase::momentum)},
        {move(kInf, 0), std::nullopt},
        {scroll(1, kNaN, ScrollPhase::changed), std::nullopt},
        {move(1e300, -1e300), move(2000, -2000)},
        {button(true, 0), button(true, 1)},
        {button(false, -5), button(false, 1)},
        {button(true, 3), button(true, 3)},
        {button(true, 7), button(true, 3)},
        {button(true, std::numeric_limits<std::int64_t>::min()), button(true, 1)},
        {gesture(), gesture()},
    };
    for (const auto& c : cases) {
        auto out = Gate::sanitized(PointerInput{1, {c.in}}, 2000);
        if (c.out)
            EXPECT_EQ(out, (PointerInput{1, {*c.out}})) << cjson::encode(c.in);
        else
            EXPECT_EQ(out, std::nullopt) << cjson::encode(c.in);
    }
    EXPECT_EQ(Gate::sanitized(PointerInput{1, {}}, 2000), std::nullopt);
}

TEST(RemoteInputGate, TextLosesControlCharactersAndIsCutInScalars) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"a\x07"
         "b\tc\r\nd",
         "ab\tc\nd"},
        {"x\xE2\x80\x8D"
         "y\xC2\x85z\x7F",
         "xyz"},                                         // zero-width joiner (Cf), NEL and DEL (Cc)
        {std::string("\x1B\x00\x01", 3), std::nullopt},  // only control characters
        {std::string(600, 'x'), std::string(512, 'x')},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // one scalar outside the BMP stays whole
        {"a\xFF"
         "b",
         "ab"},  // a malformed byte is nothing to type
    };
    for (const auto& c : cases) {
        auto out = Gate::sanitized(KeyboardInput{{text(c.in)}});
        if (c.out)
            EXPECT_EQ(out, (KeyboardInput{{text(*c.out)}})) << c.in;
        else
            EXPECT_EQ(out, std::nullopt) << c.in;
    }
    // 512 scalars, not bytes: 600 emoji keep 512 whole ones.
    std::string emoji;
    for (int i = 0; i < 600; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(std::get<KeyEvent::Text>(Gate::sanitized(KeyboardInput{{text(emoji)}})->events[0].value).text.size(),
              512u * 4);
}

TEST(RemoteInputGate, KeyboardBatchKeepsKeysAndTheFirstCharacterOfShortcuts) {
    EXPECT_EQ(Gate::sanitized(KeyboardInput{{shortcut("cmd"), key(), shortcut(""), shortcut("e\xCC\x81x")}}),
              (KeyboardInput{{shortcut("c"), key(), shortcut("e\xCC\x81")}}));
    KeyboardInput beyond{std::vector<KeyEvent>(64, text("\x07"))};
    beyond.events.push_back(key());
    EXPECT_EQ(Gate::sanitized(beyond), std::nullopt) << "the key lies beyond the first 64";
    // Ten kilobytes of text with control characters in it: bounded, no crash.
    std::string big;
    for (int i = 0; i < 2500; ++i) big += "ab\x01\n";
    auto out = Gate::sanitized(KeyboardInput{{text(big)}});
    ASSERT_TRUE(out);
    EXPECT_EQ(std::get<KeyEvent::Text>(out->events[0].value).text.size(), 512u);
}

TEST(StaleInputFilter, LateBatchesLoseOnlyMotionAndTheBaselineFollowsTheBestTransit) {
    StaleInputFilter f(0.25);
    const std::vector<PointerEvent> all{
        move(1, 1),      scroll(1, 1, ScrollPhase::began),    scroll(1, 1, ScrollPhase::changed),
        button(true, 1), scroll(1, 1, ScrollPhase::momentum), scroll(0, 0, ScrollPhase::momentumEnded),
        gesture(),       scroll(0, 0, ScrollPhase::ended),    scroll(0, 0, ScrollPhase::momentumBegan),
    };
    const std::vector<PointerEvent> stateOnly{all[1], all[3], all[5], all[6], all[7], all[8]};
    struct Step {
        std::uint64_t sentMs;
        double received;
        bool whole;
        double lateness;
    };
    const Step steps[] = {
        {1000, 100.0, true, 0},    // baseline 99.0
        {2000, 101.2, true, 0.2},  // within tolerance
        {3000, 102.5, false, 0.5},
        {4000, 102.9, true, 0},  // baseline falls to 98.9
        {5000, 98.9 + 5 + 29.5, false, 29.5},
        {6000, 98.9 + 6 + 30.5, true, 0},  // more than 30 s worse: a new baseline
    };
    for (const auto& s : steps) {
        auto out = f.filter(PointerInput{s.sentMs, all}, s.received);
        EXPECT_EQ(out, s.whole ? all : stateOnly) << s.sentMs;
        EXPECT_NEAR(f.lastLateness(), s.lateness, 1e-9) << s.sentMs;
    }
    f.reset();
    EXPECT_EQ(f.filter(PointerInput{7000, all}, 500.0), all) << "after reset the next batch is the baseline";
    EXPECT_EQ(f.lastLateness(), 0);
}

TEST(StaleInputFilter, ExtremeSendTimesRecoverTheBaseline) {
    StaleInputFilter f(0.25);
    const std::vector<PointerEvent> clicks{button(true, 1), move(1, 0)};
    f.filter(PointerInput{std::numeric_limits<std::uint64_t>::max(), clicks}, 10.0);
    EXPECT_EQ(f.filter(PointerInput{1000, clicks}, 11.0), clicks) << "an absurd baseline is replaced";
    EXPECT_EQ(f.filter(PointerInput{2000, clicks}, 12.0), clicks);
    f.filter(PointerInput{std::numeric_limits<std::uint64_t>::max(), clicks}, 13.0);
    EXPECT_EQ(f.filter(PointerInput{3000, clicks}, 14.0), clicks);
}
