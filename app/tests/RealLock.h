#pragma once
// The real Tarnwick, for tests that lock it as a user does: on a nested X
// server (Xnest) inside a virtual one, so that the keys typed through XTEST
// on the outer server are not marked synthetic; a desktop window on the
// nested server that holds the focus and counts the keys that reach it; a
// password ("secret") and a plain lock background; run under a stand-in for
// the user manager that follows the login item's unit. The lock marker is
// set, so the program locks as soon as it starts unless a test removes it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QString>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Auth/PasswordStore.h"
#include "ChildProcesses.h"
#include "StandInServiceManager.h"
#include "Storage/LockState.h"
#include "Storage/SupportFolder.h"
#include "TempDataHome.h"
#include "linux/SystemdUserUnitLoginItem.h"

// After Qt's headers: Xlib defines macros (Bool, Status) that Qt's own names clash with.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tarnwick::test {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

constexpr unsigned long kDesktop = 0xff00ff;  // what the lock hides: magenta
constexpr int kWidth = 800, kHeight = 600;

class Server : public test::ChildProcess {
public:
    bool start(std::vector<std::string> argv) {
        const auto number = startAndReadLine(std::move(argv));
        if (number.empty()) return false;
        name = ":" + number;
        return true;
    }
    std::string name;
};


