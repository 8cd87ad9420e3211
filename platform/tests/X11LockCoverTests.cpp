// The lock cover under a compositing manager, on a virtual X server the test
// starts, read from another connection: what the server shows (the
// compositing manager's paint: under one, the virtual server's screen is what
// the manager painted last) and what it keeps for the cover. A nested server
// would show the same but has neither RandR nor Composite.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QImage>
#include <QString>

#include "ChildProcesses.h"
#include "linux/X11LockCover.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
// Only so that a test that waits for what never comes ends: a busy machine
// takes its time over what does.
constexpr auto kHangGuard = std::chrono::seconds(60);

// What the cover hides: the desktop's windows, and its wallpaper on the root.
constexpr unsigned long kDesktop = 0xff00ff;
constexpr unsigned long kWallpaper = 0xffff00;

struct Manager {
    const char* name;
    // Draws on the root window itself rather than on an overlay: the server
    // paints the root's background (the wallpaper) wherever the manager's
    // start or a window's change lays the root bare, until the manager's next
    // paint, whatever the windows above it.
    bool drawsOnTheRoot;
};

void PrintTo(const Manager& manager, std::ostream* out) {
    *out << manager.name;
}

class Server : public test::ChildProcess {
public:
    // RandR's largest screen is the one the server starts with.
    bool start(int width, int height) {
        const auto number = startAndReadLine({"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-noreset", "-screen",
                                              "0", std::to_string(width) + "x" + std::to_string(height) + "x24"});
        if (number.empty()) return false;
        name = ":" + number;
        return true;
    }
    std::string name;
};

struct Desktop {
    Display* display = nullptr;
    Atom compositorSelection = 0;

    Desktop(const std::string& name, int width, int height) {
        display = XOpenDisplay(name.c_str());
        if (!display) return;
        compositorSelection = XInternAtom(display, "_NET_WM_CM_S0", False);
        // A desktop of no size is a server only read.
        if (width == 0) return;
        // The wallpaper, and a window as large as the screen can grow: what a
        // screen that grows shows of the desktop wherever nothing covers it.
        XSetWindowBackground(display, DefaultRootWindow(display), kWallpaper);
        XClearWindow(display, DefaultRootWindow(display));
        XSetWindowAttributes attributes{};
        attributes.background_pixel = kDesktop;
        const Window window =
            XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixel, &attributes);
        XMapWindow(display, window);
        XSync(display, False);
    }
    ~Desktop() {
        if (display) XCloseDisplay(display);
    }

    // The server's one output shows a monitor of width × height, the whole
    // screen: nothing waits to be shown. RandR's largest screen stays the
    // one the server started with.
    void showMonitor(int width, int height) {
        const Window root = DefaultRootWindow(display);
        XRRScreenResources* resources = XRRGetScreenResources(display, root);
        RRMode mode = None;
        for (int i = 0; i < resources->nmode; ++i) {
            if (int(resources->modes[i].width) == width && int(resources->modes[i].height) == height) {
                mode = resources->modes[i].id;
            }
        }
        if (mode == None) {
            std::string name = std::to_string(width) + "x" + std::to_string(height);
            XRRModeInfo info{};
            info.width = static_cast<unsigned>(width);
            info.height = static_cast<unsigned>(height);
            info.hTotal = info.width;
            info.vTotal = info.height;
            info.name = name.data();
            info.nameLength = static_cast<unsigned>(name.size());
            mode = XRRCreateMode(display, root, &info);
            XRRAddOutputMode(display, resources->outputs[0], mode);
        }
        XRRSetCrtcConfig(display, resources, resources->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
        XRRSetScreenSize(display, root, width, height, width / 4, height / 4);
        XRRSetCrtcConfig(display, resources, resources->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0,
                         resources->outputs, 1);
        XRRFreeScreenResources(resources);
        XSync(display, False);
    }

    // The output shows nothing: a monitor plugged in and waiting for its
    // place, as the server tells of one before a client makes the screen
    // larger for it.
    void plugInMonitor() {
        XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display));
        XRRSetCrtcConfig(display, resources, resources->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
        XRRFreeScreenResources(resources);
        XSync(display, False);
    }

    // How far the cover's windows reach together, each named as the cover.
    std::pair<unsigned, unsigned> coverReach() {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        std::pair<unsigned, unsigned> reach{0, 0};
        if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return reach;
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            if (!XFetchName(display, children[i], &name) || !name) continue;
            const bool cover = std::string(name) == "Tarnwick lock cover";
            XFree(name);
            int x = 0, y = 0;
            unsigned width = 0, height = 0, border = 0, depth = 0;
            if (!cover || !XGetGeometry(display, children[i], &root, &x, &y, &width, &height, &border, &depth)) continue;
            reach = {std::max(reach.first, unsigned(x) + width), std::max(reach.second, unsigned(y) + height)};
        }
        if (children) XFree(children);
        return reach;
    }

    bool composited() {
        return XGetSelectionOwner(display, compositorSelection) != 0;
    }

    std::pair<unsigned, unsigned> sizeOf(Window window) {
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth)) return {0, 0};
        return {width, height};
    }

    // How many pixels of a few rows across [left, right) show the desktop
    // (its windows, and its wallpaper unless told otherwise), as the server shows them.
    long desktopPixels(int left, int right, int height, bool wallpaperToo = true) {
        return pixels(left, right, height, [wallpaperToo](unsigned long pixel) {
            return pixel == kDesktop || (wallpaperToo && pixel == kWallpaper);
        });
    }
    // How many of them are not the cover's black.
    long uncoveredPixels(int left, int right, int height) {
        return pixels(left, right, height, [](unsigned long pixel) { return pixel != 0; });
    }
    long pixels(int left, int right, int height, const std::function<bool(unsigned long)>& counted) {
        long count = 0;
        for (int y : {0, height / 3, height - 1}) {
            XImage* row = XGetImage(display, DefaultRootWindow(display), left, y, static_cast<unsigned>(right - left),
                                    1, AllPlanes, ZPixmap);
            if (!row) return -1;
            for (int x = 0; x < right - left; ++x) count += counted(XGetPixel(row, x, 0) & 0xffffff);
            XDestroyImage(row);
        }
        return count;
    }

    // What the server keeps in pictures for all its clients, windows' included.
    long long pixmapBytes() {
        int count = 0;
        XResClient* clients = nullptr;
        if (!XResQueryClients(display, &count, &clients)) return -1;
        long long total = 0;
        for (int i = 0; i < count; ++i) {
            unsigned long bytes = 0;
            if (XResQueryClientPixmapBytes(display, clients[i].resource_base, &bytes)) total += bytes;
        }
        XFree(clients);
        return total;
    }
};

