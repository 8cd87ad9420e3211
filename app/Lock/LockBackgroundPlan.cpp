#include "Lock/LockBackgroundPlan.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <system_error>
#include <vector>

#include "ImageLuminance.h"
#include "Lock/LockPanelLayout.h"

namespace tarnwick {

std::optional<BlurLayers> blurLayers(double level) {
    if (!(level > 0)) return std::nullopt;
    level = std::min(level, 1.0);
    BlurLayers layers;
    // The tiers blur progressively harder, like frosted glass of three grades.
    if (level < 0.25) {
        layers.material = BlurMaterial::underWindowBackground;
        layers.radius = 18;
    } else if (level < 0.55) {
        layers.material = BlurMaterial::hudWindow;
        layers.radius = 30;
    } else {
        layers.material = BlurMaterial::fullScreenUI;
        layers.radius = 44;
    }
    layers.alpha = std::pow(level, 0.85);
    layers.veilAlpha = 0.78 * std::pow(level, 1.35);
    return layers;
}

double frostTint(BlurMaterial material) {
    switch (material) {
        case BlurMaterial::underWindowBackground: return 0.86;
        case BlurMaterial::hudWindow: return 0.16;
        case BlurMaterial::fullScreenUI: return 0.42;
    }
    return 0.42;
}

namespace {

// Frosts one pixel, its channels in the order blue, green, red, on the scale of `full`.
class Frost {
public:
    Frost(const BlurLayers& layers, double full) {
        const double strength = std::clamp(layers.alpha, 0.0, 1.0);
        // Frosted glass mutes colour more than it shifts brightness.
        washOut_ = 0.45 * strength;
        tinting_ = 0.14 * strength;
        tint_ = full * frostTint(layers.material);
    }
    template <typename Channel, typename Store>
    void operator()(const Channel* bgr, Store store) const {
        const double grey = 0.0722 * double(bgr[0]) + 0.7152 * double(bgr[1]) + 0.2126 * double(bgr[2]);
        for (int c = 0; c < 3; ++c) {
            double v = double(bgr[c]) + (grey - double(bgr[c])) * washOut_;
            v += (tint_ - v) * tinting_;
            store(c, v);
        }
    }

private:
    double washOut_ = 0, tinting_ = 0, tint_ = 0;
};

}  // namespace

void frost(std::span<std::uint8_t> pixels, int width, int height, int stride, const BlurLayers& layers) {
    if (width < 1 || height < 1 || stride < width * 4) return;
    if (pixels.size() < static_cast<std::size_t>(stride) * (height - 1) + std::size_t(width) * 4) return;
    const Frost frosted(layers, 255);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* px = pixels.data() + std::ptrdiff_t(y) * stride;
        for (int x = 0; x < width; ++x, px += 4) {
            // Byte order of a 32-bit pixel in memory on a little-endian machine: blue, green, red, alpha.
            const std::array<std::uint8_t, 3> bgr{px[0], px[1], px[2]};
            frosted(bgr.data(), [px](int c, double v) {
                px[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            });
        }
    }
}

PixelColour pendingTone(PixelColour meanPixel, const std::optional<BlurLayers>& layers) {
    std::array<double, 3> bgr{std::clamp(meanPixel.blue, 0.0, 1.0), std::clamp(meanPixel.green, 0.0, 1.0),
                              std::clamp(meanPixel.red, 0.0, 1.0)};
    if (!layers) return {bgr[2], bgr[1], bgr[0]};
    const std::array<double, 3> before = bgr;
    Frost(*layers, 1)(before.data(), [&bgr](int c, double v) { bgr[std::size_t(c)] = std::clamp(v, 0.0, 1.0); });
    const double shown = 1 - layers->veilAlpha;
    return {bgr[2] * shown, bgr[1] * shown, bgr[0] * shown};
}

LockBackgroundPlan planBackground(const LockBackgroundSettings& settings,
                                  const std::optional<std::filesystem::path>& media, bool mediaExists) {
    LockBackgroundPlan plan;
    const auto color = [&plan, &settings] {
        const auto& swatch = LockBackgroundSwatch::swatch(settings.colorID);
        plan.view = LockBackgroundPlan::View::color;
        plan.red = swatch.red, plan.green = swatch.green, plan.blue = swatch.blue;
    };
    switch (settings.kind) {
        case BackgroundEffectKind::transparent:
            plan.view = LockBackgroundPlan::View::screen;
            break;
        case BackgroundEffectKind::blur:
            plan.blur = blurLayers(settings.blurLevel);
            plan.view = plan.blur ? LockBackgroundPlan::View::blur : LockBackgroundPlan::View::screen;
            break;
        case BackgroundEffectKind::color:
            color();
            break;
        case BackgroundEffectKind::media:
            if (!media || !mediaExists) {
                color();
                break;
            }
            plan.media = *media;
            plan.view = settings.mediaKind == BackgroundMediaKind::video ? LockBackgroundPlan::View::video
                                                                         : LockBackgroundPlan::View::image;
            break;
    }
    return plan;
}

bool samplesDesktop(const LockBackgroundSettings& settings) {
    return settings.inputMode == InputAppearanceMode::automatic &&
           (settings.kind == BackgroundEffectKind::transparent || settings.kind == BackgroundEffectKind::blur);
}

namespace {

// A text's colour drawn over a channel value (0...1), as the toolkit blends it.
double textOver(const Rgba& text, double channel) {
    return text.alpha * text.white + (1 - text.alpha) * channel;
}

// A pixel holds only 256 values per channel: each channel's share of the
// luminance of what is drawn over it (`drawn` of the channel's value, 0...1),
// worked out once per value.
class LuminanceTable {
public:
    template <typename Drawn>
    explicit LuminanceTable(Drawn drawn) {
        for (std::size_t c = 0; c < 256; ++c) {
            const double value = drawn(double(c) / 255.0);
            blue_[c] = ImageLuminance::relativeLuminance(0, 0, value);
            green_[c] = ImageLuminance::relativeLuminance(0, value, 0);
            red_[c] = ImageLuminance::relativeLuminance(value, 0, 0);
        }
    }
    // Of a 32-bit pixel as the toolkit keeps it: blue, green, red, then a byte left alone.
    double operator()(const std::uint8_t* pixel) const { return blue_[pixel[0]] + green_[pixel[1]] + red_[pixel[2]]; }

private:
    std::array<double, 256> blue_{}, green_{}, red_{};
};

}  // namespace

double faintestTextContrast(LockForegroundAppearance appearance, double red, double green, double blue) {
    const Rgba text = LockForegroundColors::forAppearance(appearance).secondary;
    return ImageLuminance::contrastRatio(
        ImageLuminance::relativeLuminance(textOver(text, red), textOver(text, green), textOver(text, blue)),
        ImageLuminance::relativeLuminance(red, green, blue));
}

LockForegroundAppearance readableForeground(double red, double green, double blue) {
    return faintestTextContrast(LockForegroundAppearance::dark, red, green, blue) >
                   faintestTextContrast(LockForegroundAppearance::light, red, green, blue)
               ? LockForegroundAppearance::dark
               : LockForegroundAppearance::light;
}

LockForegroundAppearance readableForeground(std::span<const std::uint8_t> pixels, int width, int height, int stride) {
    if (width < 1 || height < 1 || stride < width * 4) return LockForegroundAppearance::light;
    if (pixels.size() < static_cast<std::size_t>(stride) * (height - 1) + std::size_t(width) * 4)
        return LockForegroundAppearance::light;
    const LuminanceTable background([](double channel) { return channel; });
    struct Text {
        LuminanceTable drawn;
        std::vector<double> contrasts;
    };
    const auto textOf = [](LockForegroundAppearance appearance) {
        const Rgba colour = LockForegroundColors::forAppearance(appearance).secondary;
        return Text{LuminanceTable([&colour](double channel) { return textOver(colour, channel); }), {}};
    };
    std::array<Text, 2> texts{textOf(LockForegroundAppearance::light), textOf(LockForegroundAppearance::dark)};
    constexpr int kStep = 4;
    for (int y = 0; y < height; y += kStep) {
        const std::uint8_t* row = pixels.data() + std::ptrdiff_t(y) * stride;
        for (int x = 0; x < width; x += kStep) {
            const std::uint8_t* px = row + std::ptrdiff_t(x) * 4;
            const double behind = background(px);
            for (Text& text : texts) text.contrasts.push_back(ImageLuminance::contrastRatio(text.drawn(px), behind));
        }
    }
    const auto nearlyAll = [](std::vector<double>& contrasts) {
        const auto at = contrasts.begin() + std::ptrdiff_t(contrasts.size() / 20);
        std::nth_element(contrasts.begin(), at, contrasts.end());
        return *at;
    };
    return nearlyAll(texts[1].contrasts) > nearlyAll(texts[0].contrasts) ? LockForegroundAppearance::dark
                                                                         : LockForegroundAppearance::light;
}

namespace {

Rgba textColour(LockForegroundAppearance appearance, LockTextRole role) {
    const auto colours = LockForegroundColors::forAppearance(appearance);
    return role == LockTextRole::secondary ? colours.secondary : colours.primary;
}

// A line's shade over a channel value (0...1), as the toolkit blends it, and
// the badge's disc over that for the padlock: what the text is drawn on.
double shaded(const LockLineLook& look, LockTextRole role, double channel) {
    const double tone = look.appearance == LockForegroundAppearance::light ? 0 : 1;
    const double under = look.shade * tone + (1 - look.shade) * channel;
    if (role != LockTextRole::badge) return under;
    return textOver(LockForegroundColors::forAppearance(look.appearance).badgeFill, under);
}

// What a line's text aims at: a little above 3:1, so that the toolkit's
// rounding of what it draws does not take it under.
constexpr double kLineContrast = 3.15;

// The contrast a line's text keeps over all but the hardest 2 % of the pixels (blue, green, red).
double nearlyAllLineContrast(const std::vector<std::array<std::uint8_t, 3>>& pixels, const LockLineLook& look,
                             LockTextRole role) {
    const Rgba text = textColour(look.appearance, role);
    const LuminanceTable behind([&](double channel) { return shaded(look, role, channel); });
    const LuminanceTable drawn([&](double channel) { return textOver(text, shaded(look, role, channel)); });
    std::vector<double> contrasts;
    contrasts.reserve(pixels.size());
    for (const auto& pixel : pixels)
        contrasts.push_back(ImageLuminance::contrastRatio(drawn(pixel.data()), behind(pixel.data())));
    const auto at = contrasts.begin() + std::ptrdiff_t(contrasts.size() / 50);
    std::nth_element(contrasts.begin(), at, contrasts.end());
    return *at;
}

// The faintest shade under a line in `appearance` that carries its text
// over the pixels looked at, to within a hundredth; the strongest where none does.
double neededShade(const std::vector<std::array<std::uint8_t, 3>>& looked, LockForegroundAppearance appearance,
                   LockTextRole role) {
    const auto reaches = [&](double shade) {
        return nearlyAllLineContrast(looked, {appearance, shade}, role) >= kLineContrast;
    };
    if (looked.empty() || reaches(0)) return 0;
    if (!reaches(kStrongestLineShade)) return kStrongestLineShade;
    double faint = 0, strong = kStrongestLineShade;
    while (strong - faint > 0.01) {
        const double middle = (faint + strong) / 2;
        (reaches(middle) ? strong : faint) = middle;
    }
    return strong;
}

}  // namespace

LockLineLook readableLine(std::span<const std::uint8_t> pixels, int width, int height, int stride, LockTextRole role,
                          std::optional<LockForegroundAppearance> in) {
    const LockForegroundAppearance appearance = in ? *in : readableForeground(pixels, width, height, stride);
    if (width < 1 || height < 1 || stride < width * 4) return {appearance, 0};
    if (pixels.size() < static_cast<std::size_t>(stride) * (height - 1) + std::size_t(width) * 4)
        return {appearance, 0};
    std::vector<std::array<std::uint8_t, 3>> looked;
    constexpr int kStep = 2;
    for (int y = 0; y < height; y += kStep) {
        const std::uint8_t* row = pixels.data() + std::ptrdiff_t(y) * stride;
        for (int x = 0; x < width; x += kStep) {
            const std::uint8_t* px = row + std::ptrdiff_t(x) * 4;
            looked.push_back({px[0], px[1], px[2]});
        }
    }
    return {appearance, neededShade(looked, appearance, role)};
}

LockLineLook readableLine(double red, double green, double blue, LockTextRole role,
                          std::optional<LockForegroundAppearance> in) {
    const auto byte = [](double channel) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(channel * 255), 0L, 255L));
    };
    const LockForegroundAppearance appearance = in ? *in : readableForeground(red, green, blue);
    return {appearance, neededShade({{byte(blue), byte(green), byte(red)}}, appearance, role)};
}

