// Hot key to a locked desktop: from the press of the lock shortcut to the
// moment every monitor is covered by a mapped lock window and the lock's own
// windows hold the keyboard, over repeated lock/unlock cycles on a virtual X
// server with two monitors that the program starts itself. Measured over the
// plain colour (the baseline) and over the default background, where both
// screens are copied before the windows appear and read and blurred while they
// are up; for that one, also the time until both blurred pictures are in place.
//
// A second X client plays the user and the onlooker: it types the shortcut
// through XTEST, watches the lock windows' map state and geometry, tries to
// grab the keyboard (AlreadyGrabbed: someone holds it), and keeps typing a
// probe key. The hot key's own passive grab holds the keyboard too while the
// shortcut is down, so a refused grab alone does not tell whose it is: the
// keyboard is the lock's once a probe arrives at one of the lock windows.

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Background/LockBackgroundViews.h"
#include "Background/LockBackgrounds.h"
#include "ChildProcesses.h"
#include "KeyCodeTable.h"
#include "Lock/LockerController.h"
#include "X11Monitors.h"
#include "linux/X11GlobalHotKeys.h"
#include "linux/X11InputGuard.h"
#include "linux/X11ScreenCapture.h"

// Xlib last: its macros (None, Bool, KeyPress, ...) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCycles = 30;
// The default background covers as fast as the plain colour covers on a quiet machine.
constexpr double kAimMs = 33;
constexpr int kMonitorWidth = 1920, kMonitorHeight = 1080;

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

// Every monitor has a viewable lock window of exactly its size, as the X
// server (not Qt) sees it.
bool allCovered(Display* d, const LockerController& controller) {
    if (controller.panels().size() != 2) return false;
    std::vector<int> lefts;
    for (const auto& panel : controller.panels()) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, static_cast<Window>(panel->window()->winId()), &a)) return false;
        if (a.map_state != IsViewable || a.y != 0 || a.width != kMonitorWidth || a.height != kMonitorHeight) {
            return false;
        }
        lefts.push_back(a.x);
    }
    std::sort(lefts.begin(), lefts.end());
    return lefts == std::vector<int>{0, kMonitorWidth};
}

// Sees, ahead of the lock's own filter, the probe key arrive at a lock window
// (and keeps it from the lock).
class ProbeWatch : public QAbstractNativeEventFilter {
public:
    unsigned keycode = 0;
    std::vector<std::uint32_t> lockWindows;
    bool arrived = false;
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const auto kind = event->response_type & 0x7f;
        if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
        const auto* key = static_cast<const xcb_key_press_event_t*>(message);
        if (key->detail != keycode) return false;
        if (kind == XCB_KEY_PRESS &&
            std::find(lockWindows.begin(), lockWindows.end(), key->event) != lockWindows.end()) {
            arrived = true;
        }
        return true;
    }
};

// Both lock windows show their screen's blurred picture.
bool blurredInPlace(const LockerController& controller) {
    if (controller.panels().size() != 2) return false;
    return std::all_of(controller.panels().begin(), controller.panels().end(), [](const auto& panel) {
        const auto* view = panel->window()->template findChild<LockBlurBackgroundView*>();
        return view && view->hasPicture();
    });
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.size() % 2 ? samples[samples.size() / 2]
                              : (samples[samples.size() / 2 - 1] + samples[samples.size() / 2]) / 2;
}

template <typename Done>
bool runUntil(Done done, int timeoutMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

}  // namespace