// Frames read in [left, right) until `done` holds and the last 20 showed
// nothing of the desktop (with `coverOnly`, nothing but the cover's black), or
// a limit, so that it ends: how many showed some of the desktop, and how many
// something else than the cover.
struct Frames {
    int showing = 0;
    int uncovered = 0;
    bool coveredInTheEnd = false;
};
Frames readFrames(Desktop& desktop, int left, int right, int height, bool wallpaperToo,
                  const std::function<bool()>& done, bool coverOnly = false) {
    Frames frames;
    const auto limit = Clock::now() + kHangGuard;
    int coveredInARow = 0;
    bool finished = false;
    while (Clock::now() < limit) {
        const bool shows = desktop.desktopPixels(left, right, height, wallpaperToo) != 0;
        const bool uncovered = shows || desktop.uncoveredPixels(left, right, height) != 0;
        frames.showing += shows;
        frames.uncovered += uncovered;
        coveredInARow = (coverOnly ? uncovered : shows) ? 0 : coveredInARow + 1;
        finished = finished || done();
        if (finished && coveredInARow >= 20) {
            frames.coveredInTheEnd = true;
            break;
        }
    }
    return frames;
}

bool waitFor(const std::function<bool()>& condition) {
    const auto limit = Clock::now() + kHangGuard;
    while (!condition()) {
        if (Clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What the user sees, saved for review by eye under <build>/screenshots.
void saveScreen(Display* display, int width, int height, const std::string& name) {
    XImage* shot = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!shot) return;
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) line[x] = 0xff000000 | XGetPixel(shot, x, y);
    }
    XDestroyImage(shot);
    const std::filesystem::path folder = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / (name + ".png")).string()), "PNG");
}

class LockCoverUnderACompositor : public ::testing::TestWithParam<Manager> {};

