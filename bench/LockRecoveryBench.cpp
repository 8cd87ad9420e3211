// Another program breaks the lock, and the lock takes it back: from the
// attack to the moment the attacker's own connection sees the lock holding
// again, on a virtual X server with two monitors that the program starts
// itself. The lock is put together as the lock tests put it together (input
// guard, window guard, the plain fill, Qt's timers), and the attacker is a
// connection of its own, used from a thread of its own while the GUI thread
// runs the lock. Each attack meets a settled lock: held, and its windows up
// and showing on the screen what they draw.
//
//   - Keyboard: a new master device with the real keyboard attached to it and
//     the attacker's window given its focus, or the real keyboard floated
//     and given to the attacker's window; until the server tells that window
//     a grab took the device from it (the attacker never grabs to look: a
//     look with a grab of its own would keep the device from the grab being
//     measured). Baseline: a plain client on the same GUI thread's loop that
//     holds every keyboard, hears of the same change and grabs what it left
//     open, and waits on the server as the lock does.
//   - Cover: the lock window holding the field destroyed, or one lock window
//     hidden; until no row read across both monitors shows the desktop.
//     Baseline: a plain client on the same loop whose window over the whole
//     screen meets the same attack, and shows it again or makes a new one.
//   - Paint over everything through the root, until no row shows it. The
//     lock draws itself again once a second, so this is that period, not a
//     speed: printed, with no aim.
//   - The lock's first moments: the keyboard attacks made the moment the lock
//     is asked for, as at the hot key, until the lock holds the keyboard.
//     Printed beside the settled figure, with no aim: the lock is putting up
//     its windows then (that no key typed meanwhile reaches the attacker is
//     the lock input attack tests' to show).
//
// Baseline and lock take turns cycle by cycle, each attacked from the first
// request of the attack; each aim is on the median, over the cycles, of the
// lock's time against the baseline's in that cycle.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Aims.h"
#include "ChildProcesses.h"
#include "Lock/LockWindow.h"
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

// The keyboard's and the cover's times are a few round trips and a few
// reads of the screen each, so a turn of the scheduler moves one of them
// severalfold: more cycles for a steady median. The paint's is a repaint
// period of about a second, steady with fewer.
constexpr int kPaintCycles = 20, kCoverCycles = 60, kKeyboardCycles = 100;
constexpr int kScreenWidth = 3000, kScreenHeight = 1000, kMonitorWidth = 1500;
constexpr unsigned long kDesktop = 0xff00ff;  // what the lock hides
constexpr unsigned long kPaint = 0x00ff00;    // what the attacker draws over it
constexpr int kRows[] = {2, kScreenHeight / 2, kScreenHeight - 3};
// The keyboard the lock's again within 10 times the plain client's time. A
// settled lock takes 3.3-5.4 times for the new master and 3.9-7.6 times for
// the floated keyboard (2-8 ms against 0.4-1.8 ms, at a load of three to four
// times the cores): at each change it asks the server about six times as
// often as the plain client (both core grabs again, the device list twice,
// every device's properties, the client pointer), and on a busy machine each
// answer waited for is a turn of the scheduler.
constexpr double kKeyboardAim = 10;
// Covered again in at most 2.5 times the plain client's time: 0.4-1.7 times
// measured, where both show or make one window again.
constexpr double kCoverAim = 2.5;

using bench::median;

double msSince(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Runs `work` on a thread of its own, then `meanwhile` here, and goes on
// turning the GUI thread's loop until the work is done.
template <typename Work>
auto whileServing(Work work, const std::function<void()>& meanwhile = {}) {
    auto done = std::async(std::launch::async, std::move(work));
    if (meanwhile) meanwhile();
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

bool isKeyboard(const XIDeviceInfo& device) {
    for (int i = 0; i < device.num_classes; ++i) {
        if (device.classes[i]->type == XIKeyClass) return true;
    }
    return false;
}

// The attacker: a client of the display like any other program.
struct Attacker {
    Display* d = nullptr;
    int opcode = 0;     // XInput's
    int keyboard = 0;   // the server's own keyboard
    Window window = 0;  // its own, small, for focus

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

    unsigned long pixelAt(int x, int y) {
        XImage* pixel = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!pixel) return ~0ul;
        const unsigned long value = XGetPixel(pixel, 0, 0) & 0xffffff;
        XDestroyImage(pixel);
        return value;
    }

    // Waits on this connection for an XInput 2 event that `shows` accepts:
    // false after ten seconds without one.
    bool hears(const std::function<bool(const XIEvent&)>& shows) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            while (XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type != GenericEvent || event.xcookie.extension != opcode) continue;
                if (!XGetEventData(d, &event.xcookie)) continue;
                const bool heard = shows(*static_cast<const XIEvent*>(event.xcookie.data));
                XFreeEventData(d, &event.xcookie);
                if (heard) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd readable{ConnectionNumber(d), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left));
        }
    }

    // Another client's grab took `device` from our window: its focus left
    // for the grab, or was given to us while the device was grabbed already.
    // The server tells us so itself; looking with grabs of our own would take
    // the device from under the grab being measured.
    bool grabTookFocus(const XIEvent& event, int device) const {
        if (event.evtype != XI_FocusIn && event.evtype != XI_FocusOut) return false;
        const auto& focus = reinterpret_cast<const XIFocusOutEvent&>(event);
        if (focus.deviceid != device || focus.event != window) return false;
        return event.evtype == XI_FocusOut ? focus.mode == XINotifyGrab : focus.mode == XINotifyWhileGrabbed;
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
};

