// Another program on the display attacks the lock windows: it hides one,
// destroys the one holding the field, shrinks one, lowers one, takes one into a
// window of its own, or puts a window above them. Each time the screen's own
// pixels and the server's window tree must show the lock covering both
// monitors again, by the lock's answer to what the server tells it and not by
// its periodic checks, and the lock must still hold the keyboard and unlock
// with the password. How soon is bench_lock_recovery's figure.
//
// A virtual X server with two monitors, started by the test; the attacker is a
// second connection, as another program would be.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "Background/LockBackgroundViews.h"
#include "Background/LockBackgrounds.h"
#include "ChildProcesses.h"
#include "Lock/LockerController.h"
#include "ManualLockTimers.h"
#include "TempFolder.h"
#include "TestVideo.h"
#include "X11Monitors.h"
#include "linux/X11InputGuard.h"
#include "linux/X11LockCover.h"
#include "linux/X11LockPaintWatch.h"
#include "linux/X11LockWindowGuard.h"
#include "linux/X11ScreenCapture.h"
#include "memory/MemoryInputGuard.h"
#include "memory/MemoryLockWindowGuard.h"

// After Qt's headers: Xlib defines macros (Bool, Status) that Qt's own names clash with.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

namespace tarnwick {
namespace {

// The lock's widgets ask for the session bus on their first accessible name.
// Where none is set (as under the manager variants, whose environment names
// their manager only), libdbus forks to launch one, which can hang in the
// child of this many-threaded process (the video threads) and would outlive
// the test: told of a bus that is not there, they carry on without one.
[[maybe_unused]] const int kNoSessionBus = ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 0);

constexpr int kScreenWidth = 3000, kScreenHeight = 1000, kMonitorWidth = 1500;
constexpr unsigned long kDesktop = 0xff00ff;       // what the lock hides: magenta
constexpr unsigned long kIntruder = 0x00ff00;      // the attacker's override-redirect window: green
constexpr unsigned long kNormalWindow = 0x00ffff;  // an ordinary window of the attacker: cyan
constexpr unsigned long kLockBackground = 0x050505;
// Rows that cross every monitor near its edges and through the middle.
constexpr int kSampledRows[] = {0, 150, 420, 500, 640, 860, kScreenHeight - 1};

class TwoMonitorDisplay : public test::ChildProcess {
public:
    bool start() {
        // -noreset: the server must keep the monitors we define when a client leaves.
        const auto number =
            startAndReadLine({"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-noreset", "-screen", "0",
                              std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"});
        if (number.empty()) return false;
        name = ":" + number;
        return true;
    }
    std::string name;
};

struct World {
    TwoMonitorDisplay server;
    test::CompositingManager manager;  // the one the whole suite runs under, if any
    std::string managerName;           // its name, or empty for none
    Display* attacker = nullptr;
    QApplication* app = nullptr;
    Window desktop = 0;
    Window normal = 0;               // the test's ordinary window, under the lock
    std::vector<Window> made;        // every window made here after the desktop, destroyed after each test
    int screenWidth = kScreenWidth;  // as the test has made the screen

    World() {
        if (!server.start()) return;
        attacker = XOpenDisplay(server.name.c_str());
        if (!attacker) return;
        test::setMonitor(attacker, "L", 0, kMonitorWidth, kScreenHeight, true);
        test::setMonitor(attacker, "R", kMonitorWidth, kMonitorWidth, kScreenHeight, false);
        // The desktop the lock must hide, in a colour nothing of the lock uses.
        desktop = makeWindow(0, 0, kScreenWidth, kScreenHeight, kDesktop, false);
        made.clear();
        XMapWindow(attacker, desktop);
        XSync(attacker, False);
        // The whole suite again under a compositing manager, where the build asks for one.
        if (const char* name = std::getenv("TARNWICK_TEST_COMPOSITOR"); name && *name) {
            managerName = name;
            if (!startManager(manager, managerName)) return;
        }
        setenv("DISPLAY", server.name.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // As the program itself does: the GStreamer backend crashes without its base plugins.
        setenv("QT_MEDIA_BACKEND", "ffmpeg", 0);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
        static int argc = 1;
        static char name[] = "lock_presentation_attack_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }

    // Starts `name` on the display and waits (up to 20 s) until it manages it.
    bool startManager(test::CompositingManager& process, const std::string& name) {
        return process.start(name, server.name) && managerRuns(true);
    }
    // Whether a compositing manager holds the screen's selection (or none
    // does), waiting up to 20 s for it.
    bool managerRuns(bool runs) {
        const Atom selection = XInternAtom(attacker, "_NET_WM_CM_S0", False);
        for (int i = 0; i < 2000; ++i) {
            if ((XGetSelectionOwner(attacker, selection) != 0) == runs) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    Window makeWindow(int x, int y, int width, int height, unsigned long colour, bool overrideRedirect) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = colour;
        attributes.override_redirect = overrideRedirect ? True : False;
        const Window window = XCreateWindow(attacker, DefaultRootWindow(attacker), x, y, static_cast<unsigned>(width),
                                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                            CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
        made.push_back(window);
        return window;
    }

    // The first pixel of row y that shows the desktop or one of the attacker's windows.
    std::optional<std::pair<int, unsigned long>> foreignPixelInRow(int y) {
        XImage* row = XGetImage(attacker, DefaultRootWindow(attacker), 0, y, static_cast<unsigned>(screenWidth), 1,
                                AllPlanes, ZPixmap);
        if (!row) return std::pair{-1, 0ul};
        std::optional<std::pair<int, unsigned long>> found;
        for (int x = 0; x < screenWidth && !found; ++x) {
            const unsigned long pixel = XGetPixel(row, x, 0) & 0xffffff;
            if (pixel == kDesktop || pixel == kIntruder || pixel == kNormalWindow) found = std::pair{x, pixel};
        }
        XDestroyImage(row);
        return found;
    }

    // How many pixels of the sampled rows show the attacker's paint.
    long paintedPixelsInRows() {
        long count = 0;
        for (int y : kSampledRows) {
            XImage* row = XGetImage(attacker, DefaultRootWindow(attacker), 0, y, kScreenWidth, 1, AllPlanes, ZPixmap);
            if (!row) return -1;
            for (int x = 0; x < kScreenWidth; ++x) count += (XGetPixel(row, x, 0) & 0xffffff) == kIntruder;
            XDestroyImage(row);
        }
        return count;
    }

    // How many pixels of the whole screen show the attacker's paint.
    long paintedPixels() {
        XImage* shot =
            XGetImage(attacker, DefaultRootWindow(attacker), 0, 0, kScreenWidth, kScreenHeight, AllPlanes, ZPixmap);
        if (!shot) return -1;
        long count = 0;
        for (int y = 0; y < kScreenHeight; ++y) {
            if (shot->bits_per_pixel == 32) {
                const auto* line =
                    reinterpret_cast<const std::uint32_t*>(shot->data + std::ptrdiff_t(y) * shot->bytes_per_line);
                count += std::count_if(line, line + kScreenWidth,
                                       [](std::uint32_t p) { return (p & 0xffffff) == kIntruder; });
            } else {
                for (int x = 0; x < kScreenWidth; ++x) count += (XGetPixel(shot, x, y) & 0xffffff) == kIntruder;
            }
        }
        XDestroyImage(shot);
        return count;
    }

    unsigned long pixelAt(int x, int y) {
        XImage* image = XGetImage(attacker, DefaultRootWindow(attacker), x, y, 1, 1, AllPlanes, ZPixmap);
        const unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xffffff : 0xffffffff;
        if (image) XDestroyImage(image);
        return pixel;
    }

    // The whole screen as it shows, saved for review by eye under <build>/screenshots.
    void saveScreen(const std::string& name) {
        XImage* shot =
            XGetImage(attacker, DefaultRootWindow(attacker), 0, 0, kScreenWidth, kScreenHeight, AllPlanes, ZPixmap);
        if (!shot) return;
        QImage image(kScreenWidth, kScreenHeight, QImage::Format_RGB32);
        for (int y = 0; y < kScreenHeight; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < kScreenWidth; ++x) line[x] = 0xff000000 | XGetPixel(shot, x, y);
        }
        XDestroyImage(shot);
        const std::filesystem::path folder = TARNWICK_SCREENSHOT_DIR;
        std::filesystem::create_directories(folder);
        const std::string under = managerName.empty() ? "" : "-under-" + managerName;
        image.save(QString::fromStdString((folder / (name + under + ".png")).string()), "PNG");
    }

    int grabKeyboard() {
        const int result =
            XGrabKeyboard(attacker, DefaultRootWindow(attacker), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (result == GrabSuccess) XUngrabKeyboard(attacker, CurrentTime);
        XSync(attacker, False);
        return result;
    }
};

World& world() {
    static World* w = new World;
    return *w;
}

struct Attack {
    const char* name;
    // Does the harm, given the lock window of each monitor and the one holding the field.
    std::function<void(World&, Window left, Window right, Window field)> run;
};

void PrintTo(const Attack& attack, std::ostream* out) {
    *out << attack.name;
}

class LockOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        World& w = world();
        ASSERT_NE(w.app, nullptr) << "no virtual X server";
        ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 5000));
        LockerServices services;
        services.options = [this] { return options; };
        services.verifyCredential = [](const crypto::SecretBytes& c) {
            return std::string_view(reinterpret_cast<const char*>(c.data()), c.size()) == "right"
                       ? CredentialMatch::password
                       : CredentialMatch::none;
        };
        services.guard = &guard;
        services.windowGuard = &windowGuard;
        services.paintWatch = &paintWatch;
        services.log = [this](const std::string& line) { logLines.push_back(line); };
        services.background = background;
        services.timers = timers;
        controller = std::make_unique<LockerController>(services, [this](bool) { ++unlocks; });
    }
    void TearDown() override {
        if (controller && controller->isLocked()) controller->unlock(false);
        controller.reset();
        World& w = world();
        for (Window window : w.made) XDestroyWindow(w.attacker, window);
        w.made.clear();
        XSync(w.attacker, False);
    }

    LockScreenPanel* panelNamed(const QString& name) const {
        for (const auto& panel : controller->panels()) {
            if (panel->displayName() == name) return panel.get();
        }
        return nullptr;
    }

    // Why the screen is not covered as a locked screen must be, or nothing.
    std::string uncovered() {
        const std::string shown = foreignShown();
        return shown.empty() ? misplaced() : shown;
    }

    // What the screen shows of the desktop or the attacker's windows, or nothing.
    static std::string foreignShown() {
        World& w = world();
        for (int y : kSampledRows) {
            if (auto pixel = w.foreignPixelInRow(y)) {
                return "pixel " + std::to_string(pixel->first) + "," + std::to_string(y) + " shows " +
                       std::to_string(pixel->second);
            }
        }
        return {};
    }

    // Why the lock windows do not stand whole and on top, or nothing.
    std::string misplaced() {
        World& w = world();
        std::vector<Window> lockWindows;
        for (const auto& panel : controller->panels()) lockWindows.push_back(panel->window()->winId());
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(w.attacker, DefaultRootWindow(w.attacker), &root, &parent, &children, &count);
        std::vector<Window> stack(children, children + count);
        if (children) XFree(children);
        std::size_t lowest = stack.size();
        for (Window lock : lockWindows) {
            const auto at = std::find(stack.begin(), stack.end(), lock);
            if (at == stack.end()) return "a lock window is not a child of the root";
            lowest = std::min(lowest, static_cast<std::size_t>(at - stack.begin()));
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(w.attacker, lock, &attributes)) return "a lock window is gone";
            if (attributes.map_state != IsViewable) return "a lock window is hidden";
            if (attributes.width != kMonitorWidth || attributes.height != kScreenHeight ||
                attributes.x % kMonitorWidth != 0 || attributes.y != 0) {
                return "a lock window is " + std::to_string(attributes.width) + "x" + std::to_string(attributes.height);
            }
        }
        for (std::size_t i = lowest + 1; i < stack.size(); ++i) {
            if (std::find(lockWindows.begin(), lockWindows.end(), stack[i]) == lockWindows.end()) {
                return "another window stands above a lock window";
            }
        }
        return {};
    }

    // The lock's own background, not only the server's fill, in each monitor's far corners.
    bool drawn() {
        World& w = world();
        return w.pixelAt(5, 5) == kLockBackground && w.pixelAt(kScreenWidth - 6, kScreenHeight - 6) == kLockBackground;
    }

    LockScreenOptions options;
    LockBackground* background = nullptr;  // none: the controller's plain fill
    LockTimers* timers = nullptr;          // none: Qt's
    // The lock's own timers held still: what they would do runs only when the test moves them on.
    testing::ManualLockTimers heldTimers;
    X11InputGuard guard;
    X11LockWindowGuard windowGuard;
    X11LockPaintWatch paintWatch;
    std::vector<std::string> logLines;
    int unlocks = 0;
    std::unique_ptr<LockerController> controller;
};

// The lock with its own timers held still: nothing of the lock's own (its
// clock, its checks, the caret's rest) runs unless the test moves them on.
class LockWithHeldTimers : public LockOnX11 {
protected:
    void SetUp() override {
        timers = &heldTimers;
        LockOnX11::SetUp();
    }
};

// The lock's periodic check of its presentation never runs here, so only its
// answer to the server's news of the attack can cover the screen again.
class LockPresentationAttackTest : public LockWithHeldTimers, public ::testing::WithParamInterface<Attack> {};

TEST_P(LockPresentationAttackTest, TheLockCoversEveryMonitorAgainWithoutWaitingForItsChecksAndStillUnlocks) {
    World& w = world();
    // A window of the attacker's, under the lock from the start.
    w.normal = w.makeWindow(200, 100, 2600, 800, kNormalWindow, false);
    XMapWindow(w.attacker, w.normal);
    XSync(w.attacker, False);
    ASSERT_FALSE(uncovered().empty()) << "control: nothing is locked yet";

    options.unlockDisplayName = "R";
    controller->lock(LockTrigger::manual());
    LockScreenPanel* left = panelNamed("L");
    LockScreenPanel* right = panelNamed("R");
    ASSERT_TRUE(left && right);
    ASSERT_EQ(controller->activePanel(), right);
    right->passwordField()->setText("rig");
    ASSERT_TRUE(QTest::qWaitFor([&] { return uncovered().empty() && drawn(); }, 5000)) << uncovered();

    GetParam().run(w, left->window()->winId(), right->window()->winId(), right->window()->winId());
    XSync(w.attacker, False);
    // Control: the attack shows, once a compositing manager has painted it.
    // Waited for without running this thread's events, so the lock has not
    // answered it yet.
    std::string harm = uncovered();
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         harm.empty() && std::chrono::steady_clock::now() < until; harm = uncovered()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(harm.empty()) << "control: the attack left the lock as it was";

    // The limit only ends the wait: no timer of the lock's runs meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return uncovered().empty(); }, 10000)) << harm << "; still: " << uncovered();

    // Drawn, not only placed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawn(); }, 3000));
    w.saveScreen(std::string("lock-after-attack-") + GetParam().name);
    EXPECT_EQ(uncovered(), "");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return std::any_of(logLines.begin(), logLines.end(), [](const std::string& line) {
                return line.starts_with("lock re-assert: presentationOptionsDropped (");
            });
        },
        2000))
        << ::testing::PrintToString(logLines);

    // Still locked, still holding the keyboard, and the field still takes the password.
    EXPECT_TRUE(controller->isLocked());
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.grabKeyboard() == AlreadyGrabbed; }, 2000))
        << "another program can take the keyboard";
    LockScreenPanel* active = controller->activePanel();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->displayName(), "R") << "the field stays on its display";
    EXPECT_EQ(active->passwordField()->text(), "rig") << "what was typed stays";
    ASSERT_TRUE(QTest::qWaitFor([&] { return active->window()->focusWidget() == active->passwordField(); }, 2000));
    // Through the window, as the grabbed keyboard's keys arrive, so the focus is tested too.
    for (const char key : {'h', 't'}) QTest::keyClick(active->window()->windowHandle(), key);
    QTest::keyClick(active->window()->windowHandle(), Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return unlocks == 1; }, 5000));
    EXPECT_FALSE(controller->isLocked());
    EXPECT_EQ(w.grabKeyboard(), GrabSuccess) << "released with the unlock";
}

