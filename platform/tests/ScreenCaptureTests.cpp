// Reading the screen from a virtual X server: the pixels of a window we put
// there come back in the right colours and places.

#include <gtest/gtest.h>

#include <QImage>

#include "ChildProcesses.h"
#include "linux/X11ScreenCapture.h"

// After Qt: the X11 headers define macros (Bool, Status) that break Qt's.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace tarnwick {
namespace {

TEST(X11ScreenCapture, ReadsWhatTheScreenShows) {
    test::VirtualDisplay display;
    if (!display.start()) GTEST_SKIP() << "Xvfb could not be started";
    Display* d = XOpenDisplay(display.name().c_str());
    ASSERT_NE(d, nullptr);
    // A window of a known colour at a known place; the server paints its
    // background itself, so no drawing is needed.
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0x3366cc;
    attributes.override_redirect = True;
    const Window window = XCreateWindow(d, DefaultRootWindow(d), 100, 50, 200, 120, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapWindow(d, window);
    XSync(d, False);

    X11ScreenCapture capture(display.name());
    for (int round = 0; round < 2; ++round) {  // the second one reuses what the first set up
        const QImage image = capture.capture(QRect(90, 40, 40, 30));
        ASSERT_EQ(image.size(), QSize(40, 30));
        EXPECT_EQ(image.format(), QImage::Format_RGB32);
        EXPECT_EQ(image.pixel(15, 15), qRgb(0x33, 0x66, 0xcc)) << "inside the window";
        EXPECT_NE(image.pixel(5, 5), qRgb(0x33, 0x66, 0xcc)) << "outside it";
        EXPECT_EQ(qAlpha(image.pixel(5, 5)), 255);
    }
    // Only the part on the screen is read; nothing at all off it.
    const int width = DisplayWidth(d, DefaultScreen(d));
    EXPECT_EQ(capture.capture(QRect(width - 10, 0, 50, 20)).size(), QSize(10, 20));
    EXPECT_TRUE(capture.capture(QRect(width + 5, 0, 50, 20)).isNull());
    EXPECT_TRUE(capture.capture(QRect()).isNull());
    XCloseDisplay(d);
}

}  // namespace
}  // namespace tarnwick
