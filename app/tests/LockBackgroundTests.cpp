// The lock screen's backgrounds: the numbers each kind is drawn with, the
// desktop picture's luminance cache, files that must not hang or exhaust the
// reader, and pictures of the lock screen over each kind (written to the build
// folder's screenshots/ for review by eye).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <span>
#include <thread>

#include "Background/BackgroundBrightness.h"
#include "Background/ImageFileReader.h"
#include "Background/LockBackgroundViews.h"
#include "Background/LockBackgrounds.h"
#include "Lock/LockBackgroundPlan.h"
#include "Lock/LockerController.h"
#include "ImageDetail.h"
#include "ProcessRunner.h"
#include "TempFolder.h"
#include "TestVideo.h"
#include "Views/PINInputView.h"
#include "memory/MemoryDesktopPicture.h"
#include "memory/MemoryInputGuard.h"
#include "memory/MemoryScreenCapture.h"

namespace tarnwick {
namespace {

constexpr int kScreenW = 1280, kScreenH = 800;

QApplication& app() {
    static QApplication* instance = [] {
        static const test::TempFolder folder;
        const auto config = folder.path() / "screens.json";
        std::ofstream(config) << R"({"screens": [{"name": "Main", "x": 0, "y": 0, "width": 1280, "height": 800,)"
                              << R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
        static std::string platform = "offscreen:configfile=" + config.string();
        static int argc = 3;
        static char name[] = "lock_background_tests";
        static char flag[] = "-platform";
        static char* argv[] = {name, flag, platform.data(), nullptr};
        ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 0);
        auto* made = new QApplication(argc, argv);
        std::filesystem::remove(config);
        return made;
    }();
    return *instance;
}

// ---- the numbers of each kind ------------------------------------------------

TEST(LockBackgroundPlan, BlurTiersAlphasAndVeils) {
    struct Case {
        double level;
        bool drawn;
        BlurMaterial material;
        double alpha, veil;
    };
    const Case cases[] = {
        {-0.5, false, {}, 0, 0},
        {0, false, {}, 0, 0},
        {0.1, true, BlurMaterial::underWindowBackground, 0.1413, 0.0348},
        {0.249, true, BlurMaterial::underWindowBackground, 0.3067, 0.1194},
        {0.25, true, BlurMaterial::hudWindow, 0.3078, 0.1200},
        {0.549, true, BlurMaterial::hudWindow, 0.6007, 0.3472},
        {0.55, true, BlurMaterial::fullScreenUI, 0.6016, 0.3480},
        {0.56, true, BlurMaterial::fullScreenUI, 0.6109, 0.3566},
        {1, true, BlurMaterial::fullScreenUI, 1, 0.78},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const auto layers = blurLayers(c.level);
        ASSERT_EQ(layers.has_value(), c.drawn);
        if (!layers) continue;
        EXPECT_EQ(layers->material, c.material);
        EXPECT_NEAR(layers->alpha, c.alpha, 0.00005);
        EXPECT_NEAR(layers->veilAlpha, c.veil, 0.00005);
    }
    // Each tier blurs harder than the one below it.
    EXPECT_LT(blurLayers(0.1)->radius, blurLayers(0.3)->radius);
    EXPECT_LT(blurLayers(0.3)->radius, blurLayers(0.6)->radius);
}

// The tone a window shows until its screen's picture is ready: the desktop
// picture's brightness as a pixel would hold it, under the veil.
TEST(LockBackgroundPlan, PendingToneFollowsTheDesktopUnderTheVeil) {
    const auto veiled = blurLayers(0.56);  // a veil of 0.3566
    const auto mode = InputAppearanceMode::automatic;
    struct Case {
        const char* name;
        std::optional<double> luminance;
        InputAppearanceMode mode;
        std::optional<BlurLayers> layers;
        double tone;
    };
    const Case cases[] = {
        {"unknown: dark, as the light foreground it gets", std::nullopt, mode, veiled, 0},
        {"unknown with the dark foreground: light", std::nullopt, InputAppearanceMode::dark, veiled, 0.6434},
        {"white, unveiled", 1.0, mode, std::nullopt, 1},
        {"mid grey in linear light, veiled", 0.18, mode, veiled, 0.4613 * 0.6434},
        {"out of range", 1.7, mode, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(pendingTone(c.luminance, c.mode, c.layers), c.tone, 0.0005);
    }
}

// The tone made from the mean of the screen's pixels is the colour a flat
// screen of that mean shows once it is blurred, frosted and veiled: the tone
// and the picture that replaces it are about as bright.
TEST(LockBackgroundPlan, TheToneFromTheScreensMeanIsWhatTheFrostMakesOfIt) {
    for (const QColor colour : {QColor(250, 250, 250), QColor(20, 22, 26), QColor(208, 32, 32), QColor(120, 160, 90)}) {
        for (const double level : {0.05, 0.2, 0.4, 0.56, 1.0, 0.0}) {
            SCOPED_TRACE(colour.name().toStdString() + " at " + std::to_string(level));
            QImage screen(160, 120, QImage::Format_RGB32);
            screen.fill(colour);
            const auto layers = blurLayers(level);
            const QRgb shown = LockBlurBackgroundView::picture(LockBlurBackgroundView::source(screen, screen.rect(), layers),
                                                               screen.rect(), Qt::black)
                                   .pixel(80, 60);
            const PixelColour tone = pendingTone(PixelColour{colour.redF(), colour.greenF(), colour.blueF()}, layers);
            EXPECT_NEAR(tone.red * 255, qRed(shown), 2);
            EXPECT_NEAR(tone.green * 255, qGreen(shown), 2);
            EXPECT_NEAR(tone.blue * 255, qBlue(shown), 2);
        }
    }
}

TEST(LockBackgroundPlan, ViewPerKind) {
    using View = LockBackgroundPlan::View;
    const std::filesystem::path file = "/pictures/beach.jpg";
    struct Case {
        const char* name;
        BackgroundEffectKind kind;
        double blur;
        std::string color;
        std::optional<BackgroundMediaKind> mediaKind;
        std::optional<std::filesystem::path> media;
        bool exists;
        View view;
        double red;  // of the colour view
    };
    const Case cases[] = {
        {"transparent", BackgroundEffectKind::transparent, 0.56, "black", {}, {}, false, View::screen, 0},
        {"default blur", BackgroundEffectKind::blur, 0.56, "black", {}, {}, false, View::blur, 0},
        {"blur off", BackgroundEffectKind::blur, 0, "black", {}, {}, false, View::screen, 0},
        {"colour", BackgroundEffectKind::color, 0.56, "slate", {}, {}, false, View::color, 0.42},
        {"unknown colour", BackgroundEffectKind::color, 0.56, "plaid", {}, {}, false, View::color, 0.02},
        {"media without access",
         BackgroundEffectKind::media,
         0.56,
         "navy",
         BackgroundMediaKind::image,
         {},
         false,
         View::color,
         0.04},
        {"media file gone", BackgroundEffectKind::media, 0.56, "fog", BackgroundMediaKind::video, file, false,
         View::color, 0.86},
        {"image", BackgroundEffectKind::media, 0.56, "black", BackgroundMediaKind::image, file, true, View::image, 0},
        {"no media kind", BackgroundEffectKind::media, 0.56, "black", {}, file, true, View::image, 0},
        {"video", BackgroundEffectKind::media, 0.56, "black", BackgroundMediaKind::video, file, true, View::video, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LockBackgroundSettings settings;
        settings.kind = c.kind;
        settings.blurLevel = c.blur;
        settings.colorID = c.color;
        settings.mediaKind = c.mediaKind;
        const auto plan = planBackground(settings, c.media, c.exists);
        EXPECT_EQ(plan.view, c.view);
        if (c.view == View::color) {
            EXPECT_DOUBLE_EQ(plan.red, c.red);
        }
        if (c.view == View::image || c.view == View::video) {
            EXPECT_EQ(plan.media, file);
        }
        EXPECT_EQ(plan.blur.has_value(), c.view == View::blur);
    }
}

TEST(LockBackgroundPlan, OnlyTheKindsTheDesktopShowsThroughSampleIt) {
    for (const auto kind : kAllBackgroundEffectKinds) {
        for (const auto mode : kAllInputAppearanceModes) {
            LockBackgroundSettings settings;
            settings.kind = kind;
            settings.inputMode = mode;
            const bool expected = mode == InputAppearanceMode::automatic &&
                                  (kind == BackgroundEffectKind::transparent || kind == BackgroundEffectKind::blur);
            EXPECT_EQ(samplesDesktop(settings), expected) << rawValue(kind) << " " << rawValue(mode);
        }
    }
}

TEST(LockBackgroundPlan, AspectFillCoversAndCentres) {
    // A wide picture in a tall window fills the height and is cropped left and right.
    const auto wide = aspectFill(600, 1000, 400, 100);
    ASSERT_TRUE(wide);
    EXPECT_DOUBLE_EQ(wide->height, 1000);
    EXPECT_DOUBLE_EQ(wide->width, 4000);
    EXPECT_DOUBLE_EQ(wide->x, -1700);
    EXPECT_DOUBLE_EQ(wide->y, 0);
    // A tall one in a wide window fills the width.
    const auto tall = aspectFill(1280, 800, 100, 200);
    ASSERT_TRUE(tall);
    EXPECT_DOUBLE_EQ(tall->width, 1280);
    EXPECT_DOUBLE_EQ(tall->y, (800 - 2560) / 2.0);
    EXPECT_FALSE(aspectFill(0, 800, 100, 100));
    EXPECT_FALSE(aspectFill(800, 800, 100, 0));
}

TEST(LockBackgroundPlan, BoxBlurSpreadsAPointAndKeepsAFlatField) {
    const int w = 31, h = 21, stride = w * 4 + 8;  // padded rows stay untouched
    std::vector<std::uint8_t> pixels(std::size_t(stride) * h, 0);
    const auto at = [&](int x, int y, int c) -> std::uint8_t& { return pixels[std::size_t(y) * stride + x * 4 + c]; };
    for (int y = 0; y < h; ++y) std::fill_n(&pixels[std::size_t(y) * stride + w * 4], 8, 0xEE);
    for (int c = 0; c < 3; ++c) at(15, 10, c) = 255;
    auto unchanged = pixels;
    boxBlur(pixels, w, h, stride, 0);
    EXPECT_EQ(pixels, unchanged) << "radius 0 leaves the picture as it was";

    boxBlur(pixels, w, h, stride, 2);
    EXPECT_LT(at(15, 10, 0), 255);
    EXPECT_GT(at(14, 10, 0), 0) << "the point spreads to its neighbours";
    EXPECT_GT(at(15, 10, 0), at(17, 10, 0)) << "falling off from the centre";
    EXPECT_EQ(at(0, 0, 0), 0) << "far corners stay dark";
    EXPECT_EQ(at(17, 10, 0), at(13, 10, 0)) << "symmetric";
    for (int y = 0; y < h; ++y) EXPECT_EQ(pixels[std::size_t(y) * stride + w * 4 + 3], 0xEE) << "padding kept";

    std::vector<std::uint8_t> flat(std::size_t(w) * 4 * h, 77);
    boxBlur(flat, w, h, w * 4, 5);
    EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](std::uint8_t v) { return v == 77; }));
    // A buffer too short for its rows is left alone rather than overrun.
    std::vector<std::uint8_t> shortBuffer(10, 9);
    boxBlur(shortBuffer, w, h, w * 4, 3);
    EXPECT_EQ(shortBuffer, std::vector<std::uint8_t>(10, 9));
}

