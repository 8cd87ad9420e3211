// Another program breaks the lock, and the lock takes it back: from the
// attack to the moment the attacker's own connection sees the lock holding
// again, on a virtual X server with two monitors that the program starts
// itself. The lock is put together as the lock tests put it together (input
// guard, window guard, the plain fill, Qt's timers), and the attacker is a
// connection of its own, used from a thread of its own while the GUI thread
// runs the lock.
//
//   - Keyboard: a new master device with the real keyboard attached to it and
//     the attacker's window given its focus, or the real keyboard floated;
//     until the lock's grab holds the device the attacker would read.
//     Baseline: one round trip of the attacker's connection.
//   - Cover: the lock window holding the field destroyed, or one lock window
//     hidden; until no row read across both monitors shows the desktop.
//     Baseline: a plain Qt window of one monitor's size made and shown, until
//     that monitor's rows no longer show the desktop.
//
// Each figure is a median over repeated lock cycles; its aim is a ratio to
// the baseline of the same run, with the times printed beside it.

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcesses.h"
#include "Lock/LockerController.h"
#include "X11Devices.h"
#include "X11Monitors.h"
#include "linux/X11InputGuard.h"
#include "linux/X11LockWindowGuard.h"

// Xlib last: its macros (None, Bool, KeyPress, ...) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCycles = 20;
constexpr int kScreenWidth = 3000, kScreenHeight = 1000, kMonitorWidth = 1500;
constexpr unsigned long kDesktop = 0xff00ff;  // what the lock hides
constexpr unsigned long kPaint = 0x00ff00;    // what the attacker draws over it
constexpr int kRows[] = {2, kScreenHeight / 2, kScreenHeight - 3};
// The keyboard is the lock's again within 4,000 round trips of the
// attacker's connection: about 100 ms at the 0.025-0.03 ms a round trip takes here.
constexpr double kKeyboardAim = 4000;
// Covered again in at most 2.5 times the time a plain window of one monitor
// takes to appear (about 160 ms where that window takes 65 ms; 1.5-2 measured
// here under load).
constexpr double kCoverAim = 2.5;
// Paint over the lock gone within 15 times that window's appearance (about
// 1.5 s where it takes 100 ms): at the latest, the lock's once-a-second repaint.
constexpr double kPaintAim = 15;

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.size() % 2 ? samples[samples.size() / 2]
                              : (samples[samples.size() / 2 - 1] + samples[samples.size() / 2]) / 2;
}

double msSince(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Runs `work` on a thread of its own while the GUI thread goes on turning its loop.
template <typename Work>
auto whileServing(Work work) {
    auto done = std::async(std::launch::async, std::move(work));
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return done.get();
}

bool runUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// The attacker: a client of the display like any other program.
struct Attacker {
    Display* d = nullptr;
    Window window = 0;  // its own, small, for focus and grabs

    // No pixel of the rows across [left, right) shows the desktop or the paint.
    bool covered(int left, int right) {
        for (int y : kRows) {
            XImage* row = XGetImage(d, DefaultRootWindow(d), left, y, static_cast<unsigned>(right - left), 1,
                                    AllPlanes, ZPixmap);
            if (!row) return false;
            bool clean = true;
            for (int x = 0; x < right - left && clean; ++x) {
                const unsigned long pixel = XGetPixel(row, x, 0) & 0xffffff;
                clean = pixel != kDesktop && pixel != kPaint;
            }
            XDestroyImage(row);
            if (!clean) return false;
        }
        return true;
    }

    // Another client holds the device with a grab.
    bool grabbedByOthers(int device) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XIEventMask mask{device, sizeof bits, bits};
        const int result = XIGrabDevice(d, device, window, CurrentTime, 0, GrabModeAsync, GrabModeAsync, False, &mask);
        if (result == GrabSuccess) XIUngrabDevice(d, device, CurrentTime);
        XSync(d, False);
        return result == AlreadyGrabbed;
    }

    // The server's own keyboard (a slave device), the master it is attached
    // to (0 when floating), and the master keyboard called `name`.
    struct Devices {
        int keyboard = 0, keyboardMaster = 0, named = 0, core = 0;
    };
    Devices devices(const std::string& name = "evil keyboard") {
        const test::XInputKeyboards found = test::xinputKeyboards(d);
        return {found.keyboard, found.keyboardMaster, found.master(name), found.master("Virtual core keyboard")};
    }

    template <typename Change>
    void changeHierarchy(Change change) {
        XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&change), 1);
        XSync(d, False);
    }

    // The keyboard back on the core master and no master of the attacker's left.
    void restoreDevices() {
        const Devices found = devices();
        if (found.keyboard && found.keyboardMaster != found.core) {
            changeHierarchy(XIAttachSlaveInfo{XIAttachSlave, found.keyboard, found.core});
        }
        if (found.named) changeHierarchy(XIRemoveMasterInfo{XIRemoveMaster, found.named, XIAttachToMaster, 2, 3});
    }

    double roundTripMs() {
        const auto start = Clock::now();
        XSync(d, False);
        return msSince(start);
    }
};