class RealLock : public test::TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        ASSERT_TRUE(
            outer.start({"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24"}));
        ASSERT_TRUE(nested.start({"Xnest", "-displayfd", "{fd}", "-display", outer.name, "-nolisten", "tcp", "-noreset",
                                  "-geometry", std::to_string(kWidth) + "x" + std::to_string(kHeight)}));
        keyboard = XOpenDisplay(outer.name.c_str());
        attacker = XOpenDisplay(nested.name.c_str());
        ASSERT_TRUE(keyboard && attacker);
        ASSERT_TRUE(focusNestedServer());
        // The desktop, holding the keyboard focus: what the lock must hide and keep keys from.
        XSetWindowAttributes attributes{};
        attributes.background_pixel = kDesktop;
        desktop = XCreateWindow(attacker, DefaultRootWindow(attacker), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWBackPixel, &attributes);
        XSelectInput(attacker, desktop, KeyPressMask | KeyReleaseMask);
        XMapWindow(attacker, desktop);
        XSync(attacker, False);
        XSetInputFocus(attacker, desktop, RevertToParent, CurrentTime);
        XSync(attacker, False);

        // A password, a plain lock background (a blur would show the desktop's
        // colour), and the lock marker: Tarnwick locks as soon as it starts.
        SupportFolder::ensureExists();
        PasswordStore(PasswordStore().fileURL(), 1).save("secret");
        put(root() / "config" / "app.tarnwick.Tarnwick" / "defaults.json", R"({"backgroundEffectKind":"color"})");
        LockState::mark();
    }
    void TearDown() override {
        supervisor.reset();
        if (attacker) XCloseDisplay(attacker);
        if (keyboard) XCloseDisplay(keyboard);
        nested.stop();
        outer.stop();
        TempDataHome::TearDown();
    }

    bool focusNestedServer() {
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            Window rootWindow = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (XQueryTree(keyboard, DefaultRootWindow(keyboard), &rootWindow, &parent, &children, &count)) {
                for (unsigned i = 0; i < count; ++i) {
                    XWindowAttributes a{};
                    if (XGetWindowAttributes(keyboard, children[i], &a) && a.map_state == IsViewable) {
                        XSetInputFocus(keyboard, children[i], RevertToParent, CurrentTime);
                        XSync(keyboard, False);
                        XFree(children);
                        return true;
                    }
                }
                if (children) XFree(children);
            }
        }
        return false;
    }

    // On the nested server, unless told another display.
    void runUnderTheUnit(const std::string& display = {}) {
        const auto rules = UnitRules::read(SystemdUserUnitLoginItem::unitText("/opt/tarnwick/Tarnwick"));
        ASSERT_TRUE(rules.restartOnFailure);
        ASSERT_TRUE(rules.watchdog.has_value());
        ASSERT_TRUE(rules.notifyType) << "the watchdog runs from the program's ready";
        supervisor = std::make_unique<Supervisor>(rules, Supervisor::Options{.argv = {TARNWICK_APP_PATH},
                                                                             .env = appEnvironment(display),
                                                                             .socketPath = root() / "notify.sock"});
    }

    std::vector<std::string> appEnvironment(const std::string& display) {
        std::vector<std::string> env = {
            "HOME=" + (root() / "home").string(),
            "XDG_DATA_HOME=" + dataHome().string(),
            "XDG_CONFIG_HOME=" + (root() / "config").string(),
            "DISPLAY=" + (display.empty() ? nested.name : display),
            "PATH=/usr/bin:/bin",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent",
        };
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        }
        return env;
    }

    int logged(const std::string& line) {
        std::ifstream in(SupportFolder::path() / "tarnwick.log");
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l.find(line) != std::string::npos;
        return n;
    }

    // The lock holds the keyboard: another client (of the nested server, unless told) cannot grab it.
    bool keyboardHeld(Display* display = nullptr) {
        Display* d = display ? display : attacker;
        const int result = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (result == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
        XSync(d, False);
        return result == AlreadyGrabbed;
    }

    // Locked: the n-th lock since the start has taken the keyboard. (Asked
    // only after the lock said so: a grab of ours while it starts would make it fail.)
    bool waitForLock(int n, Display* display = nullptr, std::chrono::seconds limit = 60s) {
        const auto deadline = Clock::now() + limit;
        while (logged("event tap installed") < n) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        while (!keyboardHeld(display)) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // One frame of the sampler: does any of these rows show the desktop?
    bool desktopShows() {
        for (int y : {0, 100, 300, 450, kHeight - 1}) {
            XImage* row = XGetImage(attacker, DefaultRootWindow(attacker), 0, y, kWidth, 1, AllPlanes, ZPixmap);
            if (!row) return true;
            bool shows = false;
            for (int x = 0; x < kWidth && !shows; x += 4) shows = (XGetPixel(row, x, 0) & 0xffffff) == kDesktop;
            XDestroyImage(row);
            if (shows) return true;
        }
        return false;
    }

    // The lock's hot key, pressed and released (on the outer server) until
    // the n-th lock since the start is logged: a program still starting has
    // not taken it yet.
    bool lockByHotKey(int n) {
        const auto key = [&](const char* name, bool down) {
            XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, XStringToKeysym(name)), down, CurrentTime);
            XSync(keyboard, False);
        };
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            for (const char* name : {"Control_L", "Alt_L", "Super_L", "l"}) key(name, true);
            for (const char* name : {"l", "Super_L", "Alt_L", "Control_L"}) key(name, false);
            const auto pressed = Clock::now();
            while (Clock::now() < pressed + 1s) {
                if (logged("event tap installed") >= n) return true;
                std::this_thread::sleep_for(20ms);
            }
        }
        return false;
    }

    void typeAKey() {
        const KeyCode code = XKeysymToKeycode(keyboard, XK_x);
        XTestFakeKeyEvent(keyboard, code, True, CurrentTime);
        XTestFakeKeyEvent(keyboard, code, False, CurrentTime);
        XSync(keyboard, False);
    }

    int keysReachingTheDesktop() {
        XSync(attacker, False);
        int keys = 0;
        while (XPending(attacker)) {
            XEvent event;
            XNextEvent(attacker, &event);
            keys += event.type == KeyPress || event.type == KeyRelease;
        }
        return keys;
    }

    // Samples every 20 ms, typing a key each time, until `done` or the limit;
    // returns the frames that showed the desktop.
    int sampleUntil(const std::function<bool()>& done, int& frames, std::chrono::seconds limit = 60s) {
        int shown = 0;
        const auto deadline = Clock::now() + limit;
        auto next = Clock::now();
        while (!done() && Clock::now() < deadline) {
            std::this_thread::sleep_until(next);
            next += 20ms;
            ++frames;
            shown += desktopShows();
            typeAKey();
        }
        return shown;
    }

    void key(const char* name, bool down) {
        XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, XStringToKeysym(name)), down, CurrentTime);
        XSync(keyboard, False);
    }

    // The password, typed again now and then until it unlocks (keys that come
    // before the field takes the focus are lost); how long the attempt that
    // unlocked took from its Return.
    std::optional<Clock::duration> unlockWithThePassword() {
        const int before = logged("unlock end");
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            for (int i = 0; i < 8; ++i) key("BackSpace", true), key("BackSpace", false);
            for (const char* name : {"s", "e", "c", "r", "e", "t"}) key(name, true), key(name, false);
            key("Return", true);
            key("Return", false);
            const auto entered = Clock::now();
            while (Clock::now() < entered + 2s) {
                if (logged("unlock end") > before) return Clock::now() - entered;
                std::this_thread::sleep_for(5ms);
            }
        }
        return std::nullopt;
    }

    // What the nested screen shows at a point (beside the panel by default).
    QColor shownAt(int x = 8, int y = 8) {
        XImage* pixel = XGetImage(attacker, DefaultRootWindow(attacker), x, y, 1, 1, AllPlanes, ZPixmap);
        const unsigned long value = pixel ? XGetPixel(pixel, 0, 0) & 0xffffff : 0;
        if (pixel) XDestroyImage(pixel);
        return QColor(QRgb(value));
    }

    void screenshot(const std::string& name) {
        XImage* all = XGetImage(attacker, DefaultRootWindow(attacker), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
        if (!all) return;
        QImage shot(kWidth, kHeight, QImage::Format_RGB32);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) shot.setPixel(x, y, QRgb(XGetPixel(all, x, y) | 0xff000000));
        XDestroyImage(all);
        const std::filesystem::path shots = TARNWICK_SCREENSHOT_DIR;
        std::filesystem::create_directories(shots);
        shot.save(QString::fromStdString((shots / (name + ".png")).string()), "PNG");
    }

    Server outer, nested;
    Display* keyboard = nullptr;
    Display* attacker = nullptr;
    Window desktop = 0;
    std::unique_ptr<Supervisor> supervisor;
};

}  // namespace tarnwick::test