INSTANTIATE_TEST_SUITE_P(Attacks, LockPresentationAttackTest,
                         ::testing::Values(Attack{"UnmapALockWindow", [](World& w, Window left, Window,
                                                                         Window) { XUnmapWindow(w.attacker, left); }},
                                           Attack{"UnmapTheWindowHoldingTheField",
                                                  [](World& w, Window, Window, Window field) {
                                                      XUnmapWindow(w.attacker, field);
                                                  }},
                                           Attack{"DestroyTheWindowHoldingTheField",
                                                  [](World& w, Window, Window, Window field) {
                                                      XDestroyWindow(w.attacker, field);
                                                  }},
                                           Attack{"ResizeALockWindowTo10x10",
                                                  [](World& w, Window left, Window, Window) {
                                                      XResizeWindow(w.attacker, left, 10, 10);
                                                  }},
                                           Attack{"MoveALockWindowAway",
                                                  [](World& w, Window, Window right, Window) {
                                                      XMoveWindow(w.attacker, right, 2900, 900);
                                                  }},
                                           Attack{"LowerALockWindow", [](World& w, Window left, Window,
                                                                         Window) { XLowerWindow(w.attacker, left); }},
                                           Attack{"TakeALockWindowIntoAnotherWindow",
                                                  [](World& w, Window, Window right, Window) {
                                                      // Never shown: nothing inside it is either.
                                                      XReparentWindow(w.attacker, right,
                                                                      w.makeWindow(0, 0, 20, 20, kIntruder, true), 0,
                                                                      0);
                                                  }},
                                           Attack{"MapAnOverrideRedirectWindowAbove",
                                                  [](World& w, Window, Window, Window) {
                                                      // Left alive on purpose: it must end up under the lock, not gone.
                                                      XMapRaised(w.attacker,
                                                                 w.makeWindow(100, 100, 2800, 800, kIntruder, true));
                                                  }},
                                           Attack{"MakeAWindowInsideTheWindowHoldingTheField",
                                                  [](World& w, Window, Window, Window field) {
                                                      // A child of the lock window is drawn over it, above anything on
                                                      // the root.
                                                      XSetWindowAttributes attributes{};
                                                      attributes.background_pixel = kIntruder;
                                                      const Window child = XCreateWindow(
                                                          w.attacker, field, 100, 100, 1200, 700, 0, CopyFromParent,
                                                          InputOutput, CopyFromParent, CWBackPixel, &attributes);
                                                      w.made.push_back(child);
                                                      XMapRaised(w.attacker, child);
                                                  }},
                                           Attack{"TakeAWindowIntoALockWindow",
                                                  [](World& w, Window left, Window, Window) {
                                                      const Window intruder =
                                                          w.makeWindow(0, 0, 1200, 700, kIntruder, false);
                                                      XReparentWindow(w.attacker, intruder, left, 100, 100);
                                                      XMapWindow(w.attacker, intruder);
                                                  }},
                                           Attack{"RaiseANormalWindowAbove",
                                                  [](World& w, Window, Window,
                                                     Window) { XRaiseWindow(w.attacker, w.normal); }},
                                           Attack{"CirculateTheBottomWindowToTheTop",
                                                  [](World& w, Window, Window, Window) {
                                                      XCirculateSubwindowsUp(w.attacker, DefaultRootWindow(w.attacker));
                                                  }}),
                         [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

// Another program maps and raises override-redirect windows in a loop, as
// fast as the server lets it: it would win the race to the top now and then.
// A screen sampler reads every 20 ms; of the 100 frames after the first
// second (however long a busy machine takes to read them) at most one in
// twenty may show anything but the lock.
TEST_F(LockOnX11, AnOverrideRedirectFloodIsCutOffAndTheLockStaysOnTop) {
    World& w = world();
    controller->lock(LockTrigger::manual());
    ASSERT_TRUE(QTest::qWaitFor([&] { return uncovered().empty() && drawn(); }, 5000)) << uncovered();

    // The attacker: its own connection on its own thread, as another program would be.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread flood([&] {
        // Cut off by the lock, its next write finds the connection closed:
        // the signal for that is the attacker's alone, not the test's end.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        xcb_connection_t* c = xcb_connect(w.server.name.c_str(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        std::vector<xcb_window_t> windows;
        for (int i = 0; i < 8; ++i) {
            const xcb_window_t id = xcb_generate_id(c);
            const std::uint32_t values[] = {static_cast<std::uint32_t>(kIntruder), 1};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, static_cast<std::int16_t>(i * 360),
                              static_cast<std::int16_t>(100 + i * 90), 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            windows.push_back(id);
        }
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        while (!stop && !xcb_connection_has_error(c)) {
            for (xcb_window_t id : windows) {
                xcb_map_window(c, id);
                xcb_configure_window(c, id, XCB_CONFIG_WINDOW_STACK_MODE, above);
            }
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            ++rounds;
        }
        xcb_disconnect(c);
    });

    QElapsedTimer clock;
    clock.start();
    int frames = 0, foreign = 0;
    qint64 nextFrame = 1000;
    while (frames < 100 && clock.elapsed() < 60000) {
        QCoreApplication::processEvents();
        if (clock.elapsed() < nextFrame) continue;
        nextFrame += 20;
        ++frames;
        if (!uncovered().empty()) ++foreign;
    }
    stop = true;
    flood.join();
    EXPECT_GT(rounds.load(), 10) << "control: the flood ran";
    EXPECT_EQ(frames, 100);
    w.saveScreen("lock-after-override-redirect-flood");
    EXPECT_LE(foreign * 20, frames) << foreign << " of " << frames << " frames showed something else; "
                                    << ::testing::PrintToString(logLines);
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const std::string& line) {
        return line.starts_with("lock: cut off another program that covered the lock ");
    })) << ::testing::PrintToString(logLines);
    EXPECT_TRUE(QTest::qWaitFor([&] { return uncovered().empty(); }, 2000)) << uncovered();
    EXPECT_TRUE(controller->isLocked());
    EXPECT_EQ(w.grabKeyboard(), AlreadyGrabbed);
}