double lineContrast(const LockLineLook& look, LockTextRole role, double red, double green, double blue) {
    const Rgba text = textColour(look.appearance, role);
    const double r = shaded(look, role, red), g = shaded(look, role, green), b = shaded(look, role, blue);
    return ImageLuminance::contrastRatio(
        ImageLuminance::relativeLuminance(textOver(text, r), textOver(text, g), textOver(text, b)),
        ImageLuminance::relativeLuminance(r, g, b));
}

double pendingTone(std::optional<double> desktopLuminance, InputAppearanceMode mode,
                   const std::optional<BlurLayers>& layers) {
    double luminance = desktopLuminance.value_or(mode == InputAppearanceMode::dark ? 1.0 : 0.0);
    luminance = std::clamp(luminance, 0.0, 1.0);
    // Luminance is linear light; a pixel holds the sRGB encoding of it.
    const double encoded =
        luminance <= 0.0031308 ? 12.92 * luminance : 1.055 * std::pow(luminance, 1 / 2.4) - 0.055;
    return encoded * (1 - (layers ? layers->veilAlpha : 0));
}

std::optional<FillRect> aspectFill(double boundsW, double boundsH, double imageW, double imageH) {
    if (!(boundsW > 0 && boundsH > 0 && imageW > 0 && imageH > 0)) return std::nullopt;
    const double scale = std::max(boundsW / imageW, boundsH / imageH);
    const double w = imageW * scale, h = imageH * scale;
    return FillRect{(boundsW - w) / 2, (boundsH - h) / 2, w, h};
}