int main() {
    Server server;
    if (!server.start()) {
        std::printf("lock cover: Xvfb could not be started: not measured\n");
        return 1;
    }
    Display* user = XOpenDisplay(server.name.c_str());
    if (!user) return 1;
    test::setMonitor(user, "LEFT", 0, kMonitorWidth, kMonitorHeight, true);
    test::setMonitor(user, "RIGHT", kMonitorWidth, kMonitorWidth, kMonitorHeight, false);
    setenv("DISPLAY", server.name.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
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
        // Qt asks the filter installed last first: ahead of the one the lock installed just now.
        app.removeNativeEventFilter(&probe);
        app.installNativeEventFilter(&probe);
    });
    const auto registration = hotKeys.registerHotKey(
        keycodes::code(keycodes::Key::l), keycodes::kHotKeyControl | keycodes::kHotKeyOption | keycodes::kHotKeyCommand, 1, 1);
    if (registration.status != GlobalHotKeys::kSuccess) {
        std::printf("lock cover: the shortcut could not be registered: not measured\n");
        return 1;
    }

    // The same cycles twice: over the plain colour, and over the default
    // background, which copies both screens before the lock windows appear and
    // blurs them while they are up.
    struct Run {
        const char* name;
        bool blur;
        double median = 0;
        double blurredMedian = 0;
    };
    Run runs[] = {{"plain colour", false}, {"default blur", true}};
    for (Run& run : runs) {
        LockScreenOptions options;
        X11InputGuard guard;
        X11ScreenCapture capture;
        LockBackgrounds::Services backgroundServices;
        backgroundServices.settings = [] { return LockBackgroundSettings{}; };
        backgroundServices.capture = &capture;
        LockBackgrounds backgrounds(backgroundServices);
        LockerServices services;
        services.options = [&] { return options; };
        services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
        services.guard = &guard;
        if (run.blur) services.background = &backgrounds;
        LockerController controller(services, {});
        current = &controller;

        std::vector<double> samples, blurred;
        for (int cycle = 0; cycle <= kCycles; ++cycle) {
            for (KeySym k : {XK_Control_L, XK_Alt_L, XK_Super_L}) key(user, k, true);
            XSync(user, False);
            probe.arrived = false;
            const auto pressed = Clock::now();
            key(user, XK_l, true);
            XFlush(user);
            const bool locked = runUntil([&] {
                if (!controller.isLocked() || !allCovered(user, controller) || !keyboardGrabbedByOthers(user))
                    return false;
                if (probe.arrived) return true;
                key(user, XK_Pause, true);
                key(user, XK_Pause, false);
                XFlush(user);
                return false;
            });
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
            for (KeySym k : {XK_l, XK_Super_L, XK_Alt_L, XK_Control_L}) key(user, k, false);
            XSync(user, False);
            if (!locked) {
                std::printf(
                    "lock cover (%s): cycle %d never reached covered with the keyboard at the lock: not measured\n",
                    run.name, cycle);
                return 1;
            }
            if (cycle > 0) samples.push_back(ms);  // the first cycle warms caches and fonts
            if (run.blur) {
                if (!runUntil([&] { return blurredInPlace(controller); })) {
                    std::printf("lock cover (%s): cycle %d never showed the blurred pictures\n", run.name, cycle);
                    return 1;
                }
                const double blurredMs = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
                if (cycle > 0) blurred.push_back(blurredMs);
            }

            controller.unlock(false);
            if (!runUntil([&] { return !keyboardGrabbedByOthers(user); })) {
                std::printf("lock cover (%s): the keyboard stayed grabbed after unlock\n", run.name);
                return 1;
            }
        }
        current = nullptr;

        run.median = median(samples);
        std::printf(
            "%s: hot key -> 2 screens covered and the keyboard at the lock: min %.1f ms, max %.1f ms over %zu cycles\n",
            run.name, *std::min_element(samples.begin(), samples.end()),
            *std::max_element(samples.begin(), samples.end()), samples.size());
        if (run.blur) run.blurredMedian = median(blurred);
    }
    const Run& plain = runs[0];
    const Run& blur = runs[1];
    std::printf("median hot key -> covered and the keyboard at the lock, plain colour (baseline) = %.1f ms\n",
                plain.median);
    std::printf("median hot key -> covered and the keyboard at the lock, default blur = %.1f ms (aim at most %.0f ms): %s\n",
                blur.median, kAimMs, blur.median <= kAimMs ? "met" : "MISSED");
    // Timings are noisy on a shared machine; the ratio to the baseline of the same run is what compares.
    std::printf("default blur / plain colour = %.2fx\n", blur.median / plain.median);
    std::printf("median hot key -> blurred pictures in place on both screens = %.1f ms (no aim: the cover waits for nothing)\n",
                blur.blurredMedian);
    XCloseDisplay(user);
    return 0;
}