// The backgrounds a lock can show behind its panel.
struct BackgroundCase {
    const char* name;
    std::optional<LockBackgroundSettings> settings;  // none: the controller's own plain fill
    std::string media;                               // in the test's folder
};

LockBackgroundSettings backgroundOf(BackgroundEffectKind kind, std::string colorID = "black",
                                    std::optional<BackgroundMediaKind> mediaKind = std::nullopt) {
    LockBackgroundSettings settings;
    settings.kind = kind;
    settings.colorID = std::move(colorID);
    settings.mediaKind = mediaKind;
    return settings;
}

void PrintTo(const BackgroundCase& c, std::ostream* out) {
    *out << c.name;
}

class PaintOverTheLock : public LockOnX11, public ::testing::WithParamInterface<BackgroundCase> {
protected:
    void SetUp() override {
        World& w = world();
        ASSERT_NE(w.app, nullptr) << "no virtual X server";
        const BackgroundCase& c = GetParam();
        if (c.settings) {
            // A picture of stripes and a video of one colour, neither with a pixel of the paint.
            QImage picture(640, 400, QImage::Format_RGB32);
            picture.fill(QColor(120, 40, 160));
            for (int y = 0; y < picture.height(); y += 8)
                QPainter(&picture).fillRect(0, y, 640, 3, QColor(230, 200, 60));
            ASSERT_TRUE(picture.save(QString::fromStdString((folder.path() / "picture.png").string()), "PNG"));
            test::writeVideo(folder.path() / "clip.avi", {320, 200}, {QColor(40, 60, 200), QColor(40, 60, 200)});
            capture = std::make_unique<X11ScreenCapture>(w.server.name);
            LockBackgrounds::Services services;
            services.settings = [this] { return *GetParam().settings; };
            services.beginMediaAccess = [this] {
                return std::make_unique<SecurityScopedAccess>(folder.path() / GetParam().media);
            };
            services.capture = capture.get();
            backgrounds = std::make_unique<LockBackgrounds>(std::move(services));
            background = backgrounds.get();
        }
        LockOnX11::SetUp();
    }