// The lock comes back at log-in before the session's compositing manager
// starts, or the manager restarts: the cover, as large as the screen can grow
// while no manager runs, becomes the screen with room for one more monitor
// like the one shown, so that the server keeps no picture of RandR's largest
// screen, and nothing of the desktop shows meanwhile. It grows back once the
// manager is gone.
TEST_P(LockCoverUnderACompositor, AManagerStartedUnderTheLockCostsAFewScreensAndShowsNothing) {
    constexpr int kLargest = 4096, kWidth = 1024, kHeight = 768;
    const auto screen = std::pair(unsigned(2 * kWidth), unsigned(kHeight));
    Server server;
    ASSERT_TRUE(server.start(kLargest, kLargest));
    Desktop desktop(server.name, kWidth, kHeight);
    ASSERT_NE(desktop.display, nullptr);
    desktop.showMonitor(kWidth, kHeight);

    X11LockCover cover(server.name);
    ASSERT_TRUE(cover.raise());
    const Window window = cover.windows().at(0);
    EXPECT_EQ(desktop.sizeOf(window), std::pair(unsigned(kLargest), unsigned(kLargest)));
    EXPECT_EQ(desktop.desktopPixels(0, kWidth, kHeight), 0);
    const long long before = desktop.pixmapBytes();
    ASSERT_GE(before, 0);

    test::CompositingManager compositor;
    ASSERT_TRUE(compositor.start(GetParam().name, server.name));
    const Frames frames = readFrames(desktop, 0, kWidth, kHeight, !GetParam().drawsOnTheRoot, [&] {
        return desktop.composited() && desktop.sizeOf(window) == screen;
    });
    EXPECT_EQ(desktop.sizeOf(window), screen);
    EXPECT_EQ(frames.showing, 0) << "frames showing the desktop while the manager started";
    // The manager's own picture of the screen, and one of each window's: the
    // desktop's, the cover's (two screens). A cover of RandR's largest size
    // alone is 64 MiB.
    constexpr long long kScreenBytes = 4LL * kWidth * kHeight;
    EXPECT_LE(desktop.pixmapBytes() - before, 5 * kScreenBytes);

    compositor.stop();
    EXPECT_TRUE(waitFor([&] { return desktop.sizeOf(window) == std::pair(unsigned(kLargest), unsigned(kLargest)); }))
        << "with the manager gone, the cover reaches as far as the screen can grow again";
    cover.remove();
}

// A monitor plugged in while locked, under a compositing manager: the
// screen grows from one monitor's width to RandR's largest. The cover keeps
// room for one more monitor like the one shown, makes room for the monitor
// when the server tells of it (a piece beside it), before the screen grows
// for it, and is never resized. The screen grows the moment the room is made,
// a case the test makes as hard as it can be.
//
// The virtual server keeps one block of memory for its largest screen: the
// part a screen gains shows whatever that memory held when the screen last
// reached so far, until the manager paints it (real hardware gives a grown
// screen fresh memory). Here it holds a colour of its own, shown over the whole
// screen before it shrinks to one monitor, so that a frame of it is told apart
// from a frame of the desktop the cover hides.
TEST_P(LockCoverUnderACompositor, AMonitorPluggedInWhileLockedShowsNoDesktop) {
    constexpr int kGrown = 3840, kWidth = 1600, kHeight = 1200;
    constexpr unsigned long kBefore = 0x00ff00;
    Server server;
    ASSERT_TRUE(server.start(kGrown, kHeight));
    Desktop desktop(server.name, kGrown, kHeight);
    ASSERT_NE(desktop.display, nullptr);
    test::CompositingManager compositor;
    ASSERT_TRUE(compositor.start(GetParam().name, server.name));
    ASSERT_TRUE(waitFor([&] { return desktop.composited(); }));

    std::vector<int> framesOfMemory;
    for (int grow = 0; grow < 10; ++grow) {
        SCOPED_TRACE(grow);
        XSetWindowAttributes attributes{};
        attributes.background_pixel = kBefore;
        attributes.override_redirect = True;
        const Window before = XCreateWindow(desktop.display, DefaultRootWindow(desktop.display), 0, 0, kGrown, kHeight,
                                            0, CopyFromParent, InputOutput, CopyFromParent,
                                            CWBackPixel | CWOverrideRedirect, &attributes);
        XMapWindow(desktop.display, before);
        XSync(desktop.display, False);
        ASSERT_TRUE(waitFor([&] {
            return desktop.pixels(0, kGrown, kHeight, [](unsigned long pixel) { return pixel != kBefore; }) == 0;
        }));
        desktop.showMonitor(kWidth, kHeight);
        X11LockCover cover(server.name);
        ASSERT_TRUE(cover.raise());
        const Window window = cover.windows().at(0);
        ASSERT_EQ(desktop.sizeOf(window), std::pair(unsigned(2 * kWidth), unsigned(kHeight)))
            << "with nothing waiting to be shown, room for a monitor like the one shown";
        // The manager has shown the cover; what was shown before is gone under it.
        ASSERT_TRUE(waitFor([&] { return desktop.uncoveredPixels(0, kWidth, kHeight) == 0; }));
        XDestroyWindow(desktop.display, before);
        XSync(desktop.display, False);

        desktop.plugInMonitor();
        ASSERT_TRUE(waitFor([&] { return desktop.coverReach() == std::pair(unsigned(kGrown), unsigned(kHeight)); }))
            << "room for the monitor plugged in";
        desktop.showMonitor(kGrown, kHeight);
        const Frames frames =
            readFrames(desktop, kWidth, kGrown, kHeight, true, [] { return true; }, true);
        EXPECT_EQ(frames.showing, 0) << "frames showing the desktop where the screen grew";
        EXPECT_TRUE(frames.coveredInTheEnd) << "the manager shows the cover over all the screen gained";
        EXPECT_EQ(desktop.sizeOf(window), std::pair(unsigned(2 * kWidth), unsigned(kHeight)))
            << "the cover kept its size: a piece beside it covers the rest";
        if (grow == 0) saveScreen(desktop.display, kGrown, kHeight, std::string("cover-monitor-plugged-in-") + GetParam().name);
        framesOfMemory.push_back(frames.uncovered - frames.showing);
        cover.remove();
    }
    std::printf("%s: frames showing the server's memory before the manager painted, in each grow: %s\n",
                GetParam().name, ::testing::PrintToString(framesOfMemory).c_str());
}