// Over a screen of one-pixel stripes, checkered dots and a coloured field, the
// blur at every level above 0 keeps no more fine detail than a plainly
// blurred copy: the sharp screen is never drawn under it. The level still
// sets the frost (colour washed out) and the veil (darker); level 0 leaves
// the screen as it was.
TEST(LockBlurRender, NothingOfTheSharpScreenAtAnyLevelAndTheLevelSetsFrostAndVeil) {
    QImage screen(480, 480, QImage::Format_RGB32);
    screen.fill(QColor(235, 235, 235));
    for (int x = 20; x < 220; x += 2) QPainter(&screen).fillRect(x, 20, 1, 200, Qt::black);
    for (int y = 20; y < 220; ++y)
        for (int x = 260 + (y % 2); x < 460; x += 2) screen.setPixel(x, y, qRgb(10, 10, 10));
    QPainter(&screen).fillRect(0, 240, 480, 240, QColor(220, 40, 40));
    const QRect stripes(40, 40, 160, 160), dots(280, 40, 160, 160), field(140, 380, 200, 60);
    const QImage blurred = test::plainlyBlurred(screen, 3);
    ASSERT_GT(test::fineDetail(screen, stripes), 50) << "control";
    // What a window over the whole screen shows, made as the lock makes it.
    const auto locked = [&](const std::optional<BlurLayers>& layers) {
        return LockBlurBackgroundView::picture(LockBlurBackgroundView::source(screen, screen.rect(), layers),
                                               screen.rect(), Qt::black);
    };

    const auto saturation = [&](const QImage& image) { return image.pixelColor(field.center()).hsvSaturationF(); };
    const auto value = [&](const QImage& image) { return image.pixelColor(field.center()).valueF(); };
    double lastSaturation = 2, lastValue = 2;
    for (const double level : {0.05, 0.2, 0.4, 0.56, 0.8, 1.0}) {
        SCOPED_TRACE(level);
        const QImage out = locked(blurLayers(level));
        ASSERT_EQ(out.size(), screen.size());
        for (const QRect& area : {stripes, dots}) {
            EXPECT_LE(test::fineDetail(out, area), test::fineDetail(blurred, area) + 0.5)
                << "the sharp screen's detail shows through";
        }
        EXPECT_LT(saturation(out), lastSaturation) << "more frost at a higher level";
        EXPECT_LT(value(out), lastValue) << "a darker veil at a higher level";
        lastSaturation = saturation(out), lastValue = value(out);
    }
    EXPECT_LT(lastSaturation, QColor(220, 40, 40).hsvSaturationF() * 0.75) << "frosted at full strength";
    EXPECT_EQ(locked(blurLayers(0)), screen) << "level 0: the screen as it was";
}

// A window's picture is its part of the one copy of the screen, cut to its
// place and never stretched: a window where the copy has nothing shows the
// tone there, and one wholly outside it gets no picture at all.
TEST(LockBlurRender, AWindowShowsItsPartOfTheCopyCutNotStretched) {
    // Bands 40 pixels wide, each a colour of its own, so that any shift or stretch shows.
    QImage screen(640, 240, QImage::Format_RGB32);
    for (int x = 0; x < screen.width(); x += 40)
        QPainter(&screen).fillRect(x, 0, 40, 240, QColor::fromHsv((x / 40) * 22 % 360, 200, 220));
    const QColor tone(20, 30, 40);
    for (const auto& layers : {blurLayers(0.56), blurLayers(0)}) {
        SCOPED_TRACE(layers ? "blurred" : "as it was");
        const ScreenSource source = LockBlurBackgroundView::source(screen, QRect(100, 0, 640, 240), layers);
        const QImage whole = LockBlurBackgroundView::picture(source, QRect(100, 0, 640, 240), tone);
        ASSERT_EQ(whole.size(), screen.size());
        struct Case {
            const char* name;
            QRect area;
        };
        const Case cases[] = {
            {"the left half", QRect(100, 0, 320, 240)},
            {"a narrower middle", QRect(300, 0, 200, 240)},
            {"reaching past the copy's right edge", QRect(600, 0, 300, 240)},
            {"starting left of the copy", QRect(0, 0, 300, 240)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const QImage part = LockBlurBackgroundView::picture(source, c.area, tone);
            ASSERT_EQ(part.size(), c.area.size());
            int worst = 0;
            for (int y = 20; y < c.area.height(); y += 50) {
                for (int x = 0; x < c.area.width(); x += 7) {
                    const QPoint global = c.area.topLeft() + QPoint(x, y);
                    const QRgb expected = QRect(100, 0, 640, 240).contains(global)
                                              ? whole.pixel(global - QPoint(100, 0))
                                              : tone.rgb();
                    const QRgb got = part.pixel(x, y);
                    worst = std::max({worst, std::abs(qRed(got) - qRed(expected)),
                                      std::abs(qGreen(got) - qGreen(expected)),
                                      std::abs(qBlue(got) - qBlue(expected))});
                }
            }
            // Bilinear sampling at the cut may differ by a level or two.
            EXPECT_LE(worst, 3);
        }
        EXPECT_TRUE(LockBlurBackgroundView::picture(source, QRect(800, 0, 200, 240), tone).isNull())
            << "nothing of the copy there";
    }
}

// ---- the foreground over what is shown -----------------------------------------

// Over every grey a picture can hold, the chosen foreground's faintest text
// reads at least as well as the other one's would, and keeps at least 3:1.
TEST(LockForeground, OverAnyGreyTheChosenTextKeepsThreeToOne) {
    double worst = 21;
    for (int grey = 0; grey < 256; ++grey) {
        SCOPED_TRACE(grey);
        const double c = grey / 255.0;
        const auto chosen = readableForeground(c, c, c);
        const auto other = chosen == LockForegroundAppearance::light ? LockForegroundAppearance::dark
                                                                     : LockForegroundAppearance::light;
        const double contrast = faintestTextContrast(chosen, c, c, c);
        EXPECT_GE(contrast, faintestTextContrast(other, c, c, c));
        worst = std::min(worst, contrast);
    }
    EXPECT_GE(worst, 3.0);
    // The figures the choice stands on, for white and black text at their alphas.
    EXPECT_NEAR(faintestTextContrast(LockForegroundAppearance::light, 0, 0, 0), 9.96, 0.01);
    EXPECT_NEAR(faintestTextContrast(LockForegroundAppearance::dark, 1, 1, 1), 6.20, 0.01);
}

// Over a picture, nearly all of it decides: a few stray pixels of the other
// kind do not, and the colour counts as its luminance does.
TEST(LockForeground, NearlyAllOfThePictureDecides) {
    const auto over = [](const QImage& picture) {
        const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
        return readableForeground(std::span(rgb.constBits(), std::size_t(rgb.sizeInBytes())), rgb.width(),
                                  rgb.height(), int(rgb.bytesPerLine()));
    };
    const auto flat = [](QColor colour) {
        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(colour);
        return image;
    };
    // Black on 7 of the 256 pixels looked at: under 3 %.
    QImage specked = flat(QColor(235, 235, 235));
    for (int i = 0; i < 7; ++i) specked.setPixel(4 * (i * 3 % 16), 4 * (i * 5 % 16), qRgb(0, 0, 0));
    struct Case {
        const char* name;
        QImage picture;
        LockForegroundAppearance expected;
    };
    const Case cases[] = {
        {"white", flat(Qt::white), LockForegroundAppearance::dark},
        {"black", flat(Qt::black), LockForegroundAppearance::light},
        {"light grey with a few black specks", specked, LockForegroundAppearance::dark},
        {"a bright yellow", flat(QColor(250, 220, 40)), LockForegroundAppearance::dark},
        {"a deep blue", flat(QColor(30, 40, 250)), LockForegroundAppearance::light},
    };
    for (const auto& c : cases) EXPECT_EQ(over(c.picture), c.expected) << c.name;
    EXPECT_EQ(readableForeground({}, 0, 0, 0), LockForegroundAppearance::light) << "nothing shown";
}

// A line's text (and the badge's padlock, on its disc) keeps 3:1 over what
// is behind it: over any grey without a shade where its foreground alone
// reads; over a line that straddles a dark and a bright part (a horizon, the
// edge of a light window, a bright band through it), where no colour of text
// reads over both, over a shade just strong enough, on both parts.
TEST(LockForeground, EachLineReadsOverWhatIsBehindItOverAShadeOnlyWhereItNeedsOne) {
    const auto roles = {LockTextRole::primary, LockTextRole::secondary, LockTextRole::badge};
    for (const LockTextRole role : roles) {
        for (int grey = 0; grey < 256; ++grey) {
            const double c = grey / 255.0;
            const LockLineLook look = readableLine(c, c, c, role);
            SCOPED_TRACE(testing::Message() << "grey " << grey << ", shade " << look.shade);
            EXPECT_EQ(look.appearance, readableForeground(c, c, c));
            EXPECT_GE(lineContrast(look, role, c, c, c), 3.0);
            if (lineContrast({look.appearance, 0}, role, c, c, c) >= 3.2) {
                EXPECT_EQ(look.shade, 0);
            }
        }
    }
    const auto over = [](const QImage& picture, LockTextRole role) {
        const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
        return readableLine(std::span(rgb.constBits(), std::size_t(rgb.sizeInBytes())), rgb.width(), rgb.height(),
                            int(rgb.bytesPerLine()), role);
    };
    // `top` over the upper `share` of the line's place, `bottom` under it.
    const auto split = [](QColor top, QColor bottom, double share) {
        QImage image(240, 40, QImage::Format_RGB32);
        image.fill(bottom);
        QPainter(&image).fillRect(0, 0, 240, int(40 * share), top);
        return image;
    };
    struct Case {
        const char* name;
        QImage behind;
        std::vector<QColor> parts;
    };
    const QColor sky(40, 56, 88), horizon(246, 240, 226), wallpaper(24, 26, 30), window(250, 250, 250);
    const Case cases[] = {
        {"a night sky over a bright horizon", split(sky, horizon, 0.5), {sky, horizon}},
        {"the edge of a light window across the top", split(wallpaper, window, 0.2), {wallpaper, window}},
        {"the edge of a light window across the bottom", split(wallpaper, window, 0.8), {wallpaper, window}},
        {"a bright band across the middle",
         [&] {
             QImage image = split(wallpaper, wallpaper, 1);
             QPainter(&image).fillRect(0, 14, 240, 12, horizon);
             return image;
         }(),
         {wallpaper, horizon}},
        {"dark grey and white", split(QColor(70, 70, 70), Qt::white, 0.5), {QColor(70, 70, 70), Qt::white}},
    };
    for (const LockTextRole role : roles) {
        for (const Case& c : cases) {
            const LockLineLook look = over(c.behind, role);
            SCOPED_TRACE(testing::Message() << c.name << ", shade " << look.shade);
            EXPECT_GT(look.shade, 0);
            EXPECT_LE(look.shade, kStrongestLineShade);
            for (const QColor& part : c.parts) {
                EXPECT_GE(lineContrast(look, role, part.redF(), part.greenF(), part.blueF()), 3.0) << part.name().toStdString();
            }
            // Not stronger than it takes: a shade a little fainter leaves one of the parts under 3:1.
            const LockLineLook fainter{look.appearance, std::max(0.0, look.shade - 0.05)};
            EXPECT_TRUE(std::any_of(c.parts.begin(), c.parts.end(), [&](const QColor& part) {
                return lineContrast(fainter, role, part.redF(), part.greenF(), part.blueF()) < 3.15;
            }));
        }
    }
}

// ---- the background player ----------------------------------------------------

void writePng(const std::filesystem::path& file, QSize size, QColor color) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
}

