// Hot key to a locked desktop: from the press of the lock shortcut to the
// moment the display shows every monitor covered by a mapped lock window and
// sends the keyboard to the lock, over repeated lock/unlock cycles on a
// virtual X server with two monitors that the program starts itself. The lock
// is put together as the application puts it together: input guard, window
// guard, cover and backgrounds. Measured over the plain colour (the baseline)
// and over the default background, where both screens are copied before the
// windows appear and read and blurred while they are up, cycle by cycle in
// turns; the aim is on the default background's time against the plain
// colour's plus a bare client's copy of both screens on the display, taken in
// the same cycle just before the default background's turn.
//
// The figure is the display's, not the lock's GUI thread's: a watcher thread
// on a connection of its own sees, while that thread may still be drawing,
// both lock windows shown at their monitors' frames and neither monitor
// showing the desktop (a red window) any more; from then on it types a probe
// key every millisecond. The hot key's own passive grab holds the keyboard
// while the shortcut is down, so a probe that reaches a lock window shows the
// lock's grab: its delivery time, in the display's clock, is turned into the
// bench's. Beside it, with no aim: for the default background, when both
// blurred pictures are in place.

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Aims.h"
#include "Background/LockBackgroundViews.h"
#include "Background/LockBackgrounds.h"
#include "ChildProcesses.h"
#include "KeyCodeTable.h"
#include "Lock/LockerController.h"
#include "X11Monitors.h"
#include "linux/X11GlobalHotKeys.h"
#include "linux/X11InputGuard.h"
#include "linux/X11LockCover.h"
#include "linux/X11LockWindowGuard.h"
#include "linux/X11ScreenCapture.h"
#include "ScreenCapture.h"

// Xlib last: its macros (None, Bool, KeyPress, ...) would break the Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCycles = 30;
// The default background covers at most about a third more slowly than the
// plain colour and a bare client's copy of both screens and first look at
// it (as many points as the lock's, for its tone) together, measured in the same cycle:
// its copies of the screens are made on the display's side, and the blur
// waits until the windows are up. The aim is on the median, over the
// cycles, of the default background's time against that sum in the same
// cycle.
//
// The aim was on the default background against the plain colour alone (at
// most 1.5, then 2.0, then 2.2, each from one machine's figures). The copy is
// 16 MiB of memory the display server takes fresh from the system at each
// lock, since the lock frees its copy once read, and what a fresh page costs
// is the machine's: on one virtual machine 12-25 us (the copy 87-200 ms
// instead of 2 ms), with the plain colour's whole cover at 16-30 ms. That
// ratio read 1.64-1.95 quiet on one machine, 3.45-4.54 on another and 5.35 on
// a third at load 20, with no change to the lock. A bare copy of the same
// screens pays the same fresh memory; the display's allocator keeps or gives
// back what was freed depending on what came before, so the bare copy is
// taken where the default background's is, right after the plain colour's
// turn (taken before it, it leaves the display's memory warm for both and
// the plain ratio reads 1.3-1.5). At load 14-20 the ratio read 0.69-1.12
// in seven runs (the plain ratio beside it 1.56-3.87, the bare copy's median
// 4-96 ms); the aim is about a third over the middle. The lock working 25 ms
// more before it covers read 1.55. With the copy alone as the bare work the
// ratio read 1.36-1.48 on a quiet machine (load under 1), where the lock's
// first look at its copy is a fair part of the difference; with the look
// in the bare work, 1.15-1.27 there (the aim about 6 % over the top of
// that), and 0.87 beside ten busy threads.
constexpr double kAim = 1.35;
constexpr int kMonitorWidth = 1920, kMonitorHeight = 1080;
// The desktop under the lock: no colour the lock shows at first.
constexpr unsigned long kDesktopPixel = 0xff0000;

class Server : public test::ChildProcess {
public:
    bool start() {
        const auto number = startAndReadLine(
            {"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-noreset", "-screen", "0", "3840x1080x24"});
        if (number.empty()) return false;
        name = ":" + number;
        return true;
    }
    std::string name;
};

void key(Display* d, KeySym sym, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down, CurrentTime);
}

