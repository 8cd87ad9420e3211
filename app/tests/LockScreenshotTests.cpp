// Renders the lock screen as a user sees it and writes the pictures to the
// build folder (screenshots/), so that a change to the look can be reviewed by
// eye, and checks in each picture the layout it was built from. Two screens,
// one tall enough for the regular layout and one short enough for the compact
// one, each drawn in the light and the dark foreground. On the same two
// screens, a lock window's part of the screen's copy as the window goes from
// one to the other.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "Background/LockBackgroundViews.h"
#include "Background/LockBackgrounds.h"
#include "FieldCaret.h"
#include "Lock/LockWindow.h"
#include "Lock/LockerController.h"
#include "TempFolder.h"
#include "memory/MemoryInputGuard.h"
#include "memory/MemoryScreenCapture.h"

namespace tarnwick {
namespace {

const QSize kRegularScreen(1920, 1080);
const QSize kCompactScreen(1280, 800);

QApplication& app() {
    static QApplication* instance = [] {
        // The offscreen platform with two screens of chosen sizes.
        // Read once, when the application starts; removed when the tests end.
        static const test::TempFolder folder;
        const auto config = folder.path() / "screens.json";
        std::ofstream(config) << R"({"screens": [)"
                              << R"({"name": "Regular", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
                              << R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},)"
                              << R"({"name": "Compact", "x": 1920, "y": 0, "width": 1280, "height": 800,)"
                              << R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
        static std::string platform = "offscreen:configfile=" + config.string();
        static int argc = 3;
        static char name[] = "lock_screenshot_tests";
        static char flag[] = "-platform";
        static char* argv[] = {name, flag, platform.data(), nullptr};
        auto* made = new QApplication(argc, argv);
        std::filesystem::remove(config);
        return made;
    }();
    return *instance;
}

// Where a widget sits in its lock window, in the window's own pixels.
QRect placeOf(const QWidget* widget, const QWidget* window) {
    return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

// The lightest and darkest grey level inside a rectangle of the picture.
std::pair<int, int> greyRange(const QImage& image, const QRect& area) {
    int lightest = 0, darkest = 255;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const int grey = qGray(image.pixel(x, y));
            lightest = std::max(lightest, grey);
            darkest = std::min(darkest, grey);
        }
    }
    return {lightest, darkest};
}

// The picture as drawn matches the layout it was built from: the clock at its
// distance from the top, the column centred below the middle and clear of the
// clock and the status pill, the pill at its distance from the bottom, and the
// foreground light on the dark background or dark on the bright one.
void expectLayout(const LockScreenPanel& panel, const QImage& image, bool compact, InputAppearanceMode appearance) {
    const QWidget* window = panel.window();
    const int width = image.width(), height = image.height();
    const QRect time = placeOf(panel.timeLabel(), window);
    const QRect date = placeOf(panel.dateLabel(), window);
    const QRect column = placeOf(panel.stack(), window);
    const QRect status = placeOf(panel.status(), window);
    const QRect field = placeOf(panel.passwordField(), window);
    const QWidget* badge = nullptr;
    for (const QWidget* child : panel.stack()->findChildren<QWidget*>()) {
        if (child->accessibleName() == "Locked") badge = child;
    }
    ASSERT_NE(badge, nullptr);
    const QRect lockBadge = placeOf(badge, window);

    LockPanelInputs inputs;
    inputs.screenHeight = height;
    const LockPanelLayout layout = LockPanelLayout::make(inputs);
    ASSERT_EQ(layout.compact, compact);
    const auto centredAcross = [width](const QRect& r) { return std::abs(r.center().x() * 2 + 1 - width) <= 2; };

    EXPECT_EQ(time.top(), layout.clockTop);
    EXPECT_EQ(panel.timeLabel()->font().pixelSize(), layout.timeFontSize);
    EXPECT_EQ(panel.dateLabel()->font().pixelSize(), layout.dateFontSize);
    EXPECT_EQ(date.top(), time.bottom() + 1) << "the date right under the time";
    EXPECT_EQ(lockBadge.size(), QSize(76, 76));
    EXPECT_EQ(field.width(), 300);
    EXPECT_GT(field.top(), lockBadge.bottom()) << "the field under the badge";
    EXPECT_EQ(status.size(), QSize(320, 44));
    EXPECT_EQ(height - 1 - status.bottom(), layout.statusBottom);
    for (const QRect& r : {time, date, lockBadge, field, column, status}) EXPECT_TRUE(centredAcross(r)) << r.x();
    // The column sits below the middle and never runs into the clock or the pill.
    EXPECT_GT(column.center().y(), height / 2);
    EXPECT_GE(column.top(), date.bottom() + 20);
    EXPECT_LE(column.bottom(), status.top() - 12);

    // Light text on the dark background, dark text on the bright one.
    const int background = qGray(image.pixel(5, 5));
    const auto [lightest, darkest] = greyRange(image, time);
    const int fieldFill = qGray(image.pixel(field.left() + 12, field.center().y()));
    if (appearance == InputAppearanceMode::light) {
        EXPECT_LT(background, 30);
        EXPECT_GE(lightest, 240) << "white clock digits";
        EXPECT_GT(fieldFill, 200) << "a light field";
    } else {
        EXPECT_GT(background, 200);
        EXPECT_LE(darkest, 60) << "black clock digits";
        EXPECT_GT(fieldFill, background) << "a field lighter than the background";
    }
}