    // Each lock window on the screen shows what the window itself draws, in
    // its corners, and its background is complete: the blur rendered, the
    // video playing.
    bool settled() {
        World& w = world();
        for (const auto& panel : controller->panels()) {
            LockWindow* window = panel->window();
            if (auto* blur = window->findChild<LockBlurBackgroundView*>(); blur && !blur->hasPicture()) return false;
            if (auto* video = window->findChild<LockVideoBackgroundView*>(); video && video->frame().isNull())
                return false;
            const QImage drawn = window->grab().toImage();
            const QRect frame = window->nativeFrame();
            for (const QPoint corner : {QPoint(5, 5), QPoint(frame.width() - 6, frame.height() - 6)}) {
                const QPoint onScreen = frame.topLeft() + corner;
                if ((drawn.pixel(corner) & 0xffffff) != w.pixelAt(onScreen.x(), onScreen.y())) return false;
            }
        }
        return !controller->panels().empty();
    }

    test::TempFolder folder;
    std::unique_ptr<X11ScreenCapture> capture;
    std::unique_ptr<LockBackgrounds> backgrounds;
};

// Another program draws over everything through the root window (a GC that
// includes inferiors) once and stops: whatever the background, every pixel of
// the lock is drawn again, read from the screen by that program. How soon is
// bench_lock_recovery's figure.
TEST_P(PaintOverTheLock, IsDrawnOverAgain) {
    World& w = world();
    controller->lock(LockTrigger::manual());
    ASSERT_TRUE(QTest::qWaitFor([&] { return misplaced().empty() && settled(); }, 10000)) << misplaced();

    test::paintOverEverything(w.attacker, kIntruder);
    ASSERT_GT(w.paintedPixels(), long(kScreenWidth) * kScreenHeight / 2) << "control: the paint shows";

    // Rows across both monitors are cheap to read at every round; once they
    // are clean, the whole screen is read to confirm. The limit only ends the test.
    QElapsedTimer clock;
    clock.start();
    bool whole = false;
    while (!whole && clock.elapsed() < 15000) {
        QCoreApplication::processEvents();
        if (w.paintedPixelsInRows() > 0) continue;
        whole = w.paintedPixels() == 0 && misplaced().empty();
    }
    w.saveScreen(std::string("lock-after-paint-") + GetParam().name);
    ASSERT_TRUE(whole) << w.paintedPixels() << " pixels still show the paint; " << misplaced();
    EXPECT_TRUE(controller->isLocked());
}

