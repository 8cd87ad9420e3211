#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ChildProcesses.h"
#include "TempFolder.h"
#include "linux/ThemeSystemSounds.h"
#include "linux/X11UserIdleTime.h"

// Last: Xlib defines macros (Bool, Status, None) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tarnwick {
namespace {

TEST(X11UserIdleTimeTest, ReadsTheServersIdleTimeAndItsResetByInput) {
    test::VirtualDisplay display;
    ASSERT_TRUE(display.start());
    X11UserIdleTime idle(display.name());
    // Nobody touches the new server: its idle time grows from its start.
    std::optional<double> before;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!(before = idle.idleSeconds()) || *before < 1.0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(before);
    ASSERT_GE(*before, 1.0);

    Display* input = XOpenDisplay(display.name().c_str());
    ASSERT_NE(input, nullptr);
    XTestFakeMotionEvent(input, 0, 10, 10, CurrentTime);
    XSync(input, False);
    XCloseDisplay(input);
    auto after = idle.idleSeconds();
    ASSERT_TRUE(after);
    EXPECT_LT(*after, *before);
}

TEST(X11UserIdleTimeTest, WithoutADisplayItCannotSay) {
    X11UserIdleTime idle(":254");
    EXPECT_EQ(idle.idleSeconds(), std::nullopt);
}

TEST(ThemeSystemSoundsTest, FindsTheThemesEventForEachName) {
    test::TempFolder first, second;
    const auto stereo = second.path() / "sounds/freedesktop/stereo";
    std::filesystem::create_directories(stereo);
    std::ofstream(stereo / "message.oga") << "x";
    std::ofstream(stereo / "complete.wav") << "x";
    ThemeSystemSounds sounds({first.path(), second.path()});
    EXPECT_EQ(sounds.fileFor("Tink"), stereo / "message.oga");
    EXPECT_EQ(sounds.fileFor("Glass"), stereo / "complete.wav");
    EXPECT_EQ(sounds.fileFor("Basso"), std::nullopt);
    EXPECT_EQ(ThemeSystemSounds({first.path()}).fileFor("Tink"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