// A plain client of the display on the GUI thread's loop, as the lock is:
// each event it is sent is handled as soon as the loop turns.
class PlainClient {
public:
    explicit PlainClient(const std::string& display)
        : d_(XOpenDisplay(display.c_str())), reader_([this] { watch(); }) {}
    virtual ~PlainClient() {
        stop_ = true;
        const std::uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) < 0) std::perror("plain client");
        reader_.join();
        ::close(wake_);
        XCloseDisplay(d_);
    }
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

protected:
    virtual void handle(XEvent& event) = 0;
    // Handles what a reply's wait took off the connection, which the socket no longer shows.
    void read() {
        while (XPending(d_)) {
            XEvent event;
            XNextEvent(d_, &event);
            handle(event);
        }
    }
    Display* d_;

private:
    // The connection is watched as Qt watches the lock's: a thread of its own
    // wakes when the server writes and hands the reading to the GUI thread's
    // loop, so that both pay for the same wake-ups on a busy machine.
    void watch() {
        while (!stop_) {
            pollfd fds[] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || stop_) continue;
            if (!(fds[0].revents & POLLIN)) continue;
            // Until the GUI thread has read it, the socket stays readable.
            auto done = std::make_shared<std::atomic<bool>>(false);
            QMetaObject::invokeMethod(&context_, [this, done] {
                read();
                *done = true;
            }, Qt::QueuedConnection);
            while (!*done && !stop_) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    QObject context_;
    std::atomic<bool> stop_{false};
    int wake_ = ::eventfd(0, EFD_CLOEXEC);
    std::thread reader_;
};

// The keyboard's part of the lock's work and nothing else: it holds every
// master keyboard and, at each change of the device hierarchy, grabs every
// keyboard not yet its own that could reach another client (a master; the
// physical keyboards of a master another client holds; a floating keyboard).
class PlainGrabber : public PlainClient {
public:
    explicit PlainGrabber(const std::string& display) : PlainClient(display) {
        int event = 0, error = 0, major = 2, minor = 2;
        XQueryExtension(d_, "XInputExtension", &opcode_, &event, &error);
        XIQueryVersion(d_, &major, &minor);
        // Shown, as a grab needs: one pixel in a corner no figure reads.
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XMapWindow(d_, window_);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_HierarchyChanged);
        XIEventMask mask{XIAllDevices, sizeof bits, bits};
        XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1);
        XSync(d_, False);
    }

    void hold() {
        active_ = true;
        grab();
        XSync(d_, False);
        read();
    }
    void release() {
        active_ = false;
        for (int device : held_) XIUngrabDevice(d_, device, CurrentTime);
        held_.clear();
        XSync(d_, False);
    }

