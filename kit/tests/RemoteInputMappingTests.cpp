// Wheel direction and whole-pixel steps, keeping the pointer on a screen, key
// codes, text pieces, and the focus classifier and debouncer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "RemoteInputMapping.h"

using namespace tarnwick;
using M = RemoteInputMapping;
using Piece = M::TextPiece;

TEST(RemoteInputMapping, WheelDirectionAndResidueLoseNoFraction) {
    EXPECT_EQ(M::wheelDelta(3, -4.5, true), (M::Delta{3, -4.5}));
    EXPECT_EQ(M::wheelDelta(3, -4.5, false), (M::Delta{-3, 4.5}));

    M::Residue r;
    EXPECT_EQ(r.take(2.7, -2.7), (M::WholeSteps{2, -2}));
    EXPECT_NEAR(r.stored().x, 0.7, 1e-9);
    EXPECT_EQ(r.take(0.4, -0.4), (M::WholeSteps{1, -1}));
    EXPECT_NEAR(r.stored().y, -0.1, 1e-9);

    M::Residue steps;
    std::vector<std::int32_t> ys;
    for (int i = 0; i < 8; ++i) ys.push_back(steps.take(0, 0.25).y);
    EXPECT_EQ(ys, (std::vector<std::int32_t>{0, 0, 0, 1, 0, 0, 0, 1}));
    M::Residue three;
    EXPECT_EQ(three.take(0, 0.6).y, 0);
    EXPECT_EQ(three.take(0, 0.6).y, 1);
    EXPECT_EQ(three.take(0, 0.6).y, 0);
    EXPECT_NEAR(three.stored().y, 0.8, 1e-9);
    three.reset();
    EXPECT_EQ(three.stored(), (M::Delta{0, 0}));

    M::Residue wild;
    EXPECT_EQ(wild.take(1e12, -1e12), (M::WholeSteps{INT32_MAX, INT32_MIN}));
    EXPECT_EQ(wild.take(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()),
              (M::WholeSteps{0, 0}));
    EXPECT_EQ(wild.take(0.5, 0.5), (M::WholeSteps{0, 0})) << "a bad step leaves the fractions usable";
}

