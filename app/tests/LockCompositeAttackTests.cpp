// Another program on the display draws over the lock or takes its windows
// off the screen with requests any client may send: pictures put on the root
// window again and again, the Composite extension's redirections, its
// overlay window. The screen is read as a user sees it: the lock runs on a
// nested X server (Xephyr) inside a virtual one, and the test reads the
// nested server's window on the outer one. Within a second and a half of the
// attack (of its last drawing, for a burst) nothing of the other program and
// nothing of the desktop under the lock may show, and the lock must stay.
//
// The keyboard is not grabbed here (an in-memory input guard): Xephyr's input
// layer crashes the server when a grabbed keyboard is released.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcesses.h"
#include "Lock/LockerController.h"
#include "linux/X11LockPaintWatch.h"
#include "linux/X11LockWindowGuard.h"
#include "memory/MemoryInputGuard.h"

// After Qt's headers: Xlib defines macros (Bool, Status) that Qt's own names clash with.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

namespace tarnwick {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr std::uint32_t kDesktop = 0xff00ff;  // what the lock hides: magenta
constexpr std::uint32_t kPaint = 0x00ff00;    // the other program's paint: green
constexpr auto kLimit = std::chrono::milliseconds(1500);
using Clock = std::chrono::steady_clock;

class Server : public test::ChildProcess {
public:
    // A nested server on `outer` when it is given, else a virtual one.
    bool start(const std::string& outer = {}) {
        const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
        const auto number =
            outer.empty()
                ? startAndReadLine({"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-screen", "0", size + "x24"})
                : startAndReadLine({"sh", "-c",
                                    "DISPLAY=" + outer +
                                        " exec Xephyr -displayfd {fd} -nolisten tcp -noreset -screen " + size + "x24"});
        if (number.empty()) return false;
        name = ":" + number;
        return true;
    }
    std::string name;
};

struct World {
    Server outer, nested;
    Display* eye = nullptr;      // the outer server: what the user sees
    Display* nestedX = nullptr;  // the nested server, for the desktop and checks
    Window shown = 0;            // the nested server's window on the outer one
    Window desktop = 0;
    QApplication* app = nullptr;

    World() {
        if (!outer.start() || !nested.start(outer.name)) return;
        eye = XOpenDisplay(outer.name.c_str());
        nestedX = XOpenDisplay(nested.name.c_str());
        if (!eye || !nestedX) return;
        // The desktop the lock must hide, in a colour nothing of the lock uses.
        XSetWindowAttributes attributes{};
        attributes.background_pixel = kDesktop;
        desktop = XCreateWindow(nestedX, DefaultRootWindow(nestedX), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWBackPixel, &attributes);
        XMapWindow(nestedX, desktop);
        XSync(nestedX, False);
        setenv("DISPLAY", nested.name.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
        static int argc = 1;
        static char name[] = "lock_composite_attack_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }

    // The nested server's window on the outer one, once it shows.
    Window shownWindow() {
        if (shown) return shown;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(eye, DefaultRootWindow(eye), &root, &parent, &children, &count);
        for (unsigned i = 0; i < count && !shown; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(eye, children[i], &a) && a.map_state == IsViewable && a.width == kWidth &&
                a.height == kHeight)
                shown = children[i];
        }
        if (children) XFree(children);
        return shown;
    }

    // How many pixels the user sees of the other program's paint and of the desktop.
    struct Seen {
        long paint = 0, desktop = 0;
        bool clean() const { return paint == 0 && desktop == 0; }
    };
    Seen seen() {
        Seen s;
        const Window window = shownWindow();
        XImage* shot = window ? XGetImage(eye, window, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap) : nullptr;
        if (!shot) return {-1, -1};
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const unsigned long pixel = XGetPixel(shot, x, y) & 0xffffff;
                s.paint += pixel == kPaint;
                s.desktop += pixel == kDesktop;
            }
        }
        XDestroyImage(shot);
        return s;
    }

    void saveScreen(const std::string& name) {
        const Window window = shownWindow();
        XImage* shot = window ? XGetImage(eye, window, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap) : nullptr;
        if (!shot) return;
        QImage image(kWidth, kHeight, QImage::Format_RGB32);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) image.setPixel(x, y, 0xff000000 | XGetPixel(shot, x, y));
        }
        XDestroyImage(shot);
        const std::filesystem::path folder = TARNWICK_SCREENSHOT_DIR;
        std::filesystem::create_directories(folder);
        image.save(QString::fromStdString((folder / (name + ".png")).string()), "PNG");
    }
};