private:
    void handle(XEvent& event) override {
        if (event.type != GenericEvent || event.xcookie.extension != opcode_) return;
        if (!XGetEventData(d_, &event.xcookie)) return;
        const bool hierarchy = event.xcookie.evtype == XI_HierarchyChanged;
        XFreeEventData(d_, &event.xcookie);
        if (hierarchy && active_) grab();
    }

    // A device of the server's XTEST extension, whatever its name says: any
    // client may name its devices as it likes, so a grabber that leaves these
    // alone must ask the server, one device at a time, as the lock does.
    bool synthetic(int device) {
        int count = 0;
        Atom* properties = XIListProperties(d_, device, &count);
        const bool found = std::find(properties, properties + count, xtestDevice_) != properties + count;
        if (properties) XFree(properties);
        return found;
    }

    bool grabDevice(int device) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XISetMask(bits, XI_KeyRelease);
        XIEventMask mask{device, sizeof bits, bits};
        const bool held = XIGrabDevice(d_, device, window_, CurrentTime, 0, GrabModeAsync, GrabModeAsync, False,
                                       &mask) == GrabSuccess;
        if (held) held_.insert(device);
        return held;
    }

    void grab() {
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(d_, XIAllDevices, &count);
        std::set<int> present, masters;
        bool missed = false;
        for (int i = 0; i < count; ++i) present.insert(devices[i].deviceid);
        std::erase_if(held_, [&](int device) { return !present.count(device); });
        for (int i = 0; i < count; ++i) {
            const XIDeviceInfo& device = devices[i];
            if (device.use != XIMasterKeyboard) continue;
            if (held_.count(device.deviceid) || grabDevice(device.deviceid)) masters.insert(device.deviceid);
        }
        for (int i = 0; i < count; ++i) {
            const XIDeviceInfo& device = devices[i];
            const bool open = device.use == XIFloatingSlave ||
                              (device.use == XISlaveKeyboard && !masters.count(device.attachment));
            if (!open || !isKeyboard(device) || held_.count(device.deviceid) || synthetic(device.deviceid)) continue;
            if (!grabDevice(device.deviceid)) missed = true;
        }
        XIFreeDeviceInfo(devices);
        XFlush(d_);
        // Held by another client for a moment (the attacker's own look): again at the loop's next turn.
        if (missed) QTimer::singleShot(0, [this] {
            if (active_) grab();
        });
    }

    int opcode_ = 0;
    Atom xtestDevice_ = XInternAtom(d_, "XTEST Device", False);
    Window window_ = 0;
    bool active_ = false;
    std::set<int> held_;
};

// The cover's part of the lock's work and nothing else: a window over the
// whole screen that is shown again when another client hides it, and made
// again when another client destroys it.
class PlainCover : public PlainClient {
public:
    using PlainClient::PlainClient;

    Window show() {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0x050505;
        attributes.override_redirect = True;
        attributes.event_mask = StructureNotifyMask;
        window_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, kScreenWidth, kScreenHeight, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask,
                                &attributes);
        XMapRaised(d_, window_);
        XSync(d_, False);
        read();
        return window_;
    }
    void hide() {
        const Window gone = window_;
        window_ = 0;
        XDestroyWindow(d_, gone);
        XSync(d_, False);
        read();
    }

private:
    void handle(XEvent& event) override {
        if (!window_) return;
        if (event.type == UnmapNotify && event.xunmap.window == window_) {
            XMapRaised(d_, window_);
            XFlush(d_);
        } else if (event.type == DestroyNotify && event.xdestroywindow.window == window_) {
            show();
        }
    }

    Window window_ = 0;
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

    // Held, covering both monitors, and each window showing on the screen what it draws.
    bool settled(Attacker& a) {
        if (!guard.isHeld() || controller->panels().size() != 2 || !a.covered(0, kScreenWidth)) return false;
        for (const auto& panel : controller->panels()) {
            LockWindow* window = panel->window();
            const QImage drawn = window->grab().toImage();
            const QRect frame = window->nativeFrame();
            for (const QPoint corner : {QPoint(5, 5), QPoint(frame.width() - 6, frame.height() - 6)}) {
                const QPoint onScreen = frame.topLeft() + corner;
                if ((drawn.pixel(corner) & 0xffffff) != a.pixelAt(onScreen.x(), onScreen.y())) return false;
            }
        }
        return true;
    }

    Window fieldWindow() const { return controller->activePanel()->window()->winId(); }
    Window otherWindow() const {
        for (const auto& panel : controller->panels()) {
            if (panel.get() != controller->activePanel()) return panel->window()->winId();
        }
        return 0;
    }
};

// Breaks the lock, given the lock window holding the field and another one,
// and returns what the attacker looks at, or waits for, until the lock holds
// again: true once it holds.
using Attack = std::function<std::function<bool()>(Attacker&, Window field, Window other)>;