TEST(LockScreenshots, RegularAndCompactInLightAndDark) {
    app();
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    const std::filesystem::path folder = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);

    LockScreenOptions options;
    MemoryInputGuard guard;
    LockerServices services;
    services.options = [&] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
    services.guard = &guard;
    bool brightBackground = false;
    // The dark foreground is meant for bright backgrounds; draw it over one.
    services.installBackground = [&](QWidget* content, QScreen*) {
        if (!brightBackground) return;
        QPalette palette = content->palette();
        palette.setColor(QPalette::Window, QColor(214, 222, 232));
        content->setPalette(palette);
    };
    LockerController controller(services, {});

    for (const auto appearance : {InputAppearanceMode::light, InputAppearanceMode::dark}) {
        options.inputAppearance = appearance;
        brightBackground = appearance == InputAppearanceMode::dark;
        const std::string tone = appearance == InputAppearanceMode::light ? "light" : "dark";
        // The pictures show the status pill too: a short message in the light
        // ones, one that wraps onto a second line in the dark ones.
        guard.startResult = brightBackground ? InputGuard::StartResult::grabFailed : InputGuard::StartResult::held;
        controller.lock(LockTrigger::manual());
        ASSERT_EQ(controller.panels().size(), 2u);
        if (!brightBackground) {
            controller.activePanel()->passwordField()->setText("wrong");
            controller.submitCredential();
            ASSERT_TRUE(QTest::qWaitFor([&] { return controller.session().failedAttempts() == 1; }, 5000));
        }

        for (const auto& panel : controller.panels()) {
            controller.activatePanel(panel.get(), nullptr);
            QCoreApplication::processEvents();
            const bool compact = panel->window()->builtCompact();
            const auto file = folder / ("lock-" + std::string(compact ? "compact" : "regular") + "-" + tone + ".png");
            ASSERT_TRUE(panel->window()->grab().save(QString::fromStdString(file.string()), "PNG")) << file;

            const QImage image(QString::fromStdString(file.string()));
            EXPECT_FALSE(image.isNull()) << file;
            EXPECT_EQ(image.size(), compact ? kCompactScreen : kRegularScreen) << file;
            SCOPED_TRACE(file.string());
            expectLayout(*panel, image, compact, appearance);
        }
        controller.unlock(false);
    }
    for (const char* name :
         {"lock-regular-light.png", "lock-compact-light.png", "lock-regular-dark.png", "lock-compact-dark.png"}) {
        EXPECT_GT(std::filesystem::file_size(folder / name), 0u) << name;
    }
}