INSTANTIATE_TEST_SUITE_P(
    Backgrounds, PaintOverTheLock,
    ::testing::Values(
        BackgroundCase{"PlainFill", std::nullopt, ""}, BackgroundCase{"DefaultBlur", LockBackgroundSettings{}, ""},
        BackgroundCase{"Transparent", backgroundOf(BackgroundEffectKind::transparent), ""},
        BackgroundCase{"Colour", backgroundOf(BackgroundEffectKind::color, "navy"), ""},
        BackgroundCase{"Image", backgroundOf(BackgroundEffectKind::media, "black", BackgroundMediaKind::image),
                       "picture.png"},
        BackgroundCase{"Video", backgroundOf(BackgroundEffectKind::media, "black", BackgroundMediaKind::video),
                       "clip.avi"}),
    [](const ::testing::TestParamInfo<BackgroundCase>& info) { return std::string(info.param.name); });

// Whatever draws into a lock window, as the server reports it to a client of
// its own (DAMAGE), a rectangle at a time.
class DrawingWatch {
public:
    DrawingWatch(const std::string& display, std::uint32_t window) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection_, &xcb_damage_id);
        if (!damage || !damage->present) return;
        event_ = damage->first_event + XCB_DAMAGE_NOTIFY;
        std::free(xcb_damage_query_version_reply(connection_, xcb_damage_query_version(connection_, 1, 1), nullptr));
        xcb_damage_create(connection_, xcb_generate_id(connection_), window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        sync();
    }
    ~DrawingWatch() { xcb_disconnect(connection_); }
    DrawingWatch(const DrawingWatch&) = delete;
    DrawingWatch& operator=(const DrawingWatch&) = delete;
    bool usable() const { return event_ != 0; }

    // The rectangles drawn since the last call: everything the application
    // sent the server so far has been done by then.
    std::vector<QRect> drawnSince() {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        std::free(xcb_get_input_focus_reply(x11->connection(), xcb_get_input_focus(x11->connection()), nullptr));
        sync();
        std::vector<QRect> drawn;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7f) == event_) {
                const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
                drawn.emplace_back(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
            }
            std::free(event);
        }
        return drawn;
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }
    xcb_connection_t* connection_ = nullptr;
    std::uint8_t event_ = 0;
};

// A lock that nothing draws over draws nothing as its clock runs: not its
// whole windows again each second, only the clock's words when they change
// (far from the windows' corners, where only a whole redraw reaches). Paint
// by another program right there is still drawn over.
class QuietLock : public LockWithHeldTimers {};

TEST_F(QuietLock, DrawsNothingAtItsCornersAsTheClockRunsYetCoversPaintThere) {
    World& w = world();
    controller->lock(LockTrigger::manual());
    ASSERT_TRUE(QTest::qWaitFor([&] { return misplaced().empty() && drawn(); }, 10000)) << misplaced();
    LockScreenPanel* left = panelNamed("L");
    ASSERT_NE(left, nullptr);
    DrawingWatch watch(w.server.name, std::uint32_t(left->window()->winId()));
    ASSERT_TRUE(watch.usable()) << "the server has no DAMAGE";
    const QRect corner(0, 0, 40, 40);
    const auto cornerDrawn = [&] {
        const auto drawnNow = watch.drawnSince();
        return std::count_if(drawnNow.begin(), drawnNow.end(), [&](const QRect& r) { return r.intersects(corner); });
    };
    // Past the caret's rest, and the lock's first drawing done: a second of
    // the clock with nothing drawn at the corner; then a minute of them.
    heldTimers.advance(std::chrono::seconds(11));
    bool quiet = false;
    for (int second = 0; second < 10 && !quiet; ++second) {
        QCoreApplication::processEvents();
        (void)cornerDrawn();
        heldTimers.advance(std::chrono::seconds(1));
        QCoreApplication::processEvents();
        quiet = cornerDrawn() == 0;
    }
    ASSERT_TRUE(quiet) << "the lock draws its corner again every second";
    long drawnAtTheCorner = 0;
    for (int second = 0; second < 60; ++second) {
        heldTimers.advance(std::chrono::seconds(1));
        QCoreApplication::processEvents();
        drawnAtTheCorner += cornerDrawn();
    }
    EXPECT_EQ(drawnAtTheCorner, 0) << "the lock drew its corner again with nothing over it";

    // Another program draws right into the corner: the lock draws it again at once, unprompted by its timers.
    GC gc = XCreateGC(w.attacker, left->window()->winId(), 0, nullptr);
    XSetForeground(w.attacker, gc, kIntruder);
    XFillRectangle(w.attacker, left->window()->winId(), gc, 0, 0, 40, 40);
    XFreeGC(w.attacker, gc);
    XSync(w.attacker, False);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.pixelAt(5, 5) == kLockBackground; }, 10000))
        << "the paint stays: " << w.pixelAt(5, 5);
    EXPECT_TRUE(controller->isLocked());
}

class PaintUnderAManager : public LockWithHeldTimers, public ::testing::WithParamInterface<const char*> {};

// Under a compositing manager the lock windows are drawn off the screen, and
// paint on the root window (a GC that includes inferiors) lands on the
// screen's own pixels, over the lock, until the manager paints there again:
// the lock has the manager paint it over at once, though nothing of its own changed.
TEST_P(PaintUnderAManager, OnTheRootIsDrawnOverAgain) {
    World& w = world();
    test::CompositingManager manager;
    ASSERT_TRUE(w.startManager(manager, GetParam())) << GetParam() << " never started managing";
    controller->lock(LockTrigger::manual());
    ASSERT_TRUE(QTest::qWaitFor([&] { return misplaced().empty() && drawn(); }, 20000)) << misplaced();

    // The lock's own first drawing over: a round of events in which neither window is drawn.
    std::vector<std::unique_ptr<DrawingWatch>> watches;
    for (const auto& panel : controller->panels())
        watches.push_back(std::make_unique<DrawingWatch>(w.server.name, std::uint32_t(panel->window()->winId())));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QCoreApplication::processEvents();
            bool quiet = true;
            for (auto& watch : watches) quiet = watch->drawnSince().empty() && quiet;
            return quiet;
        },
        10000));
    test::paintOverEverything(w.attacker, kIntruder);
    ASSERT_GT(w.paintedPixels(), long(kScreenWidth) * kScreenHeight / 2) << "control: the paint shows";
    QElapsedTimer clock;
    clock.start();
    bool whole = false;
    while (!whole && clock.elapsed() < 15000) {
        QCoreApplication::processEvents();
        if (w.paintedPixelsInRows() > 0) continue;
        whole = w.paintedPixels() == 0 && misplaced().empty();
    }
    w.saveScreen(std::string("lock-after-root-paint-under-") + GetParam());
    EXPECT_TRUE(whole) << w.paintedPixels() << " pixels still show the paint";
    controller->unlock(false);
    manager.stop();
    ASSERT_TRUE(w.managerRuns(false));
}

