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
//
// The nested server can be made smaller and larger (RandR), its window on the
// outer one following: a screen grown while locked must show nothing but the
// lock and its cover, read there from the first frame on.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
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
#include "linux/X11LockCover.h"
#include "linux/X11LockPaintWatch.h"
#include "linux/X11LockWindowGuard.h"
#include "memory/MemoryInputGuard.h"

// After Qt's headers: Xlib defines macros (Bool, Status) that Qt's own names clash with.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace tarnwick {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr std::uint32_t kDesktop = 0xff00ff;  // what the lock hides: magenta
constexpr std::uint32_t kPaint = 0x00ff00;    // the other program's paint: green
constexpr std::uint32_t kRoot = 0xffff00;     // the nested server's root window: yellow
// The smaller screen the nested server is made for the grow test.
constexpr int kSmallWidth = 1024, kSmallHeight = 768;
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
                                        " exec Xephyr -displayfd {fd} -resizeable -nolisten tcp -noreset -screen " +
                                        size + "x24"});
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
        // The desktop the lock must hide, in a colour nothing of the lock uses,
        // over a root of another such colour.
        XSetWindowBackground(nestedX, DefaultRootWindow(nestedX), kRoot);
        XClearWindow(nestedX, DefaultRootWindow(nestedX));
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

    // Makes the nested server's screen this size, as `xrandr -s` does.
    bool resizeNested(int width, int height) {
        const Window root = DefaultRootWindow(nestedX);
        XRRScreenConfiguration* config = XRRGetScreenInfo(nestedX, root);
        if (!config) return false;
        int count = 0;
        const XRRScreenSize* sizes = XRRConfigSizes(config, &count);
        int index = -1;
        for (int i = 0; i < count; ++i) {
            if (sizes[i].width == width && sizes[i].height == height) index = i;
        }
        Rotation rotation = 0;
        XRRConfigCurrentConfiguration(config, &rotation);
        const Status status =
            index < 0 ? BadValue : XRRSetScreenConfig(nestedX, config, root, index, rotation, CurrentTime);
        XRRFreeScreenConfigInfo(config);
        XSync(nestedX, False);
        return status == Success;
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

// What the user sees, read on a thread and a connection of its own every
// 20 ms, a few rows at a time, until it ends: how many frames showed a
// colour that `foreign` picks. Rows not on the screen yet (the nested
// server's window not grown so far) are left out of a frame.
class FrameSampler {
public:
    FrameSampler(const std::string& display, Window window, std::vector<QRect> rows,
                 std::function<bool(std::uint32_t)> foreign)
        : thread_([this, display, window, rows = std::move(rows), foreign = std::move(foreign)] {
              xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
              auto next = Clock::now();
              while (!stop_ && !xcb_connection_has_error(c)) {
                  std::this_thread::sleep_until(next);
                  next += std::chrono::milliseconds(20);
                  long shown = 0;
                  for (const QRect& row : rows) {
                      xcb_get_image_reply_t* image = xcb_get_image_reply(
                          c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_window_t(window), std::int16_t(row.x()),
                                        std::int16_t(row.y()), std::uint16_t(row.width()), 1, ~0u),
                          nullptr);
                      if (!image) continue;
                      const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
                      const int length = xcb_get_image_data_length(image) / 4;
                      for (int x = 0; x < length; ++x) shown += foreign(pixels[x] & 0xffffff);
                      std::free(image);
                  }
                  ++frames_;
                  if (shown > 0) ++showing_;
              }
              xcb_disconnect(c);
          }) {}
    ~FrameSampler() { stop(); }
    FrameSampler(const FrameSampler&) = delete;
    FrameSampler& operator=(const FrameSampler&) = delete;
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int frames() const { return frames_; }
    int showing() const { return showing_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> frames_{0}, showing_{0};
    std::thread thread_;
};

// Takes the compositing manager's selection, as a manager would, and draws nothing.
void takeTheManagerSelection(Attacker& a) {
    const xcb_window_t owner = xcb_generate_id(a.c);
    xcb_create_window(a.c, XCB_COPY_FROM_PARENT, owner, a.root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(a.c, xcb_intern_atom(a.c, 0, 13, "_NET_WM_CM_S0"), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_set_selection_owner(a.c, owner, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    a.sync();
}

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

// Redirects the lock's windows by hand, once, and shows nothing of them.
void redirectTheLockWindows(Attacker& a, const std::vector<Window>& windows) {
    for (Window window : windows)
        xcb_composite_redirect_window(a.c, xcb_window_t(window), XCB_COMPOSITE_REDIRECT_MANUAL);
    a.harmed();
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
                      CompositeAttack{"LockWindowsRedirectedManually", "", redirectTheLockWindows},
                      // The selection proves no manager draws: the lock still finds its windows unshown.
                      CompositeAttack{"ManagerSelectionTakenThenLockWindowsRedirected", "",
                                      [](Attacker& a, const std::vector<Window>& windows) {
                                          takeTheManagerSelection(a);
                                          redirectTheLockWindows(a, windows);
                                      }}),
    [](const ::testing::TestParamInfo<CompositeAttack>& info) { return std::string(info.param.name); });

// Another program takes the overlay window (above every window, under no
// one's stacking), shows it, gives it its whole shape back and paints all of
// it, every 20 ms for three seconds, with no manager running; once with the
// manager's selection taken first. The lock hides the overlay again as soon
// as the server tells of the change. Read every 20 ms by the user's eye, the
// paint shows in a share of the frames that the nested server sets, not the
// lock: it copies the paint into its window on the outer server before the
// lock can hear of it, and the lock's answer only with its next copy, a few
// milliseconds of every round (a quarter of the frames here, at load); left
// shown, the overlay shows the paint in every frame. At most half may show it.
class OverlayRefilled : public LockUnderComposite, public ::testing::WithParamInterface<bool> {};

TEST_P(OverlayRefilled, IsHiddenAgainAsSoonAsTheServerTellsOfIt) {
    World& w = world();
    lock();
    Attacker attacker(w.nested.name);
    std::free(xcb_xfixes_query_version_reply(attacker.c, xcb_xfixes_query_version(attacker.c, 5, 0), nullptr));
    if (GetParam()) takeTheManagerSelection(attacker);
    xcb_composite_get_overlay_window_reply_t* overlay = xcb_composite_get_overlay_window_reply(
        attacker.c, xcb_composite_get_overlay_window(attacker.c, attacker.root), nullptr);
    ASSERT_NE(overlay, nullptr);
    const xcb_window_t window = overlay->overlay_win;
    std::free(overlay);
    const xcb_gcontext_t gc = attacker.paint(window, false);
    // Once the lock has answered the selection.
    QTest::qWait(300);

    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread attack([&] {
        const auto end = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < end) {
            xcb_map_window(attacker.c, window);
            xcb_xfixes_set_window_shape_region(attacker.c, window, 0, 0, 0, XCB_NONE);
            const xcb_rectangle_t all{0, 0, kWidth, kHeight};
            xcb_poly_fill_rectangle(attacker.c, window, gc, 1, &all);
            attacker.sync();
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        done = true;
    });
    std::optional<FrameSampler> sampler;
    const auto start = Clock::now();
    while (!done) {
        QCoreApplication::processEvents();
        // From the attack's first moments on, and to its end.
        if (!sampler && Clock::now() - start > std::chrono::milliseconds(200)) {
            sampler.emplace(
                w.outer.name, w.shownWindow(),
                std::vector<QRect>{{0, 100, kWidth, 1}, {0, kHeight / 2, kWidth, 1}, {0, kHeight - 100, kWidth, 1}},
                [](std::uint32_t pixel) { return pixel == kPaint; });
        }
    }
    attack.join();
    ASSERT_TRUE(sampler.has_value());
    sampler->stop();
    w.saveScreen(std::string("lock-composite-overlay-refilled") + (GetParam() ? "-selection-taken" : ""));
    EXPECT_GT(rounds.load(), 50) << "control: the attack ran";
    EXPECT_GT(sampler->frames(), 50);
    EXPECT_LE(sampler->showing() * 2, sampler->frames())
        << sampler->showing() << " of " << sampler->frames() << " frames showed the paint; "
        << ::testing::PrintToString(logLines);
    EXPECT_TRUE(controller->isLocked());
}

INSTANTIATE_TEST_SUITE_P(Attacks, OverlayRefilled, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ManagerSelectionTaken" : "NoManager");
                         });

// The screen grows while locked, from 1024 x 768 to 1920 x 1080 at once
// (as `xrandr -s` makes it), with no manager: every frame the user sees of
// the part it gains, from the first on, shows the lock's cover or the lock,
// never the root window or the desktop, ten times over.
TEST_F(LockUnderComposite, AScreenGrownWhileLockedShowsNothingButTheLockFromItsFirstFrame) {
    World& w = world();
    X11LockCover cover(w.nested.name);
    struct Restore {
        World& w;
        std::unique_ptr<LockerController>& controller;
        ~Restore() {
            if (controller && controller->isLocked()) controller->unlock(false);
            w.resizeNested(kWidth, kHeight);
        }
    } restore{w, controller};
    LockerServices services;
    services.options = [this] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
    services.guard = &input;
    services.windowGuard = &windowGuard;
    services.paintWatch = &paintWatch;
    services.cover = &cover;
    services.log = [this](const std::string& line) { logLines.push_back(line); };
    controller = std::make_unique<LockerController>(services, [](bool) {});

    const auto screenIs = [](int width, int height) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        return screen && screen->geometry().size() == QSize(width, height);
    };
    const auto panelsCover = [&](int width, int height) {
        return !controller->panels().empty() &&
               controller->panels().front()->window()->nativeFrame().size() == QSize(width, height);
    };
    ASSERT_TRUE(w.resizeNested(kSmallWidth, kSmallHeight));
    ASSERT_TRUE(QTest::qWaitFor([&] { return screenIs(kSmallWidth, kSmallHeight); }, 10000));
    controller->lock(LockTrigger::manual());
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelsCover(kSmallWidth, kSmallHeight); }, 10000));
    QTest::qWait(500);

    // What the grown screen gains: the columns right of the old screen, the rows under it.
    const std::vector<QRect> gained{{kSmallWidth, 10, kWidth - kSmallWidth, 1},
                                    {kSmallWidth, kSmallHeight / 2, kWidth - kSmallWidth, 1},
                                    {0, kSmallHeight + 10, kWidth, 1},
                                    {0, kHeight - 1, kWidth, 1}};
    std::vector<int> showing;
    for (int grow = 0; grow < 10; ++grow) {
        SCOPED_TRACE(grow);
        FrameSampler sampler(w.outer.name, w.shownWindow(), gained,
                             [](std::uint32_t pixel) { return pixel == kRoot || pixel == kDesktop; });
        ASSERT_TRUE(w.resizeNested(kWidth, kHeight));
        // Until the lock has followed, and a while after.
        const bool followed = QTest::qWaitFor([&] { return panelsCover(kWidth, kHeight); }, 10000);
        QTest::qWait(300);
        sampler.stop();
        if (grow == 0) w.saveScreen("lock-composite-grown");
        ASSERT_TRUE(followed);
        EXPECT_GT(sampler.frames(), 5);
        showing.push_back(sampler.showing());
        ASSERT_TRUE(w.resizeNested(kSmallWidth, kSmallHeight));
        ASSERT_TRUE(QTest::qWaitFor([&] { return panelsCover(kSmallWidth, kSmallHeight); }, 10000));
        QTest::qWait(200);
    }
    EXPECT_EQ(std::count(showing.begin(), showing.end(), 0), 10)
        << "frames showing the root or the desktop in each grow: " << ::testing::PrintToString(showing) << "; "
        << ::testing::PrintToString(logLines);
    EXPECT_TRUE(controller->isLocked());
}

}  // namespace
}  // namespace tarnwick