// The lock as the lock tests build it.
struct Lock {
    LockScreenOptions options;
    X11InputGuard guard;
    X11LockWindowGuard windowGuard;
    std::unique_ptr<LockerController> controller;
    Lock() {
        LockerServices services;
        services.options = [this] { return options; };
        services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
        services.guard = &guard;
        services.windowGuard = &windowGuard;
        controller = std::make_unique<LockerController>(services, [](bool) {});
    }
};

struct Attack {
    const char* name;
    // Breaks the lock, given the lock window holding the field and another
    // one, and returns what the attacker polls until the lock holds again.
    std::function<std::function<bool()>(Attacker&, Window field, Window other)> run;
    bool keyboard;
    double aim;  // at most this many times the baseline
};

}  // namespace

int main() {
    // The attacker's connection is used from threads of its own, one at a time.
    XInitThreads();
    test::VirtualDisplay server;
    if (!server.start(kScreenWidth, kScreenHeight)) {
        std::printf("lock recovery: Xvfb could not be started: not measured\n");
        return 1;
    }
    Attacker attacker;
    attacker.d = XOpenDisplay(server.name().c_str());
    if (!attacker.d) return 1;
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(attacker.d, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(attacker.d, &major, &minor) != Success || !attacker.devices().keyboard) {
        std::printf("lock recovery: no XInput 2 keyboard on this server: not measured\n");
        return 1;
    }
    test::setMonitor(attacker.d, "L", 0, kMonitorWidth, kScreenHeight, true);
    test::setMonitor(attacker.d, "R", kMonitorWidth, kMonitorWidth, kScreenHeight, false);
    XSetWindowAttributes desktopAttributes{};
    desktopAttributes.background_pixel = kDesktop;
    const Window desktop = XCreateWindow(attacker.d, DefaultRootWindow(attacker.d), 0, 0, kScreenWidth, kScreenHeight,
                                         0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &desktopAttributes);
    XMapWindow(attacker.d, desktop);
    attacker.window = XCreateSimpleWindow(attacker.d, DefaultRootWindow(attacker.d), 0, 0, 50, 50, 0, 0, 0);
    XMapRaised(attacker.d, attacker.window);
    XSync(attacker.d, False);

    test::useDisplayForQt(server.name());
    int argc = 1;
    char name[] = "bench_lock_recovery";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    if (!runUntil([] { return QGuiApplication::screens().size() == 2; })) {
        std::printf("lock recovery: Qt did not see two monitors: not measured\n");
        return 1;
    }

    // The baselines: the attacker's round trip, and a plain window appearing.
    std::vector<double> roundTrips, plainWindow;
    whileServing([&] {
        for (int i = 0; i < 500; ++i) roundTrips.push_back(attacker.roundTripMs());
    });
    for (int cycle = 0; cycle <= kCycles; ++cycle) {
        QWidget window;
        window.setWindowFlags(Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        window.setStyleSheet("background: #050505");
        window.setGeometry(0, 0, kMonitorWidth, kScreenHeight);
        const auto shown = Clock::now();
        window.show();
        const double took = whileServing([&] {
            while (!attacker.covered(0, kMonitorWidth)) {
            }
            return msSince(shown);
        });
        if (cycle > 0) plainWindow.push_back(took);  // the first one warms fonts and caches
        window.hide();
        runUntil([&] { return !attacker.covered(0, kMonitorWidth); });
    }

    const Attack attacks[] = {
        {"keyboard moved to a new master focused on the attacker",
         [](Attacker& a, Window, Window) -> std::function<bool()> {
             char master[] = "evil";
             a.changeHierarchy(XIAddMasterInfo{XIAddMaster, master, True, True});
             const int target = a.devices().named;
             a.changeHierarchy(XIAttachSlaveInfo{XIAttachSlave, a.devices().keyboard, target});
             XISetFocus(a.d, target, a.window, CurrentTime);
             XSync(a.d, False);
             // The lock may take the keyboard off the master instead (a slave
             // grab, reported as floating) when it finds the master held, as by
             // this very probe.
             return [&a, target] { return a.devices().keyboardMaster != target || a.grabbedByOthers(target); };
         },
         true, kKeyboardAim},
        {"keyboard floated",
         [](Attacker& a, Window, Window) -> std::function<bool()> {
             const int keyboard = a.devices().keyboard;
             a.changeHierarchy(XIDetachSlaveInfo{XIDetachSlave, keyboard});
             XISetFocus(a.d, keyboard, a.window, CurrentTime);
             XSync(a.d, False);
             return [&a, keyboard] { return a.grabbedByOthers(keyboard); };
         },
         true, kKeyboardAim},
        {"the lock window holding the field destroyed",
         [](Attacker& a, Window field, Window) -> std::function<bool()> {
             XDestroyWindow(a.d, field);
             XSync(a.d, False);
             return [&a] { return a.covered(0, kScreenWidth); };
         },
         false, kCoverAim},
        {"a lock window hidden",
         [](Attacker& a, Window, Window other) -> std::function<bool()> {
             XUnmapWindow(a.d, other);
             XSync(a.d, False);
             return [&a] { return a.covered(0, kScreenWidth); };
         },
         false, kCoverAim},
        {"painted over through the root",
         [](Attacker& a, Window, Window) -> std::function<bool()> {
             test::paintOverEverything(a.d, kPaint);
             return [&a] { return a.covered(0, kScreenWidth); };
         },
         false, kPaintAim},
    };

    std::map<std::string, double> medians;
    for (const Attack& attack : attacks) {
        std::vector<double> samples;
        for (int cycle = 0; cycle <= kCycles; ++cycle) {
            Lock lock;
            lock.controller->lock(LockTrigger::manual());
            if (!runUntil([&] { return lock.guard.isHeld() && attacker.covered(0, kScreenWidth); })) {
                std::printf("lock recovery (%s): cycle %d never locked: not measured\n", attack.name, cycle);
                return 1;
            }
            const Window field = lock.controller->activePanel()->window()->winId();
            Window other = 0;
            for (const auto& panel : lock.controller->panels()) {
                if (panel.get() != lock.controller->activePanel()) other = panel->window()->winId();
            }
            const auto took = whileServing([&]() -> std::optional<double> {
                const auto holds = attack.run(attacker, field, other);
                const auto start = Clock::now();
                while (!holds()) {
                    if (msSince(start) > 10000) return std::nullopt;
                    // A pause between looks, so that the looking does not keep the server from the lock.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                return msSince(start);
            });
            if (!took) {
                std::printf("lock recovery (%s): cycle %d never held again: not measured\n", attack.name, cycle);
                return 1;
            }
            if (cycle > 0) samples.push_back(*took);
            lock.controller->unlock(false);
            whileServing([&] { attacker.restoreDevices(); });
        }
        medians[attack.name] = median(samples);
        std::printf("%s: until the lock holds again: min %.2f ms, max %.2f ms over %zu cycles\n", attack.name,
                    *std::min_element(samples.begin(), samples.end()),
                    *std::max_element(samples.begin(), samples.end()), samples.size());
    }

    const double roundTrip = median(roundTrips), plain = median(plainWindow);
    std::printf("median round trip of the attacker's connection (baseline) = %.3f ms\n", roundTrip);
    std::printf("median plain window of one monitor shown (baseline) = %.2f ms\n", plain);
    bool met = true;
    for (const Attack& attack : attacks) {
        const double baseline = attack.keyboard ? roundTrip : plain;
        const double aim = attack.aim;
        const double ratio = medians[attack.name] / baseline;
        met = met && ratio <= aim;
        std::printf("ratio %s / %s = %.1f (%.2f ms; target at most %g): %s\n", attack.name,
                    attack.keyboard ? "round trip" : "plain window", ratio, medians[attack.name], aim,
                    ratio <= aim ? "met" : "MISSED");
    }
    std::printf("lock recovery aims: %s\n", met ? "met" : "MISSED");
    XCloseDisplay(attacker.d);
    return 0;
}