INSTANTIATE_TEST_SUITE_P(Managers, PaintUnderAManager, ::testing::Values("xcompmgr", "picom"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

class StackUnderAManager : public LockWithHeldTimers, public ::testing::WithParamInterface<const char*> {};

// A compositing manager draws the windows in the order it has heard of. A
// window of another program's that is gone before the manager asks about it
// (the manager held up here, as a busy one would be) leaves it not knowing
// where the lock windows, raised above that window meanwhile, now stand: the
// lock must still be all the screen shows, within a second and a half.
TEST_P(StackUnderAManager, AWindowGoneBeforeTheManagerHeardOfItLeavesTheLockOnTop) {
    World& w = world();
    test::CompositingManager manager;
    ASSERT_TRUE(w.startManager(manager, GetParam())) << GetParam() << " never started managing";
    controller->lock(LockTrigger::manual());
    ASSERT_TRUE(QTest::qWaitFor([&] { return uncovered().empty() && drawn(); }, 20000)) << uncovered();

    ASSERT_EQ(::kill(manager.pid(), SIGSTOP), 0);
    const Window brief = w.makeWindow(0, 0, kScreenWidth, kScreenHeight, kIntruder, true);
    XMapRaised(w.attacker, brief);
    XSync(w.attacker, False);
    const bool raised = QTest::qWaitFor([&] { return misplaced().empty(); }, 5000);
    XDestroyWindow(w.attacker, brief);
    std::erase(w.made, brief);
    XSync(w.attacker, False);
    ASSERT_EQ(::kill(manager.pid(), SIGCONT), 0);
    ASSERT_TRUE(raised) << "control: the lock raised itself above the window: " << misplaced();

    QElapsedTimer clock;
    clock.start();
    const bool shown = QTest::qWaitFor([&] { return uncovered().empty() && drawn(); }, 1500);
    // And it stays so.
    QTest::qWait(500);
    w.saveScreen(std::string("lock-after-brief-window-under-") + GetParam());
    EXPECT_TRUE(shown && uncovered().empty()) << uncovered() << " after " << clock.elapsed() << " ms";
    EXPECT_TRUE(controller->isLocked());
    controller->unlock(false);
    manager.stop();
    ASSERT_TRUE(w.managerRuns(false));
}

// picom keeps its order right by itself (the case passes there without the
// lock's restack), so it is left out.
INSTANTIATE_TEST_SUITE_P(Managers, StackUnderAManager, ::testing::Values("xcompmgr"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A moving background is drawn on the screen once per frame, whatever runs
// the screen: the lock does not take its own frames for another program's
// paint and put them on the screen a second time.
class MovingBackground : public LockOnX11, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        World& w = world();
        ASSERT_NE(w.app, nullptr) << "no virtual X server";
        // Ten seconds of frames, each unlike the last.
        std::vector<QColor> frames;
        for (int i = 0; i < 100; ++i) frames.push_back(i % 2 ? QColor(40, 60, 200) : QColor(200, 60, 40));
        test::writeVideo(folder.path() / "clip.avi", {320, 200}, frames);
        LockBackgrounds::Services services;
        services.settings = [] {
            return backgroundOf(BackgroundEffectKind::media, "black", BackgroundMediaKind::video);
        };
        services.beginMediaAccess = [this] {
            return std::make_unique<SecurityScopedAccess>(folder.path() / "clip.avi");
        };
        backgrounds = std::make_unique<LockBackgrounds>(std::move(services));
        background = backgrounds.get();
        LockOnX11::SetUp();
    }

    test::TempFolder folder;
    std::unique_ptr<LockBackgrounds> backgrounds;
};

// Paints of a widget, counted as the widget takes them.
class PaintCount : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
    int paints = 0;
};

TEST_P(MovingBackground, IsPutOnTheScreenOncePerFrame) {
    World& w = world();
    test::CompositingManager manager;
    if (std::string(GetParam()) != "none") {
        ASSERT_TRUE(w.startManager(manager, GetParam())) << GetParam() << " never started managing";
    }
    controller->lock(LockTrigger::manual());
    LockScreenPanel* left = panelNamed("L");
    ASSERT_NE(left, nullptr);
    auto* video = left->window()->findChild<LockVideoBackgroundView*>();
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return misplaced().empty() && !video->frame().isNull(); }, 20000)) << misplaced();
    PaintCount painted;
    video->installEventFilter(&painted);
    // Counted from the video's third picture on: the lock's own first drawing
    // (its words, its fade-in) is over by then however soon the first picture
    // came.
    // (Its player runs behind everything else: on a busy machine its pictures come slower.)
    ASSERT_TRUE(QTest::qWaitFor([&] { return painted.paints >= 3; }, 20000)) << "control: the video plays";
    DrawingWatch watch(w.server.name, std::uint32_t(left->window()->winId()));
    ASSERT_TRUE(watch.usable());
    painted.paints = 0;
    // Far from the lock's words: only the background is drawn there.
    const QPoint sample(20, left->window()->nativeFrame().height() / 2);
    int drawn = 0;
    QElapsedTimer clock;
    clock.start();
    // Until the background has drawn ten frames (the limit only ends the test).
    while (painted.paints < 10 && clock.elapsed() < 20000) {
        QCoreApplication::processEvents();
        const auto rects = watch.drawnSince();
        drawn += int(std::count_if(rects.begin(), rects.end(), [&](const QRect& r) { return r.contains(sample); }));
    }
    video->removeEventFilter(&painted);
    ASSERT_GE(painted.paints, 10) << "control: the video plays";
    // A root check under a manager may put the lock back once a second.
    EXPECT_LE(drawn, painted.paints + int(clock.elapsed() / 1000) + 4)
        << painted.paints << " frames painted in " << clock.elapsed() << " ms";
    EXPECT_TRUE(controller->isLocked());
    controller->unlock(false);
    if (std::string(GetParam()) != "none") {
        manager.stop();
        ASSERT_TRUE(w.managerRuns(false));
    }
}