// Over a moving background (a video) the window is drawn again 30 times a
// second beneath the lines of text: their shadows are kept, so the lines are
// not drawn and blurred again each time, only when what they show changes.
TEST(LockScreenshots, TheLinesAreDrawnAgainOnlyWhenTheyChange) {
    app();
    LockScreenOptions options;
    MemoryInputGuard guard;
    LockerServices services;
    services.options = [&] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
    services.guard = &guard;
    LockerController controller(services, {});
    controller.lock(LockTrigger::manual());
    ASSERT_FALSE(controller.panels().empty());
    const auto& panel = controller.panels()[0];
    QWidget* window = panel->window();
    QCoreApplication::processEvents();
    window->repaint();

    struct CountPaints : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    panel->timeLabel()->installEventFilter(&counter);
    panel->dateLabel()->installEventFilter(&counter);
    for (int i = 0; i < 20; ++i) window->repaint();
    EXPECT_EQ(counter.paints, 0) << "the lines were drawn again for a background repaint";

    // What a line shows changes: it is drawn again, and shows the change.
    panel->timeLabel()->setText("12:34");
    window->repaint();
    EXPECT_GE(counter.paints, 1);
    const QImage before = window->grab().toImage();
    panel->timeLabel()->setText("56:78");
    window->repaint();
    const QImage after = window->grab().toImage();
    const QRect time = placeOf(panel->timeLabel(), window);
    EXPECT_NE(before.copy(time), after.copy(time));
    controller.unlock(false);
}

// The field has the focus from the start, and its hint must show then, in
// the light and the dark foreground, plain or glass: dark enough, or light
// enough, against the field to be read, and with the caret beside it, not
// through its letters, from the first picture on.
TEST(LockScreenshots, ThePasswordHintIsReadableWhileTheFieldHasTheFocus) {
    app();
    const test::SteadyCaret steady;
    const std::filesystem::path folder = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    LockScreenOptions options;
    MemoryInputGuard guard;
    LockerServices services;
    services.options = [&] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
    services.guard = &guard;
    bool brightBackground = false;
    services.installBackground = [&](QWidget* content, QScreen*) {
        if (!brightBackground) return;
        QPalette palette = content->palette();
        palette.setColor(QPalette::Window, QColor(214, 222, 232));
        content->setPalette(palette);
    };
    LockerController controller(services, {});
    for (const bool glass : {false, true}) {
        for (const auto appearance : {InputAppearanceMode::light, InputAppearanceMode::dark}) {
            options.inputAppearance = appearance;
            options.liquidGlassInputs = glass;
            brightBackground = appearance == InputAppearanceMode::dark;
            const std::string name = std::string("lock-hint-") + (glass ? "glass-" : "") +
                                     (appearance == InputAppearanceMode::light ? "light" : "dark");
            SCOPED_TRACE(name);
            controller.lock(LockTrigger::manual());
            QLineEdit* field = controller.activePanel()->passwordField();
            ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }, 2000)) << "the field takes the focus";
            EXPECT_TRUE(field->text().isEmpty());
            const QImage window = controller.activePanel()->window()->grab().toImage();
            window.save(QString::fromStdString((folder / (name + ".png")).string()), "PNG");
            const QRect place = placeOf(field, controller.activePanel()->window());
            // The middle third of the field, where the centred hint sits.
            const QRect middle(place.left() + place.width() / 3, place.top() + 8, place.width() / 3,
                               place.height() - 16);
            const auto [lightest, darkest] = greyRange(window, middle);
            const int fill = qGray(window.pixel(place.left() + 14, place.center().y()));
            EXPECT_GE(std::max(lightest - fill, fill - darkest), 80)
                << "hint against the field: " << darkest << ".." << lightest << " on " << fill;

            const bool darkText = !glass || appearance == InputAppearanceMode::dark;
            const int inset = place.height() / 3;
            const auto expectCaretBesideTheHint = [&](const QImage& picture) {
                const auto columns =
                    test::fieldColumns(picture, place.adjusted(20, inset, -20, -inset), fill, darkText);
                EXPECT_TRUE(test::caretBesideHint(columns)) << test::describe(columns);
            };
            {
                SCOPED_TRACE("the first picture");
                expectCaretBesideTheHint(window);
            }
            {
                // As when another window took the focus for a while (the hint
                // drawn without it in between) and the field got it back.
                SCOPED_TRACE("the focus lost and back");
                field->clearFocus();
                (void)controller.activePanel()->window()->grab();
                field->setFocus();
                ASSERT_TRUE(field->hasFocus());
                expectCaretBesideTheHint(controller.activePanel()->window()->grab().toImage());
            }
            controller.unlock(false);
        }
    }
}

