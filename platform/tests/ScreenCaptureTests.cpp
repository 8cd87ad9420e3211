// Reading the screen from a virtual X server: the pixels of a window we put
// there come back in the right colours and places.

#include <gtest/gtest.h>

#include <QImage>
#include <memory>

#include "ChildProcesses.h"
#include "linux/X11ScreenCapture.h"

// After Qt: the X11 headers define macros (Bool, Status) that break Qt's.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace tarnwick {
namespace {

// A virtual display of 16 bits a pixel: five bits of red, six of green, five of blue.
class HighColourDisplay : public test::ChildProcess {
public:
    bool start() {
        const auto number =
            startAndReadLine({"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-screen", "0", "320x200x16"});
        if (number.empty()) return false;
        name = ":" + number;
        return true;
    }
    std::string name;
};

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

// A screen is read in many pieces: every row lands where it belongs.
TEST(X11ScreenCapture, EveryRowOfALargeAreaIsWhereItWas) {
    test::VirtualDisplay display;
    if (!display.start()) GTEST_SKIP() << "Xvfb could not be started";
    Display* d = XOpenDisplay(display.name().c_str());
    ASSERT_NE(d, nullptr);
    const int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
    // A stripe of a known colour in every seventh row.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x3366cc;
    for (int y = 0; y < height; y += 7) {
        const Window stripe = XCreateWindow(d, DefaultRootWindow(d), 0, y, width, 1, 0, CopyFromParent, InputOutput,
                                            CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
        XMapWindow(d, stripe);
    }
    XSync(d, False);

    X11ScreenCapture capture(display.name());
    const QImage image = capture.capture(QRect(0, 0, width, height));
    ASSERT_EQ(image.size(), QSize(width, height));
    for (int y = 0; y < height; ++y) {
        ASSERT_EQ(image.pixel(width / 2, y) == qRgb(0x33, 0x66, 0xcc), y % 7 == 0) << "row " << y;
    }
    XCloseDisplay(d);
}

// The lock takes its snapshots before its windows appear and reads them after:
// what a snapshot gives is what the screen showed when it was taken, even once
// another window covers that place and the capture itself is gone.
TEST(X11ScreenCapture, ASnapshotKeepsWhatTheScreenShowedWhenTaken) {
    test::VirtualDisplay display;
    if (!display.start()) GTEST_SKIP() << "Xvfb could not be started";
    Display* d = XOpenDisplay(display.name().c_str());
    ASSERT_NE(d, nullptr);
    const auto window = [d](unsigned long pixel) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = pixel;
        attributes.override_redirect = True;
        const Window made = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, CopyFromParent, InputOutput,
                                          CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
        XMapRaised(d, made);
        XSync(d, False);
        return made;
    };
    window(0x3366cc);

    std::unique_ptr<ScreenSnapshot> before, after;
    {
        X11ScreenCapture capture(display.name());
        before = capture.snapshot(QRect(10, 10, 100, 50));
        ASSERT_NE(before, nullptr);
        window(0xcc3333);  // the lock window, so to speak
        after = capture.snapshot(QRect(10, 10, 100, 50));
        ASSERT_NE(after, nullptr);
    }
    const QImage old = before->read();
    ASSERT_EQ(old.size(), QSize(100, 50));
    EXPECT_EQ(old.pixel(50, 25), qRgb(0x33, 0x66, 0xcc));
    EXPECT_EQ(qAlpha(old.pixel(0, 0)), 255);
    EXPECT_EQ(after->read().pixel(50, 25), qRgb(0xcc, 0x33, 0x33));
    XCloseDisplay(d);
}

TEST(X11ScreenCapture, ReadsAHighColourDisplay) {
    HighColourDisplay display;
    if (!display.start()) GTEST_SKIP() << "Xvfb could not be started";
    Display* d = XOpenDisplay(display.name.c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(DefaultDepth(d, DefaultScreen(d)), 16);
    const unsigned red = 0x19, green = 0x2a, blue = 0x07;  // of 31, 63 and 31
    XSetWindowAttributes attributes{};
    attributes.background_pixel = (red << 11) | (green << 5) | blue;
    attributes.override_redirect = True;
    const Window window = XCreateWindow(d, DefaultRootWindow(d), 20, 20, 100, 80, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapWindow(d, window);
    XSync(d, False);

    X11ScreenCapture capture(display.name);
    const QImage image = capture.capture(QRect(0, 0, 320, 200));
    ASSERT_EQ(image.size(), QSize(320, 200));
    EXPECT_EQ(image.pixel(60, 60), qRgb(int(red * 255 / 31), int(green * 255 / 63), int(blue * 255 / 31)));
    EXPECT_NE(image.pixel(5, 5), image.pixel(60, 60));
    XCloseDisplay(d);
}

}  // namespace
}  // namespace tarnwick