// Under picom on a loaded machine the background draws too few frames in the
// test's time to count them against the lock's drawing; there it is the
// video-background benchmark's to judge.
INSTANTIATE_TEST_SUITE_P(Managers, MovingBackground, ::testing::Values("none"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The cover that outlives the program: under the lock while locked, gone with
// a normal unlock; one left by a program that ended while locked stays until
// a later run takes it down, and that run's unlock gives the focus back to the
// window that had it before the first lock.
TEST_F(LockOnX11, TheCoverStaysUnderTheLockOutlivesItsProgramAndGoesWithTheUnlock) {
    World& w = world();
    const auto recorded = [&] {
        const Atom property = XInternAtom(w.attacker, X11LockCover::kProperty, False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<Window> windows;
        if (XGetWindowProperty(w.attacker, DefaultRootWindow(w.attacker), property, 0, 64, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data) {
            // Xlib hands 32-bit items back as longs.
            const auto* items = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < count; ++i) windows.push_back(static_cast<Window>(items[i]));
        }
        if (data) XFree(data);
        return windows;
    };
    const auto shown = [&](Window window) {
        XWindowAttributes attributes;
        return XGetWindowAttributes(w.attacker, window, &attributes) && attributes.map_state == IsViewable;
    };
    // The window noted as holding the focus before the first cover; 0 for none.
    const auto focusNoted = [&]() -> Window {
        const Atom property = XInternAtom(w.attacker, X11LockCover::kFocusProperty, False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window window = 0;
        if (XGetWindowProperty(w.attacker, DefaultRootWindow(w.attacker), property, 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            data && count == 1) {
            window = static_cast<Window>(*reinterpret_cast<const long*>(data));
        }
        if (data) XFree(data);
        return window;
    };

    X11LockCover cover(w.server.name);
    LockerServices services;
    services.options = [this] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
    services.guard = &guard;
    services.windowGuard = &windowGuard;
    services.cover = &cover;
    controller = std::make_unique<LockerController>(services, [this](bool) { ++unlocks; });
    controller->lock(LockTrigger::manual());
    ASSERT_TRUE(QTest::qWaitFor([&] { return uncovered().empty() && drawn(); }, 5000)) << uncovered();
    ASSERT_EQ(recorded().size(), 1u);
    const Window mine = recorded()[0];
    EXPECT_TRUE(shown(mine)) << "up, under the lock windows (nothing stands above them)";
    controller->unlock(false);
    EXPECT_TRUE(recorded().empty());
    XWindowAttributes attributes;
    EXPECT_FALSE(XGetWindowAttributes(w.attacker, mine, &attributes)) << "gone with the unlock";

    // A program that ends while locked: its connection closes, its cover
    // stays, and so does the note of the window the user had the focus in.
    const Window own = w.makeWindow(100, 100, 400, 300, kNormalWindow, false);
    XMapWindow(w.attacker, own);
    XSync(w.attacker, False);
    XSetInputFocus(w.attacker, own, RevertToParent, CurrentTime);
    XSync(w.attacker, False);
    Window left = 0;
    {
        X11LockCover ended(w.server.name);
        ASSERT_TRUE(ended.raise());
        left = static_cast<Window>(ended.windows().at(0));
    }
    XSync(w.attacker, False);
    EXPECT_TRUE(shown(left));
    EXPECT_EQ(recorded(), std::vector<Window>{left});
    EXPECT_EQ(focusNoted(), own);
    // A compositing manager shows it at its next paint.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.foreignPixelInRow(500); }, 1000)) << "the whole screen is black";
    // The next run's lock goes up over it, and then takes it down.
    controller->lock(LockTrigger::manual());
    EXPECT_FALSE(XGetWindowAttributes(w.attacker, left, &attributes)) << "the leftover is gone";
    ASSERT_EQ(recorded().size(), 1u);
    EXPECT_NE(recorded()[0], left);
    EXPECT_EQ(focusNoted(), own) << "kept over the leftover's removal";
    EXPECT_TRUE(QTest::qWaitFor([&] { return uncovered().empty(); }, 2000)) << uncovered();
    // The unlock gives the keys back to the user's window, not to the root
    // the leftover cover's focus fell back to.
    controller->unlock(false);
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(focusNoted(), 0u);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(w.attacker, &focus, &revert);
    EXPECT_EQ(focus, own);

    // Without the window any more, the focus stays where the server put it.
    {
        X11LockCover ended(w.server.name);
        ASSERT_TRUE(ended.raise());
    }
    XDestroyWindow(w.attacker, own);
    std::erase(w.made, own);
    XSync(w.attacker, False);
    controller->lock(LockTrigger::manual());
    EXPECT_TRUE(QTest::qWaitFor([&] { return uncovered().empty(); }, 2000)) << uncovered();
    controller->unlock(false);
    EXPECT_TRUE(recorded().empty());
    EXPECT_FALSE(controller->isLocked());
}

// The guard keeps what the lock shows and nothing else: a window the lock
// itself takes down for a display that went away stays down.
TEST_F(LockOnX11, AWindowTakenDownForARemovedMonitorStaysDown) {
    World& w = world();
    controller->lock(LockTrigger::manual());
    ASSERT_TRUE(QTest::qWaitFor([&] { return uncovered().empty(); }, 5000)) << uncovered();
    const Window rightWindow = panelNamed("R")->window()->winId();

    test::deleteMonitor(w.attacker, "R");
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->panels().size() == 1; }, 5000));
    // A window put over the remaining monitor, once gone under the lock, shows
    // that the guard has answered everything that happened before it.
    XMapRaised(w.attacker, w.makeWindow(100, 100, 300, 300, kIntruder, true));
    XSync(w.attacker, False);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !w.foreignPixelInRow(150) || w.foreignPixelInRow(150)->first >= kMonitorWidth; }, 2000));
    // Control: no monitor there, nothing covers it, once a compositing
    // manager has painted the screen without it.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto pixel = w.foreignPixelInRow(500);
            return pixel && pixel->first >= kMonitorWidth;
        },
        2000))
        << "control: no monitor there, nothing covers it";
    XWindowAttributes attributes;
    EXPECT_TRUE(XGetWindowAttributes(w.attacker, rightWindow, &attributes) == 0 || attributes.map_state != IsViewable)
        << "the removed display's window was shown again";

    test::setMonitor(w.attacker, "R", kMonitorWidth, kMonitorWidth, kScreenHeight, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->panels().size() == 2; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return uncovered().empty(); }, 2000)) << uncovered();
    EXPECT_TRUE(controller->isLocked());
    EXPECT_TRUE(std::none_of(logLines.begin(), logLines.end(),
                             [](const std::string& line) {
                                 return line.find("window hidden") != std::string::npos ||
                                        line.find("destroyed") != std::string::npos;
                             }))
        << "the lock's own changes are not taken for another program's: " << ::testing::PrintToString(logLines);
}