// Bands 160 pixels wide, each a colour of its own, over both displays: any
// shift or stretch of a window's part shows.
QImage bandsOverBothDisplays() {
    QImage screen(kRegularScreen.width() + kCompactScreen.width(), kRegularScreen.height(), QImage::Format_RGB32);
    for (int x = 0; x < screen.width(); x += 160)
        QPainter(&screen).fillRect(x, 0, 160, screen.height(), QColor::fromHsv(x / 160 * 35 % 360, 190, 200));
    return screen;
}

// A window the lock moves to another display, as it does when a display
// changes its place or its size while locked, shows that display's part of
// the copy taken as the lock began, cut to the display's shape: never its old
// picture stretched, never a new copy of a screen the lock is on.
TEST(LockScreenshots, AWindowMovedWithItsDisplayShowsThatPartOfTheCopy) {
    app();
    const std::filesystem::path folder = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    MemoryScreenCapture capture;
    capture.screen = bandsOverBothDisplays();
    LockBackgrounds::Services backgroundServices;
    backgroundServices.settings = [] { return LockBackgroundSettings{}; };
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
    const auto viewOf = [](const LockScreenPanel& panel) {
        return panel.window()->findChild<LockBlurBackgroundView*>();
    };

    controller.lock(LockTrigger::manual());
    ASSERT_EQ(controller.panels().size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return viewOf(*controller.panels()[0])->hasPicture() && viewOf(*controller.panels()[1])->hasPicture(); },
        10000));
    LockScreenPanel* regular = nullptr;
    LockScreenPanel* compact = nullptr;
    for (const auto& panel : controller.panels()) (panel->window()->builtCompact() ? compact : regular) = panel.get();
    ASSERT_TRUE(regular && compact);
    const QImage compactPicture = viewOf(*compact)->picture();
    ASSERT_EQ(compactPicture.size(), kCompactScreen);

    QScreen* compactScreen = compact->window()->screen();
    regular->window()->coverScreen(compactScreen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewOf(*regular)->picture().size() == kCompactScreen; }, 5000));
    EXPECT_TRUE(viewOf(*regular)->picture() == compactPicture) << "the compact display's part of the copy";
    EXPECT_EQ(capture.captures, 1) << "the screen is copied once, as the lock begins";
    QCoreApplication::processEvents();
    const QImage moved = regular->window()->grab().toImage();
    moved.save(QString::fromStdString((folder / "lock-window-moved-to-another-display.png").string()), "PNG");
    EXPECT_EQ(moved.size(), kCompactScreen);
    EXPECT_EQ(moved.pixel(20, 20), compactPicture.pixel(20, 20));
    controller.unlock(false);
}

// ---- a window's part rendered on a worker --------------------------------------

QScreen* screenNamed(const QString& name) {
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() == name) return screen;
    }
    return nullptr;
}

// Lock windows over the default background, without the lock's panel: the
// copy is read for the windows there when it is taken, and a window at a
// place nothing was rendered for has its part rendered on a worker.
struct PlacedWindows {
    QScreen* regular = screenNamed("Regular");
    QScreen* compact = screenNamed("Compact");
    MemoryScreenCapture capture;
    std::unique_ptr<LockBackgrounds> backgrounds;
    std::vector<std::unique_ptr<LockWindow>> windows;
    std::vector<LockForegroundAppearance> told;  // to the window opened last