TEST(BackgroundBrightness, PicturesAreMeasuredSmall) {
    app();
    test::TempFolder folder;
    writePng(folder / "white.png", {300, 200}, Qt::white);
    writePng(folder / "black.png", {300, 200}, Qt::black);
    writePng(folder / "grey.png", {5000, 3000}, QColor(128, 128, 128));
    EXPECT_NEAR(*BackgroundBrightness::averageLuminance(std::filesystem::path(folder / "white.png")), 1, 1e-6);
    EXPECT_NEAR(*BackgroundBrightness::averageLuminance(std::filesystem::path(folder / "black.png")), 0, 1e-6);
    EXPECT_NEAR(*BackgroundBrightness::averageLuminance(std::filesystem::path(folder / "grey.png")), 0.2158, 0.002);
}

// ---- what the player makes of a file ------------------------------------------

// Runs events until `done`, for at most `ms`.
bool waitFor(const std::function<bool()>& done, int ms) {
    return QTest::qWaitFor(done, ms);
}

// Runs Debian's ffmpeg on one of its own test sources; the options go between
// the source and the file.
void makeClip(const std::filesystem::path& file, const std::string& source, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file.string());
    const auto made = ProcessRunner::run("/usr/bin/ffmpeg", args, 120);
    ASSERT_EQ(made.status, 0) << made.stderrText;
}

BackgroundPlayer::Request ask(BackgroundPlayer::Kind kind, std::filesystem::path file, QSize size = {}) {
    return {kind, {std::move(file)}, size};
}

// A player asked for something, wanted, and followed until it settles.
struct Played {
    explicit Played(BackgroundPlayer::Request request, BackgroundPlayer::Options options = {})
        : player(std::move(request), std::move(options)) {
        player.setWanted(this, true);
    }
    bool settles(int ms = 20000) {
        return waitFor([&] { return player.state() != BackgroundPlayer::State::running; }, ms);
    }
    BackgroundPlayer player;
};

bool near(QColor a, QColor b, int levels) {
    return std::abs(a.red() - b.red()) <= levels && std::abs(a.green() - b.green()) <= levels &&
           std::abs(a.blue() - b.blue()) <= levels;
}

// Pictures come in exactly the shape asked for, the file's aspect kept and
// its overflow cropped evenly, in the file's own colours whatever its pixel
// format and labels; a clip keeps giving pictures. The brightness of the
// first usable of several desktop pictures is measured.
TEST(BackgroundPlayer, PicturesComeInTheShapeAskedForInTheirOwnColours) {
    app();
    test::TempFolder folder;
    {
        // Red on the left half, blue on the right.
        QImage wide(400, 100, QImage::Format_RGB32);
        wide.fill(QColor(200, 40, 40));
        QPainter(&wide).fillRect(200, 0, 200, 100, QColor(40, 60, 200));
        ASSERT_TRUE(wide.save(QString::fromStdString(folder / "wide.png"), "PNG"));
    }
    {
        Played picture(ask(BackgroundPlayer::Kind::picture, folder / "wide.png", {333, 187}));
        ASSERT_TRUE(picture.settles());
        ASSERT_EQ(picture.player.state(), BackgroundPlayer::State::done);
        const QImage& shown = picture.player.picture();
        ASSERT_EQ(shown.size(), QSize(333, 187));
        // Filling the height: the middle of the picture, split at the centre.
        EXPECT_TRUE(near(shown.pixelColor(4, 90), QColor(200, 40, 40), 3));
        EXPECT_TRUE(near(shown.pixelColor(328, 90), QColor(40, 60, 200), 3));
        EXPECT_TRUE(near(shown.pixelColor(160, 90), QColor(200, 40, 40), 3));
        EXPECT_TRUE(near(shown.pixelColor(172, 90), QColor(40, 60, 200), 3));
    }
    struct Clip {
        const char* name;
        QColor colour;
        std::vector<std::string> options;
    };
    const Clip clips[] = {
        {"444.mp4", QColor(0xC8, 0x1E, 0x1E),
         {"-vf", "scale=out_color_matrix=bt709", "-pix_fmt", "yuv444p", "-c:v", "libx264", "-preset", "ultrafast",
          "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"}},
        {"422.avi", QColor(0x20, 0xA0, 0x40), {"-c:v", "mjpeg", "-pix_fmt", "yuvj422p"}},
        {"10bit.mkv", QColor(0xE0, 0xC0, 0x40),
         {"-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"}},
    };
    for (const Clip& clip : clips) {
        SCOPED_TRACE(clip.name);
        makeClip(folder / clip.name, "color=c=" + clip.colour.name().toStdString() + ":s=320x240:r=10:d=1",
                 clip.options);
        Played video(ask(BackgroundPlayer::Kind::video, folder / clip.name, {161, 97}));
        int pictures = 0;
        QObject::connect(&video.player, &BackgroundPlayer::pictureChanged, [&] {
            ++pictures;
            video.player.painted();
        });
        // A tenth of a second a picture: at least a second of the clip, looped.
        ASSERT_TRUE(waitFor([&] { return pictures >= 12; }, 20000)) << pictures << " pictures";
        EXPECT_EQ(video.player.state(), BackgroundPlayer::State::running);
        const QImage& shown = video.player.picture();
        ASSERT_EQ(shown.size(), QSize(161, 97));
        EXPECT_TRUE(near(shown.pixelColor(80, 48), clip.colour, 4))
            << shown.pixelColor(80, 48).name().toStdString() << " for " << clip.colour.name().toStdString();
    }

    writePng(folder / "white.png", {300, 200}, Qt::white);
    writePng(folder / "black.png", {300, 200}, Qt::black);
    ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
    {
        Played white({BackgroundPlayer::Kind::measure, {folder / "white.png"}, {}});
        ASSERT_TRUE(white.settles());
        EXPECT_NEAR(white.player.measurement().value_or(-1), 1, 1e-6);
        Played firstUsable({BackgroundPlayer::Kind::measure, {folder / "gone.png", folder / "pipe.png", folder / "black.png"}, {}});
        ASSERT_TRUE(firstUsable.settles());
        EXPECT_NEAR(firstUsable.player.measurement().value_or(-1), 0, 1e-6);
    }
}

// The player program run by hand on a clip, its pictures read straight
// from its output.
struct PlayerOutput {
    PlayerOutput(const std::filesystem::path& clip, int width, int height) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string program = BackgroundPlayer::defaultProgram().string(), w = std::to_string(width),
                          h = std::to_string(height), file = clip.string();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::execl(program.c_str(), program.c_str(), "video", w.c_str(), h.c_str(), file.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        out = fds[0];
    }
    ~PlayerOutput() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    PlayerOutput(const PlayerOutput&) = delete;
    PlayerOutput& operator=(const PlayerOutput&) = delete;

    // Reads exactly `n` bytes; false at the output's end.
    bool read(unsigned char* into, std::size_t n) const {
        while (n > 0) {
            const ssize_t got = ::read(out, into, n);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            into += got;
            n -= std::size_t(got);
        }
        return true;
    }

    pid_t pid = -1;
    int out = -1;
};

// Ten pictures of a second's clip, red and blue by turns.
void writeFlicker(const std::filesystem::path& file) {
    const QColor red(220, 30, 30), blue(30, 40, 220);
    std::vector<QColor> colors;
    for (int i = 0; i < 10; ++i) colors.push_back(i % 2 == 0 ? red : blue);
    test::writeVideo(file, {160, 100}, colors);
}

// A clip's pictures as large as the pipe or larger are lent to it rather
// than copied: each picture read is one picture, never the end of it
// overwritten by the next, even when its reader takes its time.
TEST(BackgroundPlayer, APictureLentToThePipeStaysWholeUntilRead) {
    app();
    test::TempFolder folder;
    writeFlicker(folder / "flicker.avi");
    constexpr int kW = 1024, kH = 512;
    constexpr std::size_t kBytes = std::size_t(kW) * kH * 4;
    const PlayerOutput player(folder / "flicker.avi", kW, kH);
    ASSERT_GT(player.pid, 0);
    ASSERT_LT(::fcntl(player.out, F_GETPIPE_SZ), int(kBytes));
    std::vector<unsigned char> picture(kBytes);
    // Red or blue, from a pixel's bytes (BGRA in memory).
    const auto redAt = [&](std::size_t row) {
        const unsigned char* px = picture.data() + row * kW * 4 + kW * 2;
        return px[2] > px[0];
    };
    int whole = 0, reds = 0;
    // The end of a picture, a few rows: in the pipe once the rest is read,
    // when the player has handed it all over and goes on to the next.
    constexpr std::size_t kEnd = std::size_t(kW) * 4 * 4;
    for (int n = 0; n < 8; ++n) {
        // All but its end, a pause longer than the clip's pace, the end.
        ASSERT_TRUE(player.read(picture.data(), kBytes - kEnd));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_TRUE(player.read(picture.data() + kBytes - kEnd, kEnd));
        const bool top = redAt(0);
        whole += top == redAt(kH / 2) && top == redAt(kH - 1);
        reds += top;
    }
    EXPECT_EQ(whole, 8) << "pictures read that ended in another";
    EXPECT_GT(reds, 0);
    EXPECT_LT(reds, 8) << "the clip did not move on";
}