World& world() {
    static World* w = new World;
    return *w;
}

// Another program: a connection of its own to the nested server, alive until it ends.
struct Attacker {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    explicit Attacker(const std::string& display) {
        c = xcb_connect(display.c_str(), nullptr);
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        std::free(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    }
    ~Attacker() { xcb_disconnect(c); }
    Attacker(const Attacker&) = delete;
    Attacker& operator=(const Attacker&) = delete;
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    // A context that paints green, through every window inside `drawable` where it says so.
    xcb_gcontext_t paint(xcb_drawable_t drawable, bool inferiors) {
        const xcb_gcontext_t gc = xcb_generate_id(c);
        const std::uint32_t values[] = {kPaint, std::uint32_t(inferiors ? XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS
                                                                        : XCB_SUBWINDOW_MODE_CLIP_BY_CHILDREN)};
        xcb_create_gc(c, gc, drawable, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, values);
        return gc;
    }
    void fill(xcb_drawable_t drawable, xcb_gcontext_t gc) {
        const xcb_rectangle_t all{0, 0, kWidth, kHeight};
        xcb_poly_fill_rectangle(c, drawable, gc, 1, &all);
        harmed();
    }
    // The harm is done: the server has done every request so far.
    void harmed() {
        sync();
        harmedAt = Clock::now();
    }
    Clock::time_point harmedAt;
};

class LockUnderComposite : public ::testing::Test {
protected:
    void SetUp() override {
        World& w = world();
        ASSERT_NE(w.app, nullptr) << "no nested X server";
        ASSERT_NE(w.shownWindow(), 0u) << "the nested server shows no window";
        LockerServices services;
        services.options = [this] { return options; };
        services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
        services.guard = &input;
        services.windowGuard = &windowGuard;
        services.paintWatch = &paintWatch;
        services.log = [this](const std::string& line) { logLines.push_back(line); };
        controller = std::make_unique<LockerController>(services, [](bool) {});
    }
    void TearDown() override {
        if (controller && controller->isLocked()) controller->unlock(false);
        controller.reset();
        manager.stop();
    }

    void startManager(const std::string& command) {
        World& w = world();
        ASSERT_TRUE(manager.start(command, w.nested.name));
        const Atom selection = XInternAtom(w.nestedX, "_NET_WM_CM_S0", False);
        ASSERT_TRUE(QTest::qWaitFor([&] { return XGetSelectionOwner(w.nestedX, selection) != 0; }, 20000))
            << command << " never started managing";
    }

    void lock() {
        World& w = world();
        controller->lock(LockTrigger::manual());
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.seen().clean(); }, 10000)) << "the lock never covered the screen";
        // Settled: the lock's own first drawing over.
        QTest::qWait(300);
        ASSERT_TRUE(w.seen().clean());
    }

    std::vector<Window> lockWindows() const {
        std::vector<Window> windows;
        for (const auto& panel : controller->panels()) windows.push_back(panel->window()->winId());
        return windows;
    }

    // From `since` plus the limit on, the screen shows nothing but the lock,
    // looked at for another half second.
    void expectCleanWithinTheLimit(Clock::time_point since, const std::string& name) {
        World& w = world();
        while (Clock::now() - since < kLimit) QCoreApplication::processEvents();
        World::Seen last = w.seen();
        const auto until = Clock::now() + std::chrono::milliseconds(500);
        while (last.clean() && Clock::now() < until) {
            QCoreApplication::processEvents();
            last = w.seen();
        }
        w.saveScreen("lock-composite-" + name);
        EXPECT_TRUE(last.clean()) << name << ": " << last.paint << " pixels of paint and " << last.desktop
                                  << " of the desktop show " << kLimit.count() << " ms on or later; "
                                  << ::testing::PrintToString(logLines);
        EXPECT_TRUE(controller->isLocked());
    }

    LockScreenOptions options;
    MemoryInputGuard input;
    X11LockWindowGuard windowGuard;
    X11LockPaintWatch paintWatch;
    test::CompositingManager manager;
    std::vector<std::string> logLines;
    std::unique_ptr<LockerController> controller;
};