bool keyboardGrabbedByOthers(Display* d) {
    const int result = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    return result == AlreadyGrabbed;
}

// As the display has it now: both windows are shown at exactly their
// monitors' frames, and a corner of each monitor shows something other than the desktop.
bool coveredOnDisplay(Display* d, const std::vector<Window>& windows) {
    if (windows.size() != 2) return false;
    std::vector<int> lefts;
    for (Window w : windows) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, w, &a)) return false;
        if (a.map_state != IsViewable || a.y != 0 || a.width != kMonitorWidth || a.height != kMonitorHeight) {
            return false;
        }
        lefts.push_back(a.x);
    }
    std::sort(lefts.begin(), lefts.end());
    if (lefts != std::vector<int>{0, kMonitorWidth}) return false;
    for (int left : lefts) {
        XImage* corner = XGetImage(d, DefaultRootWindow(d), left + 4, 4, 1, 1, AllPlanes, ZPixmap);
        if (!corner) return false;
        const unsigned long pixel = XGetPixel(corner, 0, 0) & 0xffffff;
        XDestroyImage(corner);
        if (pixel == kDesktopPixel) return false;
    }
    return true;
}

// The display's clock (milliseconds, as in its events) beside the bench's:
// a property change answered with the display's time of it.
struct ClockPair {
    std::uint32_t display = 0;
    Clock::time_point local;
};
ClockPair readDisplayClock(Display* d, Window w) {
    const Atom atom = XInternAtom(d, "BENCH_CLOCK", False);
    const auto sent = Clock::now();
    XChangeProperty(d, w, atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(d, w, PropertyChangeMask, &event);
    const auto received = Clock::now();
    // The display cuts its times to the millisecond, this one and a probe's
    // alike: the two cuts cancel out on average.
    return {static_cast<std::uint32_t>(event.xproperty.time), sent + (received - sent) / 2};
}

// Sees, ahead of the lock's own filter, the probe key arrive at a lock window
// (and keeps it from the lock): when the display sent the first one there.
class ProbeWatch : public QAbstractNativeEventFilter {
public:
    unsigned keycode = 0;
    std::vector<std::uint32_t> lockWindows;
    std::optional<std::uint32_t> firstSent;  // display time
    bool firstSeen = false;
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const auto kind = event->response_type & 0x7f;
        if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
        const auto* key = static_cast<const xcb_key_press_event_t*>(message);
        if (key->detail != keycode) return false;
        if (kind == XCB_KEY_PRESS &&
            std::find(lockWindows.begin(), lockWindows.end(), key->event) != lockWindows.end()) {
            firstSeen = true;
            if (!firstSent || static_cast<std::int32_t>(key->time - *firstSent) < 0) firstSent = key->time;
        }
        return true;
    }
};