    PlacedWindows() {
        capture.screen = bandsOverBothDisplays();
        LockBackgrounds::Services services;
        services.settings = [] { return LockBackgroundSettings{}; };
        services.capture = &capture;
        backgrounds = std::make_unique<LockBackgrounds>(services);
        backgrounds->lockStarting();
    }
    LockBlurBackgroundView* open(QScreen* screen) {
        windows.push_back(std::make_unique<LockWindow>(screen, std::nullopt));
        told.clear();
        backgrounds->install(windows.back().get(), screen, [this](const LockBackground::ForegroundJudge& judge) {
            told.push_back(judge(QRect(0, 0, 200, 100), LockTextRole::secondary, std::nullopt).appearance);
        });
        windows.back()->show();
        return windows.back()->findChild<LockBlurBackgroundView*>();
    }
    // A window on the regular display, once it shows its part of the copy; none if it never does.
    LockBlurBackgroundView* openShowingItsPart() {
        LockBlurBackgroundView* view = open(regular);
        return view && QTest::qWaitFor([&] { return view->hasPicture(); }, 10000) ? view : nullptr;
    }
    // Until nothing is being rendered, and what was is delivered.
    void settle() const {
        backgrounds->waitForRendering();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
};

// A window made for a display after the copy was read (a monitor plugged in
// while locked) is not held up by its part: it shows its tone at once, with
// the foreground that reads on it, and its part once a worker has made it.
TEST(LockBackgroundPlaces, AWindowForAPlaceNotRenderedYetShowsItsToneUntilItsPartIsThere) {
    app();
    PlacedWindows lock;
    ASSERT_TRUE(lock.regular && lock.compact);
    ASSERT_NE(lock.openShowingItsPart(), nullptr);

    LockBlurBackgroundView* added = lock.open(lock.compact);
    ASSERT_NE(added, nullptr);
    EXPECT_FALSE(added->hasPicture()) << "its part was made while the window was";
    const QColor tone = added->tone();
    EXPECT_EQ(lock.told, std::vector{readableForeground(tone.redF(), tone.greenF(), tone.blueF())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return added->hasPicture(); }, 10000));
    EXPECT_EQ(added->picture().size(), kCompactScreen);
    EXPECT_EQ(lock.capture.captures, 1) << "cut from the one copy";
}

// A window moved to a display nothing was rendered for keeps its picture
// until its part there is made; moved back before that, it shows its first
// place's part at once, and the part made for the place it left is not shown
// when it comes.
TEST(LockBackgroundPlaces, AWindowMovedTwiceBeforeItsPartIsRenderedEndsAtItsLatestPlace) {
    app();
    PlacedWindows lock;
    ASSERT_TRUE(lock.regular && lock.compact);
    LockBlurBackgroundView* view = lock.openShowingItsPart();
    ASSERT_NE(view, nullptr);
    const QImage atRegular = view->picture();
    LockWindow& window = *lock.windows.back();

    window.coverScreen(lock.compact);
    EXPECT_EQ(view->picture().cacheKey(), atRegular.cacheKey()) << "kept until the new part is made";
    window.coverScreen(lock.regular);
    EXPECT_EQ(view->picture().cacheKey(), atRegular.cacheKey());
    lock.settle();
    EXPECT_EQ(view->picture().cacheKey(), atRegular.cacheKey()) << "the part of the place it left came later";

    // That part is kept for its display: a window moved there now shows it at once.
    window.coverScreen(lock.compact);
    EXPECT_EQ(view->picture().size(), kCompactScreen);
    EXPECT_EQ(lock.capture.captures, 1);
}

// What ends while a window's part is being rendered (the lock, the window,
// the program with its backgrounds) gets nothing delivered, and nothing
// crashes; a window still there keeps what it showed.
TEST(LockBackgroundPlaces, WhatEndsWhileAPartIsRenderedGetsNothing) {
    app();
    enum class Ends { lock, window, backgrounds };
    struct Case {
        const char* name;
        Ends ends;
    };
    const Case cases[] = {
        {"the lock ends", Ends::lock},
        {"the window goes with its display", Ends::window},
        {"the program quits", Ends::backgrounds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlacedWindows lock;
        ASSERT_TRUE(lock.regular && lock.compact);
        QPointer<LockBlurBackgroundView> view = lock.openShowingItsPart();
        ASSERT_NE(view, nullptr);
        const QImage shown = view->picture();
        lock.windows.back()->coverScreen(lock.compact);
        switch (c.ends) {
            case Ends::lock:
                lock.backgrounds->lockEnded();
                lock.settle();
                break;
            case Ends::window:
                lock.windows.clear();
                lock.settle();
                break;
            case Ends::backgrounds:
                lock.backgrounds.reset();
                QCoreApplication::processEvents();
                QCoreApplication::processEvents();
                break;
        }
        if (view) {
            EXPECT_EQ(view->picture().cacheKey(), shown.cacheKey());
        }
    }
}

}  // namespace
}  // namespace tarnwick
