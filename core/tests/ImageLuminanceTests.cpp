#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ImageLuminance.h"

using namespace tarnwick::ImageLuminance;
using Bytes = std::vector<std::uint8_t>;

TEST(ImageLuminance, RelativeLuminanceOfColours) {
    struct Case {
        double r, g, b, expected;
    };
    // Channel weights and the mid-grey value follow the sRGB transfer curve.
    const Case cases[] = {
        {1, 1, 1, 1.0},    {0, 0, 0, 0.0},    {1, 0, 0, 0.2126},
        {0, 1, 0, 0.7152}, {0, 0, 1, 0.0722}, {0.5, 0.5, 0.5, 0.2140412},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(relativeLuminance(c.r, c.g, c.b), c.expected, 1e-6) << c.r << "," << c.g << "," << c.b;
}

TEST(ImageLuminance, LinearizeSwitchesCurvesAtTheBreakpoint) {
    EXPECT_DOUBLE_EQ(linearize(0.03928), 0.03928 / 12.92);
    EXPECT_DOUBLE_EQ(linearize(0.03929), std::pow((0.03929 + 0.055) / 1.055, 2.4));
    EXPECT_DOUBLE_EQ(linearize(0), 0);
    EXPECT_DOUBLE_EQ(linearize(1), 1);
}

TEST(ImageLuminance, AveragesPixelsInRowOrderSkippingPaddingAndAlpha) {
    // 1 × 1 white with a zero alpha byte.
    EXPECT_DOUBLE_EQ(average(Bytes{255, 255, 255, 0}, 1, 1, 4).value(), 1.0);

    // Channel order is red, green, blue.
    EXPECT_NEAR(average(Bytes{255, 0, 0, 9}, 1, 1, 4).value(), 0.2126, 1e-12);
    EXPECT_NEAR(average(Bytes{0, 0, 255, 9}, 1, 1, 4).value(), 0.0722, 1e-12);

    // 2 × 2, one white pixel, rows 12 bytes apart with white padding that must not count.
    const Bytes padded{0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                       0, 0, 0, 255, 0,   0,   0,   255, 255, 255, 255, 255};
    EXPECT_DOUBLE_EQ(average(padded, 2, 2, 12).value(), 0.25);

    // The last row needs only its pixels, not its padding.
    const Bytes shortLastRow(padded.begin(), padded.begin() + 12 + 8);
    EXPECT_DOUBLE_EQ(average(shortLastRow, 2, 2, 12).value(), 0.25);
}

TEST(ImageLuminance, RefusesBuffersThatDoNotHoldTheImage) {
    constexpr auto big = std::numeric_limits<std::int64_t>::max();
    const Bytes white(24, 255);
    struct Case {
        const char* what;
        std::size_t size;
        std::int64_t width, height, bytesPerRow;
    };
    const Case cases[] = {
        {"zero width", 24, 0, 1, 4},
        {"zero height", 24, 1, 0, 4},
        {"negative height", 24, 1, -1, 4},
        {"rows narrower than their pixels", 24, 1, 1, 3},
        {"one byte short", 19, 2, 2, 12},
        {"empty buffer", 0, 1, 1, 4},
        {"width whose byte count overflows", 24, big / 2, 1, big},
        {"height whose byte count overflows", 24, 1, big, 4},
        {"padding that overflows the total", 24, 1, 2, big},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(average(std::span(white.data(), c.size), c.width, c.height, c.bytesPerRow), std::nullopt) << c.what;
    }
}

TEST(ImageLuminance, DarkForegroundOnlyAboveTheThreshold) {
    EXPECT_EQ(lightBackgroundThreshold, 0.58);
    const std::pair<double, bool> table[] = {{0.0, false}, {0.5799, false}, {0.58, false}, {0.5801, true}, {1.0, true}};
    for (const auto& [luminance, dark] : table) EXPECT_EQ(prefersDarkForeground(luminance), dark) << luminance;
}

// The WCAG 2 definition's own figures: black on white is 21:1, a colour on
// itself 1:1, and 4.5:1 is where its grey #767676 stands on white.
TEST(ImageLuminance, ContrastRatioInEitherOrder) {
    const double grey = relativeLuminance(118 / 255.0, 118 / 255.0, 118 / 255.0);
    const struct {
        double a, b, ratio;
    } cases[] = {{0, 1, 21}, {1, 0, 21}, {0.3, 0.3, 1}, {grey, 1, 4.54}, {1, grey, 4.54}};
    for (const auto& c : cases) EXPECT_NEAR(contrastRatio(c.a, c.b), c.ratio, 0.01) << c.a << " " << c.b;
}