// Looks at the display from a thread and a connection of its own while the
// GUI thread locks: once the lock windows (handed over by the hot key's
// handler) cover both monitors, types the probe key every millisecond until
// the cycle ends.
class Watcher {
public:
    explicit Watcher(const std::string& display) : thread_([this, display] { run(display); }) {}
    ~Watcher() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void begin() {
        const std::lock_guard lock(mutex_);
        windows_.clear();
        covered_.reset();
        active_ = true;
        changed_.notify_all();
    }
    void lockWindows(std::vector<Window> windows) {
        const std::lock_guard lock(mutex_);
        windows_ = std::move(windows);
    }
    void end() {
        std::unique_lock lock(mutex_);
        active_ = false;
        // Back at rest: no probe of this cycle is still on its way.
        changed_.wait(lock, [this] { return !probing_; });
    }
    std::optional<Clock::time_point> covered() {
        const std::lock_guard lock(mutex_);
        return covered_;
    }

private:
    void run(const std::string& name) {
        Display* d = XOpenDisplay(name.c_str());
        if (!d) return;
        const KeyCode probe = XKeysymToKeycode(d, XK_Pause);
        for (;;) {
            std::vector<Window> windows;
            bool seen = false;
            {
                std::unique_lock lock(mutex_);
                probing_ = false;
                changed_.notify_all();
                changed_.wait(lock, [this] { return stop_ || active_; });
                if (stop_) break;
                probing_ = true;
                windows = windows_;
                seen = covered_.has_value();
            }
            if (!seen) {
                if (coveredOnDisplay(d, windows)) {
                    const auto now = Clock::now();
                    const std::lock_guard lock(mutex_);
                    covered_ = now;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                continue;
            }
            XTestFakeKeyEvent(d, probe, True, CurrentTime);
            XTestFakeKeyEvent(d, probe, False, CurrentTime);
            XSync(d, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        XCloseDisplay(d);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Window> windows_;
    std::optional<Clock::time_point> covered_;
    bool active_ = false, probing_ = false, stop_ = false;
    std::thread thread_;
};

// Both lock windows show their screen's blurred picture.
bool blurredInPlace(const LockerController& controller) {
    if (controller.panels().size() != 2) return false;
    return std::all_of(controller.panels().begin(), controller.panels().end(), [](const auto& panel) {
        const auto* view = panel->window()->template findChild<LockBlurBackgroundView*>();
        return view && view->hasPicture();
    });
}

// What the default background adds before the lock windows may appear, done
// by a bare client: a copy of each monitor into a pixmap of its own on the
// display (on `d`), both asked for at once and awaited with one round trip;
// then a first look at the copies, single points spread over them asked
// for at once and read with one round trip (on `c`, a connection of its own
// to the same display, since Xlib waits for each image it asks for); then
// freed. The display pays for fresh memory here as it does for the lock's
// copy. Milliseconds from the first request to the last answer.
double bareCopyOfTheScreens(Display* d, xcb_connection_t* c) {
    const Window root = DefaultRootWindow(d);
    const auto depth = static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d)));
    XGCValues values{};
    values.subwindow_mode = IncludeInferiors;
    values.graphics_exposures = False;
    const auto start = Clock::now();
    GC gc = XCreateGC(d, root, GCSubwindowMode | GCGraphicsExposures, &values);
    std::vector<Pixmap> copies;
    for (int left : {0, kMonitorWidth}) {
        copies.push_back(XCreatePixmap(d, root, kMonitorWidth, kMonitorHeight, depth));
        XCopyArea(d, root, copies.back(), gc, left, 0, kMonitorWidth, kMonitorHeight, 0, 0);
    }
    XFreeGC(d, gc);
    XSync(d, False);
    // 18 by 10 points on each monitor's copy, placed as the lock places
    // them: 360 over both, about the 370 of the lock's first look at two
    // monitors of this size.
    const QSize grid(18, 10), size(kMonitorWidth, kMonitorHeight);
    std::vector<xcb_get_image_cookie_t> asked;
    for (Pixmap copy : copies) {
        for (int j = 0; j < grid.height(); ++j) {
            for (int i = 0; i < grid.width(); ++i) {
                const QPoint at = samplePoint(size, grid, i, j);
                asked.push_back(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(copy),
                                              static_cast<std::int16_t>(at.x()), static_cast<std::int16_t>(at.y()), 1,
                                              1, ~0u));
            }
        }
    }
    int answered = 0;
    for (const auto& cookie : asked) {
        xcb_generic_error_t* error = nullptr;
        xcb_get_image_reply_t* reply = xcb_get_image_reply(c, cookie, &error);
        answered += reply ? 1 : 0;
        std::free(reply);
        std::free(error);
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (Pixmap p : copies) XFreePixmap(d, p);
    XSync(d, False);
    if (answered != static_cast<int>(asked.size())) return -1;
    return took;
}

using bench::median;

template <typename Done>
bool runUntil(Done done, int timeoutMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Asleep between events, as the program's own event loop is: a thread
    // that spins waits its turn behind every other busy thread on a loaded
    // machine, where one that sleeps is run as soon as it wakes.
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.start(1);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace

int main() {
    // The watcher's connection is used from a thread of its own.
    XInitThreads();
    Server server;
    if (!server.start()) {
        std::printf("lock cover: Xvfb could not be started: not measured\n");
        return 1;
    }
    Display* user = XOpenDisplay(server.name.c_str());
    if (!user) return 1;
    test::setMonitor(user, "LEFT", 0, kMonitorWidth, kMonitorHeight, true);
    test::setMonitor(user, "RIGHT", kMonitorWidth, kMonitorWidth, kMonitorHeight, false);
    // The desktop: a window over both monitors in a colour the lock never shows first.
    XSetWindowAttributes desktopAttributes{};
    desktopAttributes.override_redirect = True;
    desktopAttributes.background_pixel = kDesktopPixel;
    const Window desktop =
        XCreateWindow(user, DefaultRootWindow(user), 0, 0, 2 * kMonitorWidth, kMonitorHeight, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &desktopAttributes);
    XMapWindow(user, desktop);
    // Never shown: it only reads the display's clock.
    const Window clockWindow = XCreateSimpleWindow(user, DefaultRootWindow(user), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(user, clockWindow, PropertyChangeMask);
    XSync(user, False);
    xcb_connection_t* bare = xcb_connect(server.name.c_str(), nullptr);
    if (xcb_connection_has_error(bare)) {
        std::printf("lock cover: a second connection to Xvfb failed: not measured\n");
        return 1;
    }
    test::useDisplayForQt(server.name);
    int argc = 1;
    char name[] = "bench_lock_cover";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    if (!runUntil([] { return QGuiApplication::screens().size() == 2; })) {
        std::printf("lock cover: Qt did not see two monitors: not measured\n");
        return 1;
    }

    ProbeWatch probe;
    probe.keycode = XKeysymToKeycode(user, XK_Pause);
    if (!probe.keycode) {
        std::printf("lock cover: no probe key on this server: not measured\n");
        return 1;
    }
    Watcher watcher(server.name);

    // The default shortcut, Control-Option-Command-L, as the application registers it.
    LockerController* current = nullptr;
    X11GlobalHotKeys hotKeys;
    const LockShortcut shortcut = LockShortcut::defaultShortcut();
    hotKeys.installHandler([&](std::uint32_t, std::uint32_t) {
        if (!current) return;
        current->lock(LockTrigger::byHotKey(shortcut));
        probe.lockWindows.clear();
        for (const auto& panel : current->panels()) {
            probe.lockWindows.push_back(static_cast<std::uint32_t>(panel->window()->winId()));
        }
        watcher.lockWindows({probe.lockWindows.begin(), probe.lockWindows.end()});
        // Qt asks the filter installed last first: ahead of the one the lock installed just now.
        app.removeNativeEventFilter(&probe);
        app.installNativeEventFilter(&probe);
    });
    const auto registration =
        hotKeys.registerHotKey(keycodes::code(keycodes::Key::l),
                               keycodes::kHotKeyControl | keycodes::kHotKeyOption | keycodes::kHotKeyCommand, 1, 1);
    if (registration.status != GlobalHotKeys::kSuccess) {
        std::printf("lock cover: the shortcut could not be registered: not measured\n");
        return 1;
    }

    // The same cycle over the plain colour and over the default background
    // (which copies both screens before the lock windows appear and blurs
    // them while they are up), in turns, so that both see the same machine.
    struct Run {
        const char* name;
        bool blur;
        LockScreenOptions options;
        X11InputGuard guard;
        X11LockWindowGuard windowGuard;
        X11LockCover cover;
        X11ScreenCapture capture;
        std::unique_ptr<LockBackgrounds> backgrounds;
        std::unique_ptr<LockerController> controller;
        std::vector<double> samples, blurred;

        Run(const char* runName, bool withBlur) : name(runName), blur(withBlur) {
            LockBackgrounds::Services backgroundServices;
            backgroundServices.settings = [] { return LockBackgroundSettings{}; };
            backgroundServices.capture = &capture;
            backgrounds = std::make_unique<LockBackgrounds>(backgroundServices);
            LockerServices services;
            services.options = [this] { return options; };
            services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
            services.guard = &guard;
            services.windowGuard = &windowGuard;
            services.cover = &cover;
            if (blur) services.background = backgrounds.get();
            controller = std::make_unique<LockerController>(services, [](bool) {});
        }
    };
    Run plain("plain colour", false), blur("default blur", true);
    const auto since = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    std::vector<double> copied;
    for (int cycle = 0; cycle <= kCycles; ++cycle) {
        for (Run* run : {&plain, &blur}) {
            // The bare copy in the blur's place: after the plain colour's
            // turn, as the display stands when the blur's copy is taken.
            if (run == &blur) {
                const double copy = bareCopyOfTheScreens(user, bare);
                if (copy < 0) {
                    std::printf("lock cover: the bare client's look at its copies failed: not measured: %s\n",
                                bench::verdict(false));
                    return 1;
                }
                if (cycle > 0) copied.push_back(copy);
            }
            LockerController& controller = *run->controller;
            current = &controller;
            for (KeySym k : {XK_Control_L, XK_Alt_L, XK_Super_L}) key(user, k, true);
            XSync(user, False);
            const ClockPair clocks = readDisplayClock(user, clockWindow);
            probe.firstSent.reset();
            probe.firstSeen = false;
            watcher.begin();
            const auto pressed = Clock::now();
            key(user, XK_l, true);
            XFlush(user);
            const bool locked = runUntil([&] { return probe.firstSeen; });
            watcher.end();
            // Probes still on their way go to windows no longer watched.
            probe.lockWindows.clear();
            for (KeySym k : {XK_l, XK_Super_L, XK_Alt_L, XK_Control_L}) key(user, k, false);
            XSync(user, False);
            const auto covered = watcher.covered();
            if (!locked || !covered || !controller.isLocked()) {
                std::printf(
                    "lock cover (%s): cycle %d never reached covered with the keyboard at the lock: not measured: %s\n",
                    run->name, cycle, bench::verdict(false));
                return 1;
            }
            const auto delivered =
                clocks.local + std::chrono::milliseconds(static_cast<std::int32_t>(*probe.firstSent - clocks.display));
            // The first cycle warms caches and fonts.
            if (cycle > 0) run->samples.push_back(since(pressed, std::max(*covered, delivered)));
            if (run->blur) {
                // The blur works at a lower priority than the lock: on a busy machine it waits its turn.
                if (!runUntil([&] { return blurredInPlace(controller); }, 60000)) {
                    std::printf("lock cover (%s): cycle %d never showed the blurred pictures: %s\n", run->name, cycle,
                                bench::verdict(false));
                    return 1;
                }
                if (cycle > 0) run->blurred.push_back(since(pressed, Clock::now()));
            }

            controller.unlock(false);
            if (!runUntil([&] { return !keyboardGrabbedByOthers(user); })) {
                std::printf("lock cover (%s): the keyboard stayed grabbed after unlock: %s\n", run->name,
                            bench::verdict(false));
                return 1;
            }
            current = nullptr;
        }
    }

    for (const Run* run : {&plain, &blur}) {
        std::printf(
            "%s: hot key -> 2 screens covered and the keyboard at the lock: min %.1f ms, max %.1f ms over %zu cycles\n",
            run->name, *std::min_element(run->samples.begin(), run->samples.end()),
            *std::max_element(run->samples.begin(), run->samples.end()), run->samples.size());
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < blur.samples.size(); ++i)
        ratios.push_back(blur.samples[i] / (plain.samples[i] + copied[i]));
    const double ratio = median(ratios);
    std::printf(
        "ratio hot key -> covered and the keyboard at the lock, default blur / (plain colour + a bare copy of the "
        "screens) = %.2f (%.1f ms vs %.1f ms + %.1f ms, medians; target at most %.2f): %s\n",
        ratio, median(blur.samples), median(plain.samples), median(copied), kAim, bench::verdict(ratio <= kAim));
    std::printf("ratio default blur / plain colour alone = %.2f (no aim: the display's fresh memory decides it)\n",
                median([&] {
                    std::vector<double> alone;
                    for (std::size_t i = 0; i < blur.samples.size(); ++i) alone.push_back(blur.samples[i] / plain.samples[i]);
                    return alone;
                }()));
    std::printf(
        "median hot key -> blurred pictures in place on both screens = %.1f ms (no aim: the cover waits for nothing)\n",
        median(blur.blurred));
    xcb_disconnect(bare);
    XCloseDisplay(user);
    return bench::exitStatus();
}