TEST(RemoteInputMapping, ClampKeepsThePointerOnTheNearestScreen) {
    const std::vector<RectD> one{{0, 0, 1440, 900}};
    const std::vector<RectD> two{{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};
    struct Case {
        const std::vector<RectD>& screens;
        PointD in, out;
    };
    const std::vector<RectD> none, empty{{0, 0, 0, 0}};
    const Case cases[] = {
        {one, {1439.5, 899}, {1439.5, 899}},
        {one, {1440, 10}, {1439, 10}},
        {one, {-50, -50}, {0, 0}},
        {one, {2000, 2000}, {1439, 899}},
        {two, {1500, 1000}, {1500, 1000}},
        {two, {1500, 1200}, {1500, 1079}},
        {none, {-5, 7}, {-5, 7}},
        {empty, {-5, 7}, {-5, 7}},
        // Equally far from both screens: the first listed wins.
        {two, {1439, 900}, {1439, 899}},
    };
    for (const auto& c : cases) {
        const PointD p = M::clamp(c.in, c.screens);
        EXPECT_EQ(p, c.out) << c.in.x << "," << c.in.y;
    }
}

TEST(RemoteInputMapping, KeyCodesOfNamedKeysShortcutsAndGestures) {
    std::set<std::uint16_t> codes;
    int navigation = 0;
    for (auto k : kAllSpecialKeys) {
        codes.insert(M::keyCode(k));
        navigation += M::isNavigation(k);
    }
    EXPECT_EQ(codes.size(), 14u);
    EXPECT_EQ(navigation, 9);
    EXPECT_EQ(M::keyCode(SpecialKey::deleteKey), 51);
    EXPECT_EQ(M::keyCode(SpecialKey::down), 125);
    EXPECT_FALSE(M::isNavigation(SpecialKey::deleteKey));

    struct Case {
        std::string in;
        std::optional<std::uint16_t> code;
    };
    const Case cases[] = {{"C", 8},
                          {"cv", 8},
                          {" ", 49},
                          {"`", 50},
                          {"", std::nullopt},
                          {"\\", 42},
                          {"\xC3\xA9", std::nullopt},
                          {"!", std::nullopt},
                          {"b", 11},
                          {"l", 37}};
    for (const auto& c : cases) EXPECT_EQ(M::keyCodeForShortcut(c.in), c.code) << c.in;

    EXPECT_EQ(M::shortcut(SystemGesture::missionControl), (M::Shortcut{SpecialKey::up, KeyModifiers::control()}));
    EXPECT_EQ(M::shortcut(SystemGesture::spaceLeft), (M::Shortcut{SpecialKey::left, KeyModifiers::control()}));
}

TEST(RemoteInputMapping, TextPiecesNeverSplitACharacter) {
    const std::string smile = "\xF0\x9F\x98\x80";
    struct Case {
        std::string text;
        std::size_t max;
        std::vector<Piece> out;
    };
    const Case cases[] = {
        {"hello\nworld", 20, {{"hello"}, {SpecialKey::returnKey}, {"world"}}},
        {"a\r\nb", 20, {{"a"}, {SpecialKey::returnKey}, {"b"}}},
        {"\t\t", 20, {{SpecialKey::tab}, {SpecialKey::tab}}},
        {std::string(45, 'w'), 20, {{std::string(20, 'w')}, {std::string(20, 'w')}, {std::string(5, 'w')}}},
        {smile + smile + smile + smile + smile, 5, {{smile + smile}, {smile + smile}, {smile}}},
        {"", 20, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(M::pieces(c.text, c.max), c.out) << c.text;

    // A family emoji is one character of 11 UTF-16 units: with a limit of 5
    // it still forms one piece of its own.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
    EXPECT_EQ(M::pieces("a" + family + "b", 5), (std::vector<Piece>{{"a"}, {family}, {"b"}}));
    // A character over 20 units (a base letter with 24 combining marks).
    std::string long1 = "e";
    for (int i = 0; i < 24; ++i) long1 += "\xCC\x81";
    EXPECT_EQ(M::pieces("xy" + long1, 20), (std::vector<Piece>{{"xy"}, {long1}}));
}

TEST(TextFocusClassifier, Verdicts) {
    using K = TextFocusClassifier::Kind;
    using E = TextFocusClassifier::Element;
    struct Case {
        std::optional<E> e;
        K kind;
    };
    const Case cases[] = {
        {std::nullopt, K::none},
        {E{std::nullopt, std::nullopt, true, true, false}, K::none},
        {E{"AXTextField", std::nullopt, false, false, false}, K::text},
        {E{"AXButton", std::nullopt, true, false, false}, K::none},
        {E{"AXGroup", std::nullopt, true, false, false}, K::text},
        {E{"AXGroup", std::nullopt, false, false, false}, K::none},
        {E{"AXWebArea", std::nullopt, false, true, false}, K::text},
        {E{"AXTextField", "AXSecureTextField", true, false, false}, K::secure},
        {E{"AXSecureTextField", std::nullopt, true, false, true}, K::none},
        {E{"AXStaticText", std::nullopt, true, false, false}, K::none},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(TextFocusClassifier::classify(cases[i].e), cases[i].kind) << "case " << i;
}

TEST(FocusDebouncer, ReportsFocusAtOnceAndALossOnlyAfterTheDelay) {
    const TextInputFocus field{true, false, "Editor"}, password{true, true, "Editor"}, lost{};
    FocusDebouncer d(0.5);
    EXPECT_EQ(d.update(field, 0.0), field);
    EXPECT_EQ(d.update(field, 0.25), std::nullopt);
    EXPECT_EQ(d.update(lost, 0.5), std::nullopt);
    EXPECT_EQ(d.update(lost, 0.75), std::nullopt);
    EXPECT_EQ(d.update(lost, 1.0), TextInputFocus::unfocused());
    EXPECT_EQ(d.reported(), TextInputFocus::unfocused());

    FocusDebouncer back(0.5);
    back.update(field, 0.0);
    back.update(lost, 0.5);
    EXPECT_EQ(back.update(field, 0.9), std::nullopt) << "same field: the pending loss is cancelled";
    EXPECT_EQ(back.update(lost, 1.2), std::nullopt);
    EXPECT_EQ(back.update(lost, 1.6), std::nullopt) << "the loss restarted at 1.2";
    EXPECT_EQ(back.update(password, 1.7), password) << "text to password is reported at once";

    EXPECT_EQ(back.reset(), TextInputFocus::unfocused());
    EXPECT_EQ(back.reset(), std::nullopt);
}
