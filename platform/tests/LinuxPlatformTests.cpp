// The Linux platform as the program builds it at start-up, on a private
// session bus where the screen saver and the notification service take every
// call and never answer: start-up asks only the bus whether they are there,
// so it neither waits for them nor sends them anything, and still picks the
// screen saver's idle inhibition and finds notifications served.
// Its own binary: the session bus the platform uses is the process's.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "ChildProcesses.h"
#include "EventLoopWait.h"
#include "Platform.h"
#include "QtTestApplication.h"
#include "SilentService.h"
#include "TempFolder.h"
#include "linux/LinuxPlatform.h"
#include "linux/ScreenSaverPowerAssertions.h"

namespace tarnwick {
namespace {

TEST(LinuxPlatform, StartUpAsksTheBusAndNeverAServiceThatHangs) {
    test::TempFolder tmp;
    std::filesystem::create_directories(tmp.path() / "bus");
    test::PrivateBus bus(tmp.path() / "bus");
    if (!bus.start()) GTEST_SKIP() << "dbus-daemon could not be started";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
    ::unsetenv("DISPLAY");
    test::SilentService hung(bus.address(), {"org.freedesktop.ScreenSaver", "org.freedesktop.Notifications"});
    ASSERT_TRUE(hung.ok());
    test::ensureQtApplication();

    auto platform = makeLinuxPlatform(tmp.path() / "Tarnwick");
    EXPECT_NE(dynamic_cast<ScreenSaverPowerAssertions*>(platform->power.get()), nullptr);
    std::optional<bool> authorized;
    platform->notifier->checkAuthorized([&](bool a) { authorized = a; });
    ASSERT_TRUE(test::waitUntil([&] { return authorized.has_value(); }));
    EXPECT_TRUE(*authorized);
    EXPECT_EQ(hung.callsReceived(), 0);
}

}  // namespace
}  // namespace tarnwick