// A player kept from running for a while (a busy machine) goes on at the
// clip's pace from where it is: it does not send the pictures it owes all
// at once when it runs again.
TEST(BackgroundPlayer, APlayerHeldUpGoesOnAtTheClipsPace) {
    app();
    test::TempFolder folder;
    writeFlicker(folder / "flicker.avi");  // 10 pictures a second
    constexpr int kW = 64, kH = 32;
    std::vector<unsigned char> picture(std::size_t(kW) * kH * 4);
    const PlayerOutput player(folder / "flicker.avi", kW, kH);
    ASSERT_GT(player.pid, 0);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(player.read(picture.data(), picture.size()));
    ASSERT_EQ(::kill(player.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_EQ(::kill(player.pid, SIGCONT), 0);
    // Twenty pictures owed; at the clip's pace, about 6 come in the next 0.6 s.
    int pictures = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < until) {
        pollfd ready{player.out, POLLIN, 0};
        if (::poll(&ready, 1, 20) == 1 && player.read(picture.data(), picture.size())) ++pictures;
    }
    EXPECT_GE(pictures, 2) << "the player did not go on";
    EXPECT_LE(pictures, 10) << "the player caught up on what it owed";
}

// A file that is not there is told apart (the lock shows its colour for
// it); one that is no picture, a FIFO or a device is given up at once and
// silently, and none of them is tried again.
TEST(BackgroundPlayer, WhatCannotBeShownIsToldAtOnce) {
    app();
    test::TempFolder folder;
    std::ofstream(folder / "notes.png") << "this is not a picture\n";
    std::ofstream(folder / "empty.mp4") << "";
    ASSERT_EQ(::mkfifo((folder / "pipe.mp4").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder / "zero.mp4");
    using K = BackgroundPlayer::Kind;
    using S = BackgroundPlayer::State;
    struct Case {
        K kind;
        const char* file;
        S state;
    };
    for (const Case& c : {Case{K::picture, "gone.png", S::missing}, Case{K::video, "gone.mp4", S::missing},
                          Case{K::picture, "notes.png", S::givenUp}, Case{K::video, "pipe.mp4", S::givenUp},
                          Case{K::video, "zero.mp4", S::givenUp}, Case{K::picture, "pipe.mp4", S::givenUp}}) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> lines;
        BackgroundPlayer::Options options;
        options.log = [&](const std::string& line) { lines.push_back(line); };
        Played played(ask(c.kind, folder / c.file, {64, 48}), options);
        QElapsedTimer timer;
        timer.start();
        ASSERT_TRUE(played.settles(10000));
        EXPECT_EQ(played.player.state(), c.state);
        EXPECT_EQ(played.player.starts(), 1);
        EXPECT_TRUE(lines.empty()) << lines.front();
        EXPECT_TRUE(played.player.picture().isNull());
    }
    // A clip that gives no picture at all ends every try without one: given up.
    Played empty(ask(K::video, folder / "empty.mp4", {64, 48}));
    ASSERT_TRUE(empty.settles());
    EXPECT_EQ(empty.player.state(), S::givenUp);
    EXPECT_EQ(empty.player.starts(), 3);
}

// A stand-in for the player program: a shell script.
std::filesystem::path fakePlayer(const std::filesystem::path& folder, const std::string& name, const std::string& body) {
    const auto file = folder / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
}

bool gone(pid_t pid) {
    return pid > 0 && !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// A player that dies, crashes, stalls or sends what is not its pictures is
// ended, started again after a pause that grows, and given up after three
// tries without a picture, with one line in the log. However it behaves,
// letting it go never waits for it, and its process is reaped.
TEST(BackgroundPlayer, APlayerThatMisbehavesIsEndedTriedAgainAndGivenUp) {
    app();
    test::TempFolder folder;
    constexpr int kW = 32, kH = 16, kBytes = kW * kH * 4;
    using K = BackgroundPlayer::Kind;
    struct Case {
        const char* name;
        K kind;
        std::string body;
        const char* why;  // what the log line gives as the last try's end
    };
    const Case cases[] = {
        {"exits at once", K::video, "exit 1", "exited with status 1"},
        {"killed", K::video, "kill -KILL $$", "ended by signal 9"},
        {"crashes", K::video, "kill -SEGV $$", "ended by signal 11"},
        {"sends nothing", K::video, "exec sleep 60", "no picture in time"},
        {"ignores SIGTERM and sends nothing", K::video, "trap '' TERM; exec sleep 60", "no picture in time"},
        {"half a picture, then the end", K::video, "head -c " + std::to_string(kBytes / 2) + " /dev/zero",
         "sent more or less than its pictures"},
        {"two pictures for one", K::picture, "head -c " + std::to_string(2 * kBytes) + " /dev/zero",
         "sent more or less than its pictures"},
        {"a picture and no end", K::picture, "head -c " + std::to_string(kBytes) + " /dev/zero; exec sleep 60",
         "no picture in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        BackgroundPlayer::Options options;
        options.program = fakePlayer(folder.path(), "player", c.body);
        options.log = [&](const std::string& line) { lines.push_back(line); };
        options.limits.firstPicture = options.limits.stall = std::chrono::milliseconds(500);
        options.limits.firstRestart = std::chrono::milliseconds(100);
        std::vector<std::pair<qint64, pid_t>> started;  // when, and which
        QElapsedTimer clock;
        clock.start();
        Played played(ask(c.kind, folder / "clip.mp4", {kW, kH}), options);
        const bool settled = waitFor(
            [&] {
                const pid_t pid = played.player.pid();
                if (pid > 0 && (started.empty() || started.back().second != pid)) started.push_back({clock.elapsed(), pid});
                return played.player.state() != BackgroundPlayer::State::running;
            },
            20000);
        ASSERT_TRUE(settled);
        EXPECT_EQ(played.player.state(), BackgroundPlayer::State::givenUp);
        EXPECT_EQ(played.player.starts(), 3);
        EXPECT_TRUE(played.player.picture().isNull());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("given up after 3 tries without a picture: " + std::string(c.why)), std::string::npos)
            << lines[0];
        // Each try waited for longer than the one before (however long a try took).
        if (started.size() == 3) {
            EXPECT_GE(started[2].first - started[1].first, 200) << "the second pause";
        }
        const auto reaped = [&] {
            return std::all_of(started.begin(), started.end(), [](const auto& s) { return gone(s.second); });
        };
        EXPECT_TRUE(waitFor(reaped, 5000)) << "a player left unreaped";
    }
    // Let go while it runs: at once, and its process goes.
    BackgroundPlayer::Options options;
    options.program = fakePlayer(folder.path(), "stubborn", "trap '' TERM; exec sleep 60");
    auto stubborn = std::make_unique<Played>(ask(K::video, folder / "clip.mp4", {kW, kH}), options);
    ASSERT_TRUE(waitFor([&] { return stubborn->player.pid() > 0; }, 10000));
    const pid_t pid = stubborn->player.pid();
    QElapsedTimer timer;
    timer.start();
    stubborn.reset();
    EXPECT_LT(timer.elapsed(), 100) << "letting the player go waited for it";
    EXPECT_TRUE(waitFor([&] { return gone(pid); }, 5000));
}

// A PNG whose header declares `width` × `height` with a valid checksum, and
// no more than a few bytes of pixels.
QByteArray pngDeclaring(quint32 width, quint32 height) {
    QImage small(1, 1, QImage::Format_RGB32);
    small.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    small.save(&buffer, "PNG");
    // IHDR data starts at 16: width and height, big-endian; its CRC covers type and data.
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = char((width >> (24 - 8 * i)) & 0xff);
        bytes[20 + i] = char((height >> (24 - 8 * i)) & 0xff);
    }
    quint32 crc = 0xffffffffu;
    for (int i = 12; i < 29; ++i) {
        crc ^= quint8(bytes[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    for (int i = 0; i < 4; ++i) bytes[29 + i] = char((crc >> (24 - 8 * i)) & 0xff);
    return bytes;
}

TEST(LockBackgroundFiles, RefusedQuicklyAndDrawnBlack) {
    app();
    test::TempFolder folder;
    const std::filesystem::path fifo = folder / "pipe.png", device = folder / "zero.png", bomb = folder / "bomb.png",
                                text = folder / "notes.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", device);
    {
        const QByteArray bytes = pngDeclaring(60000, 60000);
        std::ofstream(bomb, std::ios::binary).write(bytes.constData(), bytes.size());
    }
    std::ofstream(text) << "this is not a picture\n";

    for (const auto& file : {fifo, device, bomb, text}) {
        SCOPED_TRACE(file.string());
        QElapsedTimer timer;
        timer.start();
        EXPECT_TRUE(ImageFileReader::read(file, {kScreenW, kScreenH}).isNull());
        EXPECT_FALSE(BackgroundBrightness::averageLuminance(file));
        EXPECT_LT(timer.elapsed(), 10000);

        // Chosen as the lock's picture: a black background, as for any picture that does not decode.
        LockBackgroundSettings settings;
        settings.kind = BackgroundEffectKind::media;
        settings.mediaKind = BackgroundMediaKind::image;
        LockBackgrounds::Services services;
        services.settings = [&] { return settings; };
        services.beginMediaAccess = [&] { return std::make_unique<SecurityScopedAccess>(file); };
        LockBackgrounds backgrounds(services);
        backgrounds.lockStarting();
        QWidget content;
        content.resize(64, 48);
        backgrounds.install(&content, QGuiApplication::primaryScreen(), {});
        content.show();
        const auto views = content.findChildren<LockImageBackgroundView*>();
        ASSERT_EQ(views.size(), 1);
        // The player runs behind everything else: on a machine busy on
        // every core it takes as long as its own limits allow.
        EXPECT_TRUE(waitFor([&] { return views[0]->givenUp(); }, 30000));
        EXPECT_EQ(content.grab().toImage().pixelColor(10, 10), QColor(Qt::black));
        backgrounds.lockEnded();
    }
}

// Counts a red-then-blue clip's returns to its start as its view is handed
// them: each change of colour, and a new loop is a red picture after a blue one.
struct LoopsSeen {
    enum class Seen { none, red, blue } last = Seen::none;
    int loops = 0;
    // Waits (running events) until the clip came back `times` times, for at most `ms`.
    bool waitFor(const LockVideoBackgroundView& view, int times, int ms) {
        return QTest::qWaitFor(
            [&] {
                if (view.frame().isNull()) return false;
                const QRgb centre = view.frame().pixel(view.frame().width() / 2, view.frame().height() / 2);
                const Seen now = qRed(centre) > qBlue(centre) ? Seen::red : Seen::blue;
                if (now == Seen::red && last == Seen::blue) ++loops;
                last = now;
                return loops >= times;
            },
            ms);
    }
    std::string said() const {
        return "restarted " + std::to_string(loops) + " times" + (last == Seen::blue ? ", resting on its last frame" : "");
    }
};

// Half a second: red, then blue.
void writeRedThenBlue(const std::filesystem::path& file) {
    const QColor red(220, 30, 30), blue(30, 40, 220);
    test::writeVideo(file, {160, 100}, {red, red, red, blue, blue});
}

// A clip's view in a window of its size, not shown yet, with a player of its own.
struct ClipWindow {
    explicit ClipWindow(const std::filesystem::path& file, BackgroundPlayer::Options options = {}) {
        content.resize(160, 100);
        view = new LockVideoBackgroundView(
            &content,
            [file, options](QSize size) {
                return std::make_shared<BackgroundPlayer>(ask(BackgroundPlayer::Kind::video, file, size), options);
            },
            Qt::darkRed);
    }
    QWidget content;
    LockVideoBackgroundView* view = nullptr;
};

// A clip much shorter than a lock plays over and over while its view shows:
// the pictures keep coming back from its first one after its last, again and
// again, and it never rests on its last picture.
TEST(LockVideoBackground, AShortClipPlaysOverAndOver) {
    app();
    test::TempFolder folder;
    writeRedThenBlue(folder / "clip.avi");
    ClipWindow clip(folder / "clip.avi");
    EXPECT_FALSE(clip.view->playing()) << "nothing plays before it is shown";
    clip.content.show();
    LoopsSeen seen;
    EXPECT_TRUE(seen.waitFor(*clip.view, 3, 15000)) << seen.said();
    EXPECT_TRUE(clip.view->playing());
    EXPECT_EQ(clip.view->player()->starts(), 1) << "looped by the player, not started over";
    clip.content.hide();
    EXPECT_FALSE(clip.view->playing());
    EXPECT_TRUE(waitFor([&] { return clip.view->player()->pid() == 0; }, 5000)) << "a hidden view's player is ended";
}

// A player that stops giving pictures while it runs (stopped, or stuck in
// a read) is ended and started again; its last picture stays meanwhile.
TEST(LockVideoBackground, APlayerThatFallsSilentIsStartedAgain) {
    app();
    test::TempFolder folder;
    writeRedThenBlue(folder / "clip.avi");
    BackgroundPlayer::Options options;
    options.limits.stall = std::chrono::milliseconds(1000);
    ClipWindow clip(folder / "clip.avi", options);
    clip.content.show();
    ASSERT_TRUE(waitFor([&] { return !clip.view->frame().isNull() && clip.view->player()->pid() > 0; }, 15000));
    const pid_t stopped = clip.view->player()->pid();
    ::kill(stopped, SIGSTOP);
    const QImage last = clip.view->frame();
    EXPECT_TRUE(waitFor([&] { return clip.view->player()->starts() == 2; }, 10000)) << "never started again";
    EXPECT_FALSE(clip.view->frame().isNull()) << "the last picture stays";
    EXPECT_TRUE(waitFor([&] { return clip.view->frame().cacheKey() != last.cacheKey(); }, 15000)) << "no picture since";
    EXPECT_TRUE(waitFor([&] { return gone(stopped); }, 5000)) << "the stopped player was not ended";
}

// The GUI thread's turns, timed from inside its own event loop: the longest
// gap between two beats of a timer that fires at every chance it gets, less
// the time the thread only waited for a core (a loaded machine's share, not
// what the thread was held by).
class GuiTurns {
public:
    GuiTurns() : schedstat_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {
        clock_.start();
        beat_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&beat_, &QTimer::timeout, [this] {
            const qint64 gap = since_.nsecsElapsed();
            since_.start();
            const qint64 waited = waitedForACore();
            const qint64 turn = (gap - (waited - waited_)) / 1'000'000;
            longest_ = std::max(longest_, turn);
            if (turn > 1) turns_.push_back({clock_.elapsed(), turn});
            waited_ = waited;
        });
    }
    ~GuiTurns() {
        if (schedstat_ >= 0) ::close(schedstat_);
    }
    GuiTurns(const GuiTurns&) = delete;
    GuiTurns& operator=(const GuiTurns&) = delete;
    // Runs the event loop (and nothing else) until `done`, or for `limit`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (done()) loop.quit();
        });
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        check.start(1);
        restart();
        loop.exec();
        beat_.stop();
        return done();
    }
    // The longest turn since the last restart, in milliseconds.
    qint64 longest() const { return longest_; }
    // Milliseconds since these turns began to be timed.
    qint64 now() const { return clock_.elapsed(); }
    // The longest turn that ended between `from` and `to` (as `now` gives them).
    qint64 longestBetween(qint64 from, qint64 to) const {
        qint64 longest = 0;
        for (const auto& [end, turn] : turns_)
            if (end >= from && end <= to) longest = std::max(longest, turn);
        return longest;
    }
    void restart() {
        longest_ = 0;
        waited_ = waitedForACore();
        since_.start();
        beat_.start(1);
    }