// The attack from a thread of the attacker's own, `meanwhile` done here as it
// starts: milliseconds from the attack's first request to the lock holding.
std::optional<double> attackAndWait(Attacker& attacker, const Attack& attack, Window field, Window other,
                                    const std::function<void()>& meanwhile = {}) {
    std::atomic<bool> go{!meanwhile};
    return whileServing(
        [&]() -> std::optional<double> {
            while (!go) std::this_thread::yield();
            // Whatever the connection heard before this attack is not about it.
            XSync(attacker.d, True);
            const auto start = Clock::now();
            const auto holds = attack(attacker, field, other);
            while (!holds()) {
                if (msSince(start) > 10000) return std::nullopt;
                // A pause between looks, so that the looking does not keep the server from the lock.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            return msSince(start);
        },
        [&] {
            if (!meanwhile) return;
            go = true;
            meanwhile();
        });
}

struct Figure {
    std::vector<double> ours, baseline;
};

// Each figure's times, and the median of ours against the baseline of the same cycle.
void print(const char* name, const char* baselineName, const Figure& f, double aim) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < f.ours.size(); ++i) ratios.push_back(f.ours[i] / f.baseline[i]);
    const double ratio = median(ratios);
    std::printf("ratio %s / %s = %.2f (%.2f ms vs %.2f ms, medians over %zu cycles; target at most %g): %s\n", name,
                baselineName, ratio, median(f.ours), median(f.baseline), f.ours.size(), aim,
                bench::verdict(ratio <= aim));
}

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
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(attacker.d, "XInputExtension", &attacker.opcode, &event, &error) ||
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
    {
        // What the keyboard attacks wait for: their window's focus taken by a
        // grab, and the keyboard moved.
        unsigned char focus[XIMaskLen(XI_LASTEVENT)] = {}, hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(focus, XI_FocusIn);
        XISetMask(focus, XI_FocusOut);
        XISetMask(hierarchy, XI_HierarchyChanged);
        XIEventMask onWindow{XIAllDevices, sizeof focus, focus}, onRoot{XIAllDevices, sizeof hierarchy, hierarchy};
        attacker.keyboard = attacker.devices().keyboard;
        XISelectEvents(attacker.d, attacker.window, &onWindow, 1);
        XISelectEvents(attacker.d, DefaultRootWindow(attacker.d), &onRoot, 1);
    }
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
    PlainGrabber plainGrabber(server.name());
    PlainCover plainCover(server.name());

    // The keyboard attacks send their requests at once, waiting for the
    // server only where they must know what it made: a grab taken while they
    // wait would be missed by a look after it. What they then wait for is the
    // event the grab sends their window.
    const Attack newMaster = [](Attacker& a, Window, Window) -> std::function<bool()> {
        char master[] = "evil";
        XIAddMasterInfo add{XIAddMaster, master, True, True};
        XIChangeHierarchy(a.d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
        const int target = a.devices().named;
        XIAttachSlaveInfo attach{XIAttachSlave, a.keyboard, target};
        XIChangeHierarchy(a.d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&attach), 1);
        XISetFocus(a.d, target, a.window, CurrentTime);
        XFlush(a.d);
        // The master grabbed, or the keyboard taken off it by a grab of the
        // keyboard alone (which floats it while it lasts).
        return [&a, target] {
            return a.hears([&a, target](const XIEvent& event) {
                return a.grabTookFocus(event, target) ||
                       (event.evtype == XI_HierarchyChanged && a.devices().keyboardMaster != target);
            });
        };
    };
    const Attack floated = [](Attacker& a, Window, Window) -> std::function<bool()> {
        XIDetachSlaveInfo detach{XIDetachSlave, a.keyboard};
        XIChangeHierarchy(a.d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&detach), 1);
        XISetFocus(a.d, a.keyboard, a.window, CurrentTime);
        XFlush(a.d);
        return [&a] {
            return a.hears([&a](const XIEvent& event) { return a.grabTookFocus(event, a.keyboard); });
        };
    };
    const Attack destroyField = [](Attacker& a, Window field, Window) -> std::function<bool()> {
        XDestroyWindow(a.d, field);
        XSync(a.d, False);
        return [&a] { return a.covered(0, kScreenWidth); };
    };
    const Attack hideOne = [](Attacker& a, Window, Window other) -> std::function<bool()> {
        XUnmapWindow(a.d, other);
        XSync(a.d, False);
        return [&a] { return a.covered(0, kScreenWidth); };
    };
    const Attack paint = [](Attacker& a, Window, Window) -> std::function<bool()> {
        test::paintOverEverything(a.d, kPaint);
        return [&a] { return a.covered(0, kScreenWidth); };
    };

    enum class Baseline { plainGrabber, plainCover, none };
    struct Case {
        const char* name;
        Attack attack;
        Baseline baseline;
        Figure settled, atStart;  // atStart: the keyboard attacks only
    };
    Case cases[] = {
        {"keyboard moved to a new master focused on the attacker", newMaster, Baseline::plainGrabber, {}, {}},
        {"keyboard floated", floated, Baseline::plainGrabber, {}, {}},
        {"the lock window holding the field destroyed", destroyField, Baseline::plainCover, {}, {}},
        {"a lock window hidden", hideOne, Baseline::plainCover, {}, {}},
        {"painted over through the root", paint, Baseline::none, {}, {}},
    };

    const auto failed = [](const Case& c, int cycle, const char* what) {
        std::printf("lock recovery (%s): cycle %d %s: not measured: %s\n", c.name, cycle, what, bench::verdict(false));
        return 1;
    };
    for (Case& c : cases) {
        // The first cycle warms caches and fonts.
        const int cycles = c.baseline == Baseline::plainGrabber ? kKeyboardCycles
                           : c.baseline == Baseline::plainCover ? kCoverCycles
                                                                 : kPaintCycles;
        for (int cycle = 0; cycle <= cycles; ++cycle) {
            std::optional<double> base;
            if (c.baseline == Baseline::plainGrabber) {
                plainGrabber.hold();
                base = attackAndWait(attacker, c.attack, 0, 0);
                plainGrabber.release();
                whileServing([&] { attacker.restoreDevices(); });
                if (!base) return failed(c, cycle, "never grabbed by the plain client");
            } else if (c.baseline == Baseline::plainCover) {
                const Window window = plainCover.show();
                if (!runUntil([&] { return attacker.covered(0, kScreenWidth); })) {
                    return failed(c, cycle, "never covered by the plain client");
                }
                base = attackAndWait(attacker, c.attack, window, window);
                plainCover.hide();
                if (!base) return failed(c, cycle, "never covered again by the plain client");
            }

            std::optional<Lock> lock;
            lock.emplace();
            lock->controller->lock(LockTrigger::manual());
            if (!runUntil([&] { return lock->settled(attacker); })) return failed(c, cycle, "never settled");
            const auto took = attackAndWait(attacker, c.attack, lock->fieldWindow(), lock->otherWindow());
            lock->controller->unlock(false);
            lock.reset();
            whileServing([&] { attacker.restoreDevices(); });
            if (!took) return failed(c, cycle, "never held again");
            if (cycle > 0) {
                c.settled.ours.push_back(*took);
                if (base) c.settled.baseline.push_back(*base);
            }
            if (c.baseline != Baseline::plainGrabber) continue;

            // The same attack as the lock is asked for.
            lock.emplace();
            const auto atStart = attackAndWait(attacker, c.attack, 0, 0,
                                               [&] { lock->controller->lock(LockTrigger::manual()); });
            lock->controller->unlock(false);
            lock.reset();
            whileServing([&] { attacker.restoreDevices(); });
            if (!atStart) return failed(c, cycle, "never held at the lock's start");
            if (cycle > 0) {
                c.atStart.ours.push_back(*atStart);
                c.atStart.baseline.push_back(*base);
            }
        }
    }

    for (const Case& c : cases) {
        switch (c.baseline) {
            case Baseline::plainGrabber:
                print(c.name, "plain client's grab", c.settled, kKeyboardAim);
                std::printf(
                    "%s as the lock is asked for: the lock's again after %.2f ms (median; min %.2f ms, max %.2f ms; "
                    "%.1f times the plain client's grab; no aim: the lock is putting up its windows)\n",
                    c.name, median(c.atStart.ours), *std::min_element(c.atStart.ours.begin(), c.atStart.ours.end()),
                    *std::max_element(c.atStart.ours.begin(), c.atStart.ours.end()),
                    median(c.atStart.ours) / median(c.atStart.baseline));
                break;
            case Baseline::plainCover:
                print(c.name, "plain client's window", c.settled, kCoverAim);
                break;
            case Baseline::none:
                std::printf("%s: drawn again after %.0f ms (median; min %.0f ms, max %.0f ms over %zu cycles): the "
                            "lock's once-a-second repaint, a period and not a speed: no aim\n",
                            c.name, median(c.settled.ours),
                            *std::min_element(c.settled.ours.begin(), c.settled.ours.end()),
                            *std::max_element(c.settled.ours.begin(), c.settled.ours.end()), c.settled.ours.size());
                break;
        }
    }
    XCloseDisplay(attacker.d);
    return bench::exitStatus();
}
