// Renders the lock screen as a user sees it and writes the pictures to the
// build folder (screenshots/), so that a change to the look can be reviewed by
// eye. Two screens, one tall enough for the regular layout and one short enough
// for the compact one, each drawn in the light and the dark foreground.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "Lock/LockerController.h"
#include "TempFolder.h"
#include "memory/MemoryInputGuard.h"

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

TEST(LockScreenshots, RegularAndCompactInLightAndDark) {
    app();
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    const std::filesystem::path folder = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);

    LockScreenOptions options;
    MemoryInputGuard guard;
    LockerServices services;
    services.options = [&] { return options; };
    services.verifyCredential = [](const std::string&) { return CredentialMatch::none; };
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
        }
        controller.unlock(false);
    }
    for (const char* name :
         {"lock-regular-light.png", "lock-compact-light.png", "lock-regular-dark.png", "lock-compact-dark.png"}) {
        EXPECT_GT(std::filesystem::file_size(folder / name), 0u) << name;
    }
}

}  // namespace
}  // namespace tarnwick