private:
    // Nanoseconds this thread has spent ready to run but waiting for a core.
    qint64 waitedForACore() const {
        char text[128] = {};
        if (schedstat_ < 0 || ::pread(schedstat_, text, sizeof text - 1, 0) <= 0) return 0;
        long long running = 0, waiting = 0;
        return std::sscanf(text, "%lld %lld", &running, &waiting) == 2 ? waiting : 0;
    }

    int schedstat_;
    QElapsedTimer clock_;
    std::vector<std::pair<qint64, qint64>> turns_;  // when each ended, and how long it took
    QTimer beat_;
    QElapsedTimer since_;
    qint64 waited_ = 0;
    qint64 longest_ = 0;
};

// A lock over the chosen video, as the application puts it together, whose
// password is "secret".
struct VideoLock {
    LockBackgroundSettings settings;
    std::filesystem::path clip;
    std::unique_ptr<LockBackgrounds> backgrounds;
    LockScreenOptions options;
    MemoryInputGuard guard;
    std::unique_ptr<LockerController> controller;
    bool unlocked = false;

    explicit VideoLock(std::filesystem::path file) : clip(std::move(file)) {
        settings.kind = BackgroundEffectKind::media;
        settings.mediaKind = BackgroundMediaKind::video;
        LockBackgrounds::Services services;
        services.settings = [this] { return settings; };
        services.beginMediaAccess = [this] { return std::make_unique<SecurityScopedAccess>(clip); };
        backgrounds = std::make_unique<LockBackgrounds>(services);
        LockerServices lockServices;
        lockServices.options = [this] { return options; };
        lockServices.verifyCredential = [](const crypto::SecretBytes& typed) {
            const std::string_view secret = "secret";
            return typed.size() == secret.size() && std::equal(secret.begin(), secret.end(), typed.data())
                       ? CredentialMatch::password
                       : CredentialMatch::none;
        };
        lockServices.guard = &guard;
        lockServices.background = backgrounds.get();
        controller = std::make_unique<LockerController>(lockServices, [this](bool) { unlocked = true; });
    }
    LockVideoBackgroundView* view() const {
        if (controller->panels().empty()) return nullptr;
        return controller->panels()[0]->window()->findChild<LockVideoBackgroundView*>();
    }
    void typePassword() {
        QLineEdit* field = controller->activePanel()->passwordField();
        QTest::keyClicks(field, QStringLiteral("secret"));
        QTest::keyClick(field, Qt::Key_Return);
    }
    void screenshot(const std::string& name) {
        const std::filesystem::path shots = TARNWICK_SCREENSHOT_DIR;
        std::filesystem::create_directories(shots);
        controller->panels()[0]->window()->grab().toImage().save(
            QString::fromStdString((shots / (name + ".png")).string()), "PNG");
    }
};

// A clip cut off before its first whole picture (a download cut short, a
// disk error) never reaches the screen and never holds the lock: the view
// stays black and gives the clip up, the GUI thread keeps turning, and the
// right password unlocks at once.
TEST(LockVideoBackground, AClipThatEndsBeforeItsFirstPictureNeverKeepsThePasswordOut) {
    app();
    for (const char* name : {"clip-cut-before-first-picture.mp4", "clip-cut-before-first-picture.mkv"}) {
        SCOPED_TRACE(name);
        VideoLock lock(std::filesystem::path(TARNWICK_APP_FIXTURES) / name);
        lock.controller->lock(LockTrigger::manual());
        ASSERT_EQ(lock.controller->panels().size(), 1u);
        auto* view = lock.view();
        ASSERT_NE(view, nullptr);
        GuiTurns turns;
        QCoreApplication::processEvents();
        EXPECT_TRUE(turns.runUntil([&] { return view->givenUp(); }, std::chrono::seconds(30))) << "never given up";
        // And stays so, black, while the lock lasts.
        turns.runUntil([] { return false; }, std::chrono::milliseconds(500));
        // Never held (a loaded machine may stall it a little anywhere).
        EXPECT_LT(turns.longest(), 250) << "the GUI thread's longest turn, ms";
        EXPECT_TRUE(view->givenUp());
        EXPECT_TRUE(view->frame().isNull());
        const QImage shown = lock.controller->panels()[0]->window()->grab().toImage();
        EXPECT_EQ(shown.pixelColor(4, 4), QColor(Qt::black));
        EXPECT_FALSE(view->playing());
        lock.screenshot(std::string("lock-video-cut-") + std::filesystem::path(name).extension().string().substr(1));

        QElapsedTimer typed;
        typed.start();
        lock.typePassword();
        EXPECT_TRUE(turns.runUntil([&] { return lock.unlocked; }, std::chrono::seconds(1))) << "not unlocked within 1 s";
        EXPECT_LT(typed.elapsed(), 1000);
    }
}