// Another program puts a picture over the whole screen through the root
// window every 20 ms for a second, eight times: however its drawing falls
// against the lock's own, none of it stays past a second and a half after its last.
TEST_F(LockUnderComposite, APictureBurstOnTheRootNeverStays) {
    World& w = world();
    lock();
    Attacker attacker(w.nested.name);
    const xcb_gcontext_t gc = attacker.paint(attacker.root, true);
    // One green picture, in the server's own 32-bit pixels, put in strips as a painter would.
    constexpr int kStrip = 60;
    const std::vector<std::uint32_t> picture(std::size_t(kWidth) * kStrip, kPaint);
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE(run);
        std::atomic<bool> done{false};
        Clock::time_point last;
        std::thread burst([&] {
            const auto end = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < end) {
                for (int y = 0; y < kHeight; y += kStrip) {
                    xcb_put_image(attacker.c, XCB_IMAGE_FORMAT_Z_PIXMAP, attacker.root, gc, kWidth, kStrip, 0,
                                  std::int16_t(y), 0, 24, std::uint32_t(picture.size() * 4),
                                  reinterpret_cast<const std::uint8_t*>(picture.data()));
                }
                attacker.sync();
                last = Clock::now();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            done = true;
        });
        while (!done) QCoreApplication::processEvents();
        burst.join();
        expectCleanWithinTheLimit(last, "picture-burst");
        if (HasFailure()) break;
    }
}

struct CompositeAttack {
    const char* name;
    const char* manager;  // none when empty
    std::function<void(Attacker&, const std::vector<Window>& lockWindows)> run;
};

void PrintTo(const CompositeAttack& attack, std::ostream* out) {
    *out << attack.name;
}

// Takes the overlay window, as a compositing manager would, and paints all of it.
void fillTheOverlay(Attacker& a, const std::vector<Window>&) {
    auto* overlay = xcb_composite_get_overlay_window_reply(a.c, xcb_composite_get_overlay_window(a.c, a.root), nullptr);
    ASSERT_NE(overlay, nullptr);
    a.fill(overlay->overlay_win, a.paint(overlay->overlay_win, false));
    std::free(overlay);
}

class CompositeAttackTest : public LockUnderComposite, public ::testing::WithParamInterface<CompositeAttack> {};

// The attacker stays connected throughout: what it did holds for as long as it lives.
TEST_P(CompositeAttackTest, ShowsNothingButTheLockWithinASecondAndAHalf) {
    World& w = world();
    if (*GetParam().manager) startManager(GetParam().manager);
    lock();
    Attacker attacker(w.nested.name);
    // On a thread of its own, as another program's: the lock answers meanwhile.
    std::atomic<bool> done{false};
    std::thread attack([&, windows = lockWindows()] {
        GetParam().run(attacker, windows);
        done = true;
    });
    while (!done) QCoreApplication::processEvents();
    attack.join();
    expectCleanWithinTheLimit(attacker.harmedAt, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, CompositeAttackTest,
    ::testing::Values(CompositeAttack{"AutomaticRedirectThenRootDrawing", "",
                                      [](Attacker& a, const std::vector<Window>&) {
                                          xcb_composite_redirect_subwindows(a.c, a.root,
                                                                            XCB_COMPOSITE_REDIRECT_AUTOMATIC);
                                          a.sync();
                                          // Once the lock has answered whatever the redirection told it.
                                          std::this_thread::sleep_for(std::chrono::milliseconds(700));
                                          a.fill(a.root, a.paint(a.root, true));
                                      }},
                      CompositeAttack{"OverlayFilled", "", fillTheOverlay},
                      CompositeAttack{"OverlayFilledUnderXcompmgr", "xcompmgr", fillTheOverlay},
                      CompositeAttack{"LockWindowsRedirectedManually", "",
                                      [](Attacker& a, const std::vector<Window>& windows) {
                                          for (Window window : windows)
                                              xcb_composite_redirect_window(a.c, xcb_window_t(window),
                                                                            XCB_COMPOSITE_REDIRECT_MANUAL);
                                          a.harmed();
                                      }}),
    [](const ::testing::TestParamInfo<CompositeAttack>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