namespace {

// One box pass along a line of `count` pixels `step` bytes apart, through `scratch`.
void boxLine(std::uint8_t* first, int count, std::ptrdiff_t step, int radius, std::vector<std::uint8_t>& scratch) {
    scratch.resize(static_cast<std::size_t>(count) * 4);
    for (int i = 0; i < count; ++i) std::copy_n(first + static_cast<std::ptrdiff_t>(i) * step, 4, scratch.data() + static_cast<std::ptrdiff_t>(i) * 4);
    const int window = 2 * radius + 1;
    for (int c = 0; c < 4; ++c) {
        const auto at = [&](int i) { return int(scratch[std::size_t(std::clamp(i, 0, count - 1)) * 4 + c]); };
        int sum = 0;
        for (int i = -radius; i <= radius; ++i) sum += at(i);
        for (int i = 0; i < count; ++i) {
            first[i * step + c] = static_cast<std::uint8_t>((sum + window / 2) / window);
            sum += at(i + radius + 1) - at(i - radius);
        }
    }
}

}  // namespace

void boxBlur(std::span<std::uint8_t> pixels, int width, int height, int stride, int radius) {
    if (radius < 1 || width < 1 || height < 1 || stride < width * 4) return;
    if (pixels.size() < static_cast<std::size_t>(stride) * (height - 1) + std::size_t(width) * 4) return;
    std::vector<std::uint8_t> scratch;
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < height; ++y) boxLine(pixels.data() + std::ptrdiff_t(y) * stride, width, 4, radius, scratch);
        for (int x = 0; x < width; ++x) boxLine(pixels.data() + std::ptrdiff_t(x) * 4, height, stride, radius, scratch);
    }
}

}  // namespace tarnwick