// A short clip plays over and over behind the lock, and starting it again
// never holds the GUI thread: around each restart its longest turn stays
// short. (A loaded machine stalls a thread now and then wherever it is; what
// the restart held would show at every loop, so the loop that fared best
// stands for what the restart costs.)
TEST(LockVideoBackground, LoopingNeverHoldsTheGuiThread) {
    app();
    // Half a second of red, then half a second of blue, full HD.
    VideoLock lock(std::filesystem::path(TARNWICK_APP_FIXTURES) / "red-then-blue.mp4");
    lock.controller->lock(LockTrigger::manual());
    auto* view = lock.view();
    ASSERT_NE(view, nullptr);
    GuiTurns turns;
    ASSERT_TRUE(turns.runUntil([&] { return !view->frame().isNull(); }, std::chrono::seconds(20))) << "never played";
    // Each loop is a red picture after a blue one; the turns are timed loop by loop.
    enum class Seen { red, blue } last = Seen::red;
    const auto seen = [&] {
        const QImage& frame = view->frame();
        const QRgb centre = frame.pixel(frame.width() / 2, frame.height() / 2);
        return qRed(centre) > qBlue(centre) ? Seen::red : Seen::blue;
    };
    std::vector<qint64> longest;
    ASSERT_TRUE(turns.runUntil([&] { return (last = seen()) == Seen::blue; }, std::chrono::seconds(10)));
    lock.screenshot("lock-video-loop");
    for (int loop = 0; loop < 4; ++loop) {
        // The clip ends and starts again between its blue pictures and its next red one.
        const qint64 blue = turns.now();
        ASSERT_TRUE(turns.runUntil([&] { return seen() == Seen::red; }, std::chrono::seconds(10)))
            << "loop " << loop << ": rests on its last picture";
        const qint64 red = turns.now();
        ASSERT_TRUE(turns.runUntil([&] { return seen() == Seen::blue; }, std::chrono::seconds(10)));
        longest.push_back(turns.longestBetween(blue, red + 100));
    }
    EXPECT_LT(*std::min_element(longest.begin(), longest.end()), 50)
        << "the longest turn around each restart, ms: " << testing::PrintToString(longest);
    EXPECT_TRUE(view->playing());
    lock.typePassword();
    EXPECT_TRUE(turns.runUntil([&] { return lock.unlocked; }, std::chrono::seconds(1)));
}

// Resident memory of this process, in bytes.
std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Pictures coming far faster than the GUI thread gets round to them (a
// player running ahead of a busy or slow display) never queue on that
// thread: whenever it comes back from being busy, at most one picture is
// waiting for it ahead of anything posted later (a key, say), the newest
// pictures are the ones shown, and what is held does not grow with the
// pictures dropped. The picture follows the view's size.
TEST(LockVideoBackground, PicturesFasterThanTheGuiThreadNeverQueueAheadOfInput) {
    app();
    test::TempFolder folder;
    // A player that sends, as fast as the pipe takes them, pictures of the
    // size asked for, each a flat grey whose level is its number (mod 256),
    // and then stays.
    constexpr int kPictures = 190;
    const auto picturesOf = [&](QSize size) {
        const auto file = folder / ("pictures-" + std::to_string(size.width()) + ".raw");
        std::ofstream out(file, std::ios::binary);
        const std::string picture(std::size_t(size.width()) * size.height() * 4, '\0');
        for (int i = 1; i <= kPictures; ++i) {
            std::string level(picture.size(), char(i % 256));
            out.write(level.data(), std::streamsize(level.size()));
        }
        return file;
    };
    picturesOf({1280, 720});
    picturesOf({160, 90});
    BackgroundPlayer::Options options;
    options.program = fakePlayer(folder.path(), "player", "cat \"$(dirname \"$4\")/pictures-$2.raw\"; exec sleep 60");
    QWidget content;
    content.resize(1280, 720);
    auto* view = new LockVideoBackgroundView(
        &content,
        [&](QSize size) {
            return std::make_shared<BackgroundPlayer>(ask(BackgroundPlayer::Kind::video, folder / "clip.mp4", size),
                                                      options);
        },
        Qt::darkRed);
    const auto shownLevel = [&] { return view->frame().isNull() ? -1 : qRed(view->frame().pixel(4, 4)); };

    // Every call the GUI thread handles, from the moment it comes back.
    struct Count : QObject {
        bool eventFilter(QObject*, QEvent* event) override {
            if (counting && event->type() == QEvent::MetaCall) ++calls;
            return false;
        }
        bool counting = false;
        int calls = 0;
    } count;
    QCoreApplication::instance()->installEventFilter(&count);
    const std::int64_t before = residentBytes();
    std::int64_t peak = before;
    int worstAhead = 0, shownAfterBusy = 0;
    content.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&content));
    // Busy for a long while, then for short whiles, until the last picture is shown.
    for (int round = 0; round < 40 && shownLevel() != kPictures % 256; ++round) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(round == 0 ? 1000 : 40);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            peak = std::max(peak, residentBytes());
        }
        // What was queued while it was busy is ahead of this.
        bool reached = false;
        QTimer::singleShot(0, &content, [&] { reached = true; });
        count.calls = 0;
        count.counting = true;
        while (!reached) QCoreApplication::processEvents(QEventLoop::AllEvents);
        count.counting = false;
        // The marker's own call is one of them.
        worstAhead = std::max(worstAhead, count.calls - 1);
        // The paint of the picture taken, so that the next may come.
        QCoreApplication::processEvents();
        shownAfterBusy += shownLevel() >= 0;
    }
    QCoreApplication::instance()->removeEventFilter(&count);
    EXPECT_LE(worstAhead, 1) << "calls queued on the GUI thread ahead of later input";
    EXPECT_GT(shownAfterBusy, 0) << "the video never showed";
    // The last picture sent is the one shown at the end.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownLevel() == kPictures % 256; }, 10000)) << shownLevel();
    // 190 pictures of 3.7 MB came; one or two are held at a time. (The
    // sanitizer's quarantine keeps up to 256 MiB of freed memory for a while.)
    EXPECT_LT(peak - before, std::int64_t(400) << 20) << (peak - before) / (1 << 20) << " MiB more";

    content.resize(160, 90);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->frame().size() == QSize(160, 90) && shownLevel() == kPictures % 256; },
                                10000));
}

// However fast a player sends pictures, the GUI thread spends at most about
// half its time putting them on the screen: the next is handed over only as
// long after the last reached the screen as that one took, so keys and the
// lock's own work keep the other half.
TEST(LockVideoBackground, PicturesTakeAtMostAboutHalfTheGuiThread) {
    app();
    test::TempFolder folder;
    BackgroundPlayer::Options options;
    // Pictures as fast as the pipe takes them, each unlike the last.
    options.program = fakePlayer(folder.path(), "player", "exec cat /dev/urandom");
    QWidget content;
    content.resize(320, 180);
    auto* view = new LockVideoBackgroundView(
        &content,
        [&](QSize size) {
            return std::make_shared<BackgroundPlayer>(ask(BackgroundPlayer::Kind::video, folder / "clip.mp4", size),
                                                      options);
        },
        Qt::darkRed);
    // Each picture costs the GUI thread 20 ms to put on the screen (a slow display).
    struct SlowPaint : QObject {
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) {
                QElapsedTimer took;
                took.start();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                spent += took.elapsed();
                ++paints;
            }
            return false;
        }
        qint64 spent = 0;
        int paints = 0;
    } slow;
    view->installEventFilter(&slow);
    content.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&content));
    ASSERT_TRUE(waitFor([&] { return slow.paints > 0; }, 20000)) << "control: pictures come";
    slow.spent = 0;
    slow.paints = 0;
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(3000);
    const double share = double(slow.spent) / double(clock.elapsed());
    EXPECT_GT(slow.paints, 10) << "control: the pictures keep coming";
    EXPECT_LT(share, 0.6) << slow.paints << " paints took " << slow.spent << " of " << clock.elapsed() << " ms";
    view->removeEventFilter(&slow);
}

// ---- the installer -----------------------------------------------------------

QImage makeDesktop(QSize size) {
    // A desktop with a bright sky, a dark band and a window with text on it.
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor(70, 140, 220));
    sky.setColorAt(1, QColor(240, 170, 90));
    p.fillRect(image.rect(), sky);
    p.fillRect(QRect(0, size.height() * 3 / 4, size.width(), size.height() / 8), QColor(30, 60, 40));
    p.fillRect(QRect(size.width() / 6, size.height() / 6, size.width() / 3, size.height() / 3), Qt::white);
    p.fillRect(QRect(size.width() / 6, size.height() / 6, size.width() / 3, 28), QColor(60, 60, 70));
    QFont font = p.font();
    font.setPixelSize(36);
    p.setFont(font);
    p.setPen(Qt::black);
    for (int line = 0; line < 5; ++line)
        p.drawText(size.width() / 6 + 20, size.height() / 6 + 80 + line * 44, "The quick brown fox jumps over");
    return image;
}

TEST(LockBackgrounds, ReadsTheScreensBeforeTheLockAndMeasuresTheDesktopOnce) {
    app();
    test::TempFolder folder;
    writePng(folder / "bright.png", {200, 100}, QColor(250, 250, 250));
    MemoryScreenCapture capture;
    capture.screen = makeDesktop({kScreenW, kScreenH});
    MemoryDesktopPicture picture;
    picture.pictures = {folder / "bright.png"};
    LockBackgroundSettings settings;
    LockBackgrounds::Services services;
    services.settings = [&] { return settings; };
    services.capture = &capture;
    services.desktopPicture = &picture;
    services.automaticAppearance = [](std::optional<double> sample) {
        return sample && *sample > 0.58 ? LockForegroundAppearance::dark : LockForegroundAppearance::light;
    };
    LockBackgrounds backgrounds(services);
    backgrounds.waitForDesktopPicture();
    EXPECT_EQ(picture.reads, 1) << "looked up ahead of the lock";
    // And measured by a player, ahead of the lock too.
    ASSERT_TRUE(waitFor([&] { return backgrounds.sampleBrightness(nullptr).has_value(); }, 20000));

    backgrounds.lockStarting();
    EXPECT_EQ(capture.captures, 1);
    QWidget content;
    content.resize(kScreenW, kScreenH);
    backgrounds.install(&content, QGuiApplication::primaryScreen(), {});
    backgrounds.install(&content, QGuiApplication::primaryScreen(), {});
    EXPECT_EQ(capture.captures, 1) << "a rebuilt window reuses what was read before the lock";
    const auto sample = backgrounds.sampleBrightness(QGuiApplication::primaryScreen());
    ASSERT_TRUE(sample);
    EXPECT_GT(*sample, 0.9);
    EXPECT_EQ(backgrounds.automaticAppearance(sample), LockForegroundAppearance::dark);

    // The light mode and the kinds that hide the desktop never read it.
    for (const auto& [kind, mode] : {std::pair{BackgroundEffectKind::blur, InputAppearanceMode::light},
                                     std::pair{BackgroundEffectKind::color, InputAppearanceMode::automatic},
                                     std::pair{BackgroundEffectKind::media, InputAppearanceMode::automatic}}) {
        settings.kind = kind;
        settings.inputMode = mode;
        EXPECT_FALSE(backgrounds.sampleBrightness(QGuiApplication::primaryScreen()));
    }
    backgrounds.lockEnded();
    backgrounds.waitForDesktopPicture();
    EXPECT_EQ(picture.reads, 2) << "looked up again for the next lock";

    // The colour kind reads no screen.
    settings.kind = BackgroundEffectKind::color;
    backgrounds.lockStarting();
    EXPECT_EQ(capture.captures, 1);
    backgrounds.lockEnded();
}