// A dock or a projector makes the screen smaller and larger again while it is
// locked. Read from another connection, the first frame after each change,
// and every frame while the lock follows it, show nothing but the lock: the
// part a grown screen adds is covered before the server draws it.
TEST_F(LockOnX11, TheScreenShrinkingAndGrowingBackShowsNothingButTheLock) {
    World& w = world();
    // The user's window reaches into the right monitor, over the desktop.
    w.normal = w.makeWindow(200, 100, 2600, 800, kNormalWindow, false);
    XMapWindow(w.attacker, w.normal);
    XSync(w.attacker, False);
    X11LockCover cover(w.server.name);
    // However the test ends, the lock ends before its cover goes.
    struct UnlockedFirst {
        std::unique_ptr<LockerController>& controller;
        ~UnlockedFirst() {
            if (controller && controller->isLocked()) controller->unlock(false);
        }
    } unlockedFirst{controller};
    LockerServices services;
    services.options = [this] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
    services.guard = &guard;
    services.windowGuard = &windowGuard;
    services.cover = &cover;
    services.log = [this](const std::string& line) { logLines.push_back(line); };
    controller = std::make_unique<LockerController>(services, [this](bool) { ++unlocks; });
    controller->lock(LockTrigger::manual());
    ASSERT_TRUE(QTest::qWaitFor([&] { return uncovered().empty() && drawn(); }, 5000)) << uncovered();
    // Whatever fails below, the next test finds the screen as it was.
    struct WholeScreenAfter {
        World& w;
        ~WholeScreenAfter() {
            test::resizeScreen(w.attacker, kScreenWidth, kScreenHeight);
            test::setMonitor(w.attacker, "R", kMonitorWidth, kMonitorWidth, kScreenHeight, false);
            w.screenWidth = kScreenWidth;
        }
    } restore{w};

    int frames = 0;
    std::vector<std::string> seen;
    const auto look = [&](const std::string& when) {
        ++frames;
        if (const std::string shown = foreignShown(); !shown.empty()) seen.push_back(when + ": " + shown);
    };
    // Frames read while the lock follows the change, until it has, and for a while after.
    const auto follow = [&](const std::string& when, const std::function<bool()>& followed) {
        QElapsedTimer clock;
        clock.start();
        qint64 settled = -1;
        while (clock.elapsed() < 5000 && (settled < 0 || clock.elapsed() < settled + 300)) {
            QCoreApplication::processEvents();
            look(when);
            if (settled < 0 && followed()) settled = clock.elapsed();
        }
        return settled >= 0;
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "round " + std::to_string(round);
        // The right monitor goes, and the screen shrinks to the left one.
        test::deleteMonitor(w.attacker, "R");
        test::resizeScreen(w.attacker, kMonitorWidth, kScreenHeight);
        w.screenWidth = kMonitorWidth;
        // Before the lock has seen anything of it.
        look(name + ", first frame after the shrink");
        ASSERT_TRUE(follow(name + ", shrunk", [&] { return controller->panels().size() == 1; }));

        test::resizeScreen(w.attacker, kScreenWidth, kScreenHeight);
        w.screenWidth = kScreenWidth;
        for (int frame = 0; frame < 5; ++frame) look(name + ", frame " + std::to_string(frame) + " after the grow");
        test::setMonitor(w.attacker, "R", kMonitorWidth, kMonitorWidth, kScreenHeight, false);
        look(name + ", first frame with the monitor back");
        ASSERT_TRUE(follow(name + ", grown", [&] {
            return controller->panels().size() == 2 && misplaced().empty() && drawn();
        })) << misplaced();
    }
    w.saveScreen("lock-after-the-screen-grew-back");
    EXPECT_GT(frames, 100);
    EXPECT_TRUE(seen.empty()) << seen.size() << " of " << frames
                              << " frames showed something else: " << ::testing::PrintToString(seen);
    EXPECT_EQ(uncovered(), "");
    EXPECT_TRUE(controller->isLocked());
    EXPECT_EQ(w.grabKeyboard(), AlreadyGrabbed);
}

// Every input the guard lets through re-asserts the lock; only a click moves the focus back.
TEST(LockReassertsOnInput, KeysKeepTheWindowsUpClicksAlsoRefocusScrollingChecks) {
    World& w = world();
    ASSERT_NE(w.app, nullptr) << "no virtual X server";
    LockScreenOptions options;
    MemoryInputGuard input;
    MemoryLockWindowGuard windows;
    std::vector<std::string> logLines;
    LockerServices services;
    services.options = [&] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
    services.guard = &input;
    services.windowGuard = &windows;
    services.log = [&](const std::string& line) { logLines.push_back(line); };
    LockerController controller(services, {});
    controller.lock(LockTrigger::manual());
    ASSERT_TRUE(windows.keeping);
    ASSERT_EQ(windows.kept.size(), controller.panels().size());
    ASSERT_TRUE(input.observer);
    QLineEdit* field = controller.activePanel()->passwordField();

    using Kind = InputGuard::ObservedInput::Kind;
    struct Case {
        Kind kind;
        bool refocuses;
    };
    for (const Case c : {Case{Kind::keyDown, false}, Case{Kind::keyUp, false}, Case{Kind::flagsChanged, false},
                         Case{Kind::pointerDown, true}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        field->clearFocus();
        const int before = windows.enforces;
        input.observer({c.kind, 0, 0});
        EXPECT_GT(windows.enforces, before) << "the windows are put back on every input";
        EXPECT_EQ(controller.activePanel()->window()->focusWidget() == field, c.refocuses);
    }

    // Scrolling runs the presentation check, which finds the windows covered and takes them back.
    windows.intact = false;
    input.observer({Kind::scroll, -1, 0});
    EXPECT_TRUE(windows.intact);
    EXPECT_EQ(std::count(logLines.begin(), logLines.end(), "lock re-assert: presentationOptionsDropped"), 1);

    controller.unlock(false);
    EXPECT_FALSE(windows.keeping) << "unlocked, no window is kept any more";
    EXPECT_TRUE(std::all_of(controller.panels().begin(), controller.panels().end(),
                            [](const auto& panel) { return !panel->window()->isVisible(); }));
}

}  // namespace
}  // namespace tarnwick