// A nested server in a window of the test's own server, which grows with
// that window, as a screen grown at once (no monitor waits to be shown
// first). What the user sees of it is the outer server's screen, read there:
// the nested server's own screen is held still while it resizes, and a read
// of it misses what shows meanwhile.
class NestedServer : public test::ChildProcess {
public:
    bool start(const std::string& outer, int width, int height) {
        name = ":" + startAndReadLine({"sh", "-c",
                                       "export DISPLAY=" + outer + "; exec Xephyr -displayfd {fd} -resizeable -nolisten tcp "
                                       "-noreset -screen " + std::to_string(width) + "x" + std::to_string(height)});
        return name.size() > 1;
    }
    // Its window on the outer server, the only one there.
    static Window window(Display* outer) {
        Window root = 0, parent = 0, *children = nullptr, found = 0;
        unsigned count = 0;
        if (XQueryTree(outer, DefaultRootWindow(outer), &root, &parent, &children, &count) && count > 0) {
            found = children[count - 1];
        }
        if (children) XFree(children);
        return found;
    }
    std::string name;
};

// The screen grows at once from one monitor to two while locked, under a
// compositing manager: the cover already reaches over a monitor like the one
// shown, and no frame on the outer server shows the desktop in the new part.
TEST_P(LockCoverUnderACompositor, AScreenGrownAtOnceShowsNoDesktopWhereTheUserLooks) {
    constexpr int kGrown = 3840, kWidth = 1920, kHeight = 1200;
    Server outerServer;
    ASSERT_TRUE(outerServer.start(kGrown, kHeight));
    Desktop outer(outerServer.name, 0, 0);
    ASSERT_NE(outer.display, nullptr);
    for (int grow = 0; grow < 10; ++grow) {
        SCOPED_TRACE(grow);
        NestedServer server;
        ASSERT_TRUE(server.start(outerServer.name, kWidth, kHeight));
        const Window host = NestedServer::window(outer.display);
        ASSERT_NE(host, 0u);
        Desktop desktop(server.name, kGrown, kHeight);
        ASSERT_NE(desktop.display, nullptr);
        test::CompositingManager compositor;
        ASSERT_TRUE(compositor.start(GetParam().name, server.name));
        ASSERT_TRUE(waitFor([&] { return desktop.composited(); }));
        X11LockCover cover(server.name);
        ASSERT_TRUE(cover.raise());
        const Window window = cover.windows().at(0);
        ASSERT_TRUE(waitFor([&] { return outer.desktopPixels(0, kWidth, kHeight) == 0; }));

        XResizeWindow(outer.display, host, kGrown, kHeight);
        XSync(outer.display, False);
        const Frames frames = readFrames(outer, kWidth, kGrown, kHeight, true, [&] {
            return desktop.sizeOf(DefaultRootWindow(desktop.display)).first == unsigned(kGrown);
        });
        EXPECT_EQ(frames.showing, 0) << "frames showing the desktop where the screen grew";
        EXPECT_TRUE(frames.coveredInTheEnd);
        if (grow == 0) saveScreen(outer.display, kGrown, kHeight, std::string("cover-grown-at-once-") + GetParam().name);
        EXPECT_EQ(desktop.sizeOf(window), std::pair(unsigned(kGrown), unsigned(kHeight)))
            << "the cover was there before the screen grew, and kept its size";
        cover.remove();
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, LockCoverUnderACompositor,
                         ::testing::Values(Manager{"xcompmgr", true}, Manager{"picom", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