// A lock taken up again as the program starts (the last run ended locked)
// shows the chosen swatch whatever the kind, with the foreground that reads
// on it, and touches neither the screen nor the media file; the next lock
// after its unlock shows the chosen kind again.
TEST(LockBackgrounds, ALockTakenUpAgainShowsThePlainColourUntilItsUnlock) {
    app();
    test::TempFolder folder;
    writePng(folder / "wide.png", {200, 100}, QColor(250, 250, 250));
    test::writeVideo(folder / "clip.avi", {160, 100}, {QColor(30, 200, 40)});
    MemoryScreenCapture capture;
    capture.screen = makeDesktop({kScreenW, kScreenH});
    struct Case {
        const char* name;
        BackgroundEffectKind kind;
        std::optional<BackgroundMediaKind> mediaKind;
        const char* file;
    };
    for (const Case& c : {Case{"transparent", BackgroundEffectKind::transparent, {}, ""},
                          Case{"blur", BackgroundEffectKind::blur, {}, ""},
                          Case{"image", BackgroundEffectKind::media, BackgroundMediaKind::image, "wide.png"},
                          Case{"video", BackgroundEffectKind::media, BackgroundMediaKind::video, "clip.avi"}}) {
        SCOPED_TRACE(c.name);
        LockBackgroundSettings settings;
        settings.kind = c.kind;
        settings.mediaKind = c.mediaKind;
        settings.colorID = "white";
        int accesses = 0;
        LockBackgrounds::Services services;
        services.settings = [&] { return settings; };
        services.capture = &capture;
        services.beginMediaAccess = [&] {
            ++accesses;
            return std::make_unique<SecurityScopedAccess>(folder / c.file);
        };
        services.automaticAppearance = [](std::optional<double>) { return LockForegroundAppearance::light; };
        LockBackgrounds backgrounds(services);
        const int captures = capture.captures;

        backgrounds.relockStarting();
        QWidget content;
        content.resize(64, 48);
        backgrounds.install(&content, QGuiApplication::primaryScreen(), {});
        EXPECT_EQ(content.findChildren<LockBackdropView*>().size(), 1u);
        EXPECT_EQ(content.findChildren<LockColorBackgroundView*>().size(), 1u);
        EXPECT_EQ(content.grab().toImage().pixel(10, 10), QColor::fromRgbF(0.96f, 0.96f, 0.96f).rgb());
        EXPECT_FALSE(backgrounds.sampleBrightness(QGuiApplication::primaryScreen()));
        EXPECT_EQ(backgrounds.automaticAppearance(std::nullopt), LockForegroundAppearance::dark) << "on white";
        EXPECT_EQ(capture.captures, captures) << "the screen was read";
        EXPECT_EQ(accesses, 0) << "the media file was opened";
        backgrounds.lockEnded();

        backgrounds.lockStarting();
        QWidget next;
        next.resize(64, 48);
        backgrounds.install(&next, QGuiApplication::primaryScreen(), {});
        EXPECT_TRUE(next.findChildren<LockColorBackgroundView*>().empty()) << "the next lock shows the kind chosen";
        backgrounds.lockEnded();
    }
}

// A background that reports a bright desktop and counts what it is asked.
class BrightBackground final : public LockBackground {
public:
    int starts = 0, ends = 0, installs = 0, samples = 0;
    void lockStarting() override { ++starts; }
    void lockEnded() override { ++ends; }
    void install(QWidget*, QScreen*, ForegroundListener) override { ++installs; }
    std::optional<double> sampleBrightness(QScreen*) override {
        ++samples;
        return 0.9;
    }
    LockForegroundAppearance automaticAppearance(std::optional<double> sample) override {
        return sample && *sample > 0.58 ? LockForegroundAppearance::dark : LockForegroundAppearance::light;
    }
};

TEST(LockBackgroundWiring, EachLockSamplesTheDisplayAndTheForegroundFollows) {
    app();
    BrightBackground background;
    LockScreenOptions options;
    MemoryInputGuard guard;
    LockerServices services;
    services.options = [&] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
    services.guard = &guard;
    services.background = &background;
    LockerController controller(services, {});
    // The clock is drawn in black for a bright background, in white otherwise.
    const auto darkForeground = [&] {
        return controller.panels()[0]->timeLabel()->styleSheet().contains("rgba(0,0,0");
    };

    controller.lock(LockTrigger::manual());
    EXPECT_EQ(background.starts, 1);
    EXPECT_EQ(background.installs, 1);
    EXPECT_EQ(background.samples, 1);
    EXPECT_TRUE(darkForeground());
    controller.unlock(false);
    EXPECT_EQ(background.ends, 1);

    // A new lock samples afresh; a fixed light mode keeps the light foreground.
    options.inputAppearance = InputAppearanceMode::light;
    controller.lock(LockTrigger::manual());
    EXPECT_EQ(background.samples, 2);
    EXPECT_FALSE(darkForeground());
    controller.unlock(false);
}

// ---- pictures of the lock screen ----------------------------------------------

QColor pixelAt(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

TEST(LockBackgroundScreenshots, EachKindBehindThePanel) {
    app();
    const std::filesystem::path shots = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots);
    test::TempFolder folder;
    // A wide picture, red on the left half and blue on the right, for the aspect fill.
    {
        QImage wide(400, 100, QImage::Format_RGB32);
        wide.fill(QColor(200, 40, 40));
        QPainter(&wide).fillRect(200, 0, 200, 100, QColor(40, 60, 200));
        ASSERT_TRUE(wide.save(QString::fromStdString(folder / "wide.png"), "PNG"));
    }
    test::writeVideo(folder / "clip.avi", {320, 200}, {QColor(30, 160, 70), QColor(30, 160, 70), QColor(30, 160, 70)});

    MemoryScreenCapture capture;
    capture.screen = makeDesktop({kScreenW, kScreenH});
    LockBackgroundSettings settings;
    std::filesystem::path media;
    LockBackgrounds::Services backgroundServices;
    backgroundServices.settings = [&] { return settings; };
    backgroundServices.beginMediaAccess = [&] { return std::make_unique<SecurityScopedAccess>(media); };
    backgroundServices.capture = &capture;
    LockBackgrounds backgrounds(backgroundServices);

    LockScreenOptions options;
    MemoryInputGuard guard;
    LockerServices services;
    services.options = [&] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
    services.guard = &guard;
    services.background = &backgrounds;
    LockerController controller(services, {});

    struct Shot {
        const char* name;
        BackgroundEffectKind kind;
        std::string color;
        std::optional<BackgroundMediaKind> mediaKind;
        std::string file;
    };
    const Shot shotsToTake[] = {
        {"blur", BackgroundEffectKind::blur, "black", {}, ""},
        {"color", BackgroundEffectKind::color, "navy", {}, ""},
        {"image", BackgroundEffectKind::media, "black", BackgroundMediaKind::image, "wide.png"},
        {"video", BackgroundEffectKind::media, "black", BackgroundMediaKind::video, "clip.avi"},
    };
    for (const auto& shot : shotsToTake) {
        SCOPED_TRACE(shot.name);
        settings.kind = shot.kind;
        settings.colorID = shot.color;
        settings.mediaKind = shot.mediaKind;
        media = shot.file.empty() ? std::filesystem::path() : std::filesystem::path(folder / shot.file);
        controller.lock(LockTrigger::manual());
        ASSERT_EQ(controller.panels().size(), 1u);
        LockWindow* window = controller.panels()[0]->window();
        if (auto* view = window->findChild<LockBlurBackgroundView*>()) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return view->hasPicture(); }, 10000)) << "never blurred";
        }
        if (shot.kind == BackgroundEffectKind::media) {
            auto* view = window->findChild<LockMediaBackgroundView*>();
            ASSERT_NE(view, nullptr);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !view->frame().isNull(); }, 10000)) << "no picture from the file";
            EXPECT_EQ(view->playing(), shot.mediaKind == BackgroundMediaKind::video || !view->givenUp());
        }
        QCoreApplication::processEvents();
        const QImage image = window->grab().toImage();
        const auto file = shots / ("lock-background-" + std::string(shot.name) + ".png");
        ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));

        const QColor corner = pixelAt(image, 4, 4);
        switch (shot.kind) {
            case BackgroundEffectKind::blur: {
                // Darker than the desktop under the veil; a sharp edge keeps only what
                // shows past the blur's opacity and the veil, a quarter at the default level.
                const QColor sky = pixelAt(capture.screen, 4, 4);
                EXPECT_LT(corner.value(), sky.value() * 0.75);
                const int edgeX = kScreenW / 6;
                const int y = kScreenH / 3;
                const int step = std::abs(qGray(image.pixel(edgeX - 2, y)) - qGray(image.pixel(edgeX + 2, y)));
                const int sharpStep =
                    std::abs(qGray(capture.screen.pixel(edgeX - 2, y)) - qGray(capture.screen.pixel(edgeX + 2, y)));
                EXPECT_LT(step, sharpStep * 0.3);
                break;
            }
            case BackgroundEffectKind::color:
                EXPECT_EQ(corner.rgb(), qRgb(10, 23, 46)) << "navy";
                break;
            case BackgroundEffectKind::media:
                if (shot.mediaKind == BackgroundMediaKind::image) {
                    // Filling the height, cropped at the sides: red left, blue right, split in the middle.
                    EXPECT_GT(corner.red(), 150);
                    EXPECT_GT(pixelAt(image, kScreenW - 4, kScreenH - 4).blue(), 150);
                    EXPECT_GT(pixelAt(image, kScreenW / 2 - 8, 4).red(), 150);
                    EXPECT_GT(pixelAt(image, kScreenW / 2 + 8, 4).blue(), 150);
                } else {
                    EXPECT_GT(corner.green(), 120);
                    EXPECT_LT(corner.red(), 80);
                }
                break;
            case BackgroundEffectKind::transparent:
                break;
        }
        const QPointer<LockVideoBackgroundView> video = window->findChild<LockVideoBackgroundView*>();
        controller.unlock(false);
        EXPECT_TRUE(video.isNull()) << "a video stops with its window, which goes at the unlock";
    }
}

// ---- the blur, made while the lock is already up ---------------------------------

// A lock over the default background, with the screen read through a capture the test can hold back.
struct BlurredLock {
    MemoryScreenCapture capture;
    LockBackgroundSettings settings;
    std::unique_ptr<LockBackgrounds> backgrounds;
    LockScreenOptions options;
    MemoryInputGuard guard;
    std::unique_ptr<LockerController> controller;

    BlurredLock() {
        capture.screen = makeDesktop({kScreenW, kScreenH});
        LockBackgrounds::Services services;
        services.settings = [this] { return settings; };
        services.capture = &capture;
        backgrounds = std::make_unique<LockBackgrounds>(services);
        makeController();
    }
    void makeController() {
        LockerServices services;
        services.options = [this] { return options; };
        services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
        services.guard = &guard;
        services.background = backgrounds.get();
        controller = std::make_unique<LockerController>(services, std::function<void(bool)>{});
    }
    LockBlurBackgroundView* view() const {
        return controller->panels().empty() ? nullptr
                                            : controller->panels()[0]->window()->findChild<LockBlurBackgroundView*>();
    }
    QImage shot() const {
        QCoreApplication::processEvents();
        return controller->panels()[0]->window()->grab().toImage();
    }
    bool readWaiting() {
        return QTest::qWaitFor([&] { return capture.waitingReads() == 1; }, 10000);
    }
};

// Inside the desktop's window of text, and on its sky: far apart on the
// desktop, and outside the lock panel.
constexpr QPoint kOnText(kScreenW / 6 + 40, kScreenH / 6 + 100), kOnSky(kScreenW - 60, 40);

TEST(LockBlurInBackground, TheLockCoversAtOnceAndTheBlurredScreenReplacesTheToneWhenReady) {
    app();
    const std::filesystem::path shots = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots);
    BlurredLock lock;
    lock.capture.holdReads();
    lock.controller->lock(LockTrigger::manual());
    ASSERT_TRUE(lock.readWaiting());
    EXPECT_EQ(lock.capture.captures, 1) << "the screen is copied before the window is shown, once";
    auto* view = lock.view();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(lock.controller->panels()[0]->window()->isVisible()) << "covered without waiting for the picture";
    EXPECT_FALSE(view->hasPicture());

    // Until the picture is there, one flat tone: nothing of the desktop shows, not even its text.
    const QImage pending = lock.shot();
    ASSERT_TRUE(pending.save(QString::fromStdString((shots / "lock-background-blur-pending.png").string()), "PNG"));
    EXPECT_EQ(pending.pixel(kOnText), pending.pixel(kOnSky));
    EXPECT_EQ(pending.pixel(kOnText), pending.pixel(4, kScreenH - 4));

    lock.capture.releaseReads();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->hasPicture(); }, 10000));
    const QImage blurred = lock.shot();
    ASSERT_TRUE(blurred.save(QString::fromStdString((shots / "lock-background-blur-ready.png").string()), "PNG"));
    // The desktop shows through now, blurred: its white window is lighter than its sky's corner is dark...
    EXPECT_NE(blurred.pixel(kOnText), blurred.pixel(kOnSky));
    // ...and of the text's strokes only what shows past the blur's opacity and
    // the veil is left, a quarter at the default level.
    const auto steepest = [](const QImage& image) {
        int step = 0;
        for (int x = kOnText.x(); x < kOnText.x() + 200; ++x)
            step = std::max(step, std::abs(qGray(image.pixel(x, kOnText.y())) - qGray(image.pixel(x + 1, kOnText.y()))));
        return step;
    };
    EXPECT_GT(steepest(lock.capture.screen), 150);
    EXPECT_LT(steepest(blurred), steepest(lock.capture.screen) * 0.3);
    lock.controller->unlock(false);

    // The next lock starts over: a fresh copy, and the tone again until it is ready.
    lock.capture.holdReads();
    lock.controller->lock(LockTrigger::manual());
    ASSERT_TRUE(lock.readWaiting());
    EXPECT_EQ(lock.capture.captures, 2);
    EXPECT_FALSE(lock.view()->hasPicture());
    lock.capture.releaseReads();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lock.view()->hasPicture(); }, 10000));
    lock.controller->unlock(false);
}

// Reading the screen keeps the display busy: it starts only once the display
// has drawn everything the lock sent it before.
TEST(LockBlurInBackground, TheScreenIsReadOnlyOnceTheDisplayHasDrawnTheLock) {
    app();
    BlurredLock lock;
    lock.capture.holdMarks();
    lock.controller->lock(LockTrigger::manual());
    QTest::qWait(200);
    EXPECT_EQ(lock.capture.waitingReads() + lock.capture.finishedReads(), 0);
    ASSERT_NE(lock.view(), nullptr);
    EXPECT_FALSE(lock.view()->hasPicture());
    lock.capture.releaseMarks();
    EXPECT_TRUE(QTest::qWaitFor([&] { return lock.view()->hasPicture(); }, 10000));
    EXPECT_EQ(lock.capture.finishedReads(), 1);
    lock.controller->unlock(false);
}

// The automatic foreground follows what the lock shows behind its panel,
// not the desktop picture: the lines of text over what stands behind their
// words, all in one foreground, the column's badge, input and keys over the
// strip from the badge to the input. Over a flat desktop the tone, made from
// the copy of the screen, already calls for the foreground the picture calls
// for: dark text over light windows, light over dark ones, at the default
// level and at 0.2, the keypad's keys with it. Over a light window under the
// column of a dark desktop the column is dark, and the lines all stand on
// one shade in the foreground that needs the fainter one: light at the
// default level, dark at 0.2 (the clock over the dark desktop on a light
// shade). A foreground the user chose stays as chosen.
TEST(LockBlurInBackground, TheForegroundFollowsThePictureBehindEachBlock) {
    app();
    const QColor light(245, 245, 242), dark(28, 30, 36);
    const auto darkText = LockForegroundAppearance::dark, lightText = LockForegroundAppearance::light;
    struct Case {
        const char* name;
        QColor desktop;
        QRect lightWindow;  // painted in `light` over the desktop, where not empty
        double level;
        InputAppearanceMode mode;
        UnlockStyle style;
        LockForegroundAppearance overTone, column, lines;
    };
    const auto automatic = InputAppearanceMode::automatic;
    const auto password = UnlockStyle::password;
    const QRect underColumn(kScreenW / 2 - 320, 250, 640, kScreenH - 270);
    const Case cases[] = {
        {"light windows", light, {}, 0.56, automatic, password, darkText, darkText, darkText},
        {"light windows at 0.2", light, {}, 0.2, automatic, password, darkText, darkText, darkText},
        {"light windows, the keypad", light, {}, 0.56, automatic, UnlockStyle::pin, darkText, darkText, darkText},
        {"dark windows", dark, {}, 0.56, automatic, password, lightText, lightText, lightText},
        {"dark windows at 0.2", dark, {}, 0.2, automatic, password, lightText, lightText, lightText},
        {"a light window under the column", dark, underColumn, 0.56, automatic, password, lightText, darkText,
         lightText},
        {"a light window under the column at 0.2", dark, underColumn, 0.2, automatic, password, lightText, darkText,
         darkText},
        {"light windows, the light foreground chosen", light, {}, 0.56, InputAppearanceMode::light, password,
         lightText, lightText, lightText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlurredLock lock;
        lock.capture.screen.fill(c.desktop);
        if (!c.lightWindow.isEmpty()) QPainter(&lock.capture.screen).fillRect(c.lightWindow, light);
        lock.settings.blurLevel = c.level;
        lock.settings.inputMode = c.mode;
        lock.options.inputAppearance = c.mode;
        lock.options.unlockStyle = c.style;
        lock.capture.holdReads();
        lock.controller->lock(LockTrigger::manual());
        ASSERT_TRUE(lock.readWaiting());
        LockScreenPanel* panel = lock.controller->panels()[0].get();
        EXPECT_EQ(panel->appearance(), c.overTone) << "over the tone";
        EXPECT_EQ(panel->look(LockScreenPanel::Line::time).appearance, c.overTone) << "over the tone";
        lock.capture.releaseReads();
        ASSERT_TRUE(QTest::qWaitFor([&] { return lock.view()->hasPicture(); }, 10000));
        EXPECT_EQ(panel->appearance(), c.column);
        EXPECT_EQ(panel->look(LockScreenPanel::Line::time).appearance, c.lines);
        EXPECT_EQ(panel->look(LockScreenPanel::Line::subtitle), panel->look(LockScreenPanel::Line::time));
        const auto drawnDark = [](const QWidget* widget) { return widget->styleSheet().contains("rgba(0,0,0"); };
        EXPECT_EQ(drawnDark(panel->timeLabel()), c.lines == darkText) << "the clock drawn in the lines' own";
        EXPECT_EQ(drawnDark(panel->subtitleLabel()), c.lines == darkText);
        if (panel->pinInput()) {
            EXPECT_EQ(panel->pinInput()->keypadButtons()[0]->styleSheet().contains("color: rgba(0,0,0"),
                      c.column == darkText);
        }
        lock.controller->unlock(false);
    }
}

TEST(LockBlurInBackground, APictureFinishedAfterItsLockEndedIsDropped) {
    app();
    BlurredLock lock;
    // The first lock ends while its screen is still being read...
    lock.capture.holdReads();
    lock.controller->lock(LockTrigger::manual());
    ASSERT_TRUE(lock.readWaiting());
    QPointer<LockBlurBackgroundView> first = lock.view();
    lock.controller->unlock(false);
    // ...and the next lock, over a desktop now all red, is under way when that read comes back.
    lock.capture.screen.fill(QColor(220, 30, 30));
    lock.controller->lock(LockTrigger::manual());
    ASSERT_TRUE(QTest::qWaitFor([&] { return lock.capture.waitingReads() == 2; }, 10000));
    lock.capture.releaseReads();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lock.view()->hasPicture(); }, 10000));
    const QColor shown = lock.shot().pixelColor(kOnText);
    EXPECT_GT(shown.red(), 2 * shown.blue()) << "the red desktop of this lock, not the earlier one";
    if (first && first != lock.view()) {
        EXPECT_FALSE(first->hasPicture()) << "the ended lock's window got nothing";
    }
    lock.controller->unlock(false);
}

TEST(LockBlurInBackground, WindowsOrBackgroundsGoneBeforeThePictureIsReadyLoseNothing) {
    app();
    BlurredLock lock;
    // The lock windows go while their pictures are still being made.
    lock.capture.holdReads();
    lock.controller->lock(LockTrigger::manual());
    ASSERT_TRUE(lock.readWaiting());
    lock.controller.reset();
    lock.capture.releaseReads();
    lock.backgrounds->waitForRendering();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    // Then the backgrounds go too, while a picture is being made: their
    // destruction waits for it, and what it would have delivered goes with them.
    lock.makeController();
    lock.capture.holdReads();
    lock.controller->lock(LockTrigger::manual());
    ASSERT_TRUE(lock.readWaiting());
    lock.controller.reset();
    lock.capture.releaseReads();
    lock.backgrounds.reset();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace tarnwick
