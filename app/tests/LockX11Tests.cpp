// The lock screen on a real X server: a virtual one with two monitors, started
// by the test. Another X client plays the intruder: it types and clicks
// through XTEST, sends events, and tries to grab the keyboard.

#include <gtest/gtest.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include "Lock/LockerController.h"
#include "ChildProcesses.h"
#include "X11Monitors.h"
#include "linux/X11InputGuard.h"

namespace tarnwick {
namespace {

class TwoMonitorDisplay : public test::ChildProcess {
public:
    bool start() {
        // -noreset: the server must keep the monitors we define when a client leaves.
        const auto number = startAndReadLine(
            {"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-noreset", "-screen", "0", "3000x1000x24"});
        if (number.empty()) return false;
        name = ":" + number;
        return true;
    }
    std::string name;
};

// Notices, in Qt's own event stream, a property change the intruder makes after
// its input: once it arrives, everything sent before it has been handled.
class Marker : public QAbstractNativeEventFilter {
public:
    Atom atom = 0;
    bool seen = false;
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (type == "xcb_generic_event_t" && (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
            static_cast<const xcb_property_notify_event_t*>(message)->atom == atom) {
            seen = true;
        }
        return false;
    }
};

struct World {
    TwoMonitorDisplay server;
    Display* intruder = nullptr;
    QApplication* app = nullptr;
    Marker marker;

    World() {
        if (!server.start()) return;
        intruder = XOpenDisplay(server.name.c_str());
        if (!intruder) return;
        setMonitor("L", 0, 1500, 1000, true);
        setMonitor("R", 1500, 1500, 1000, false);
        setenv("DISPLAY", server.name.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
        static int argc = 1;
        static char name[] = "lock_x11_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        marker.atom = XInternAtom(intruder, "TARNWICK_TEST_MARKER", False);
        app->installNativeEventFilter(&marker);
    }

    void setMonitor(const char* name, int x, int width, int height, bool ownsOutput) {
        test::setMonitor(intruder, name, x, width, height, ownsOutput);
    }
    void deleteMonitor(const char* name) { test::deleteMonitor(intruder, name); }

    // Waits until Qt has handled everything the intruder sent so far.
    bool settle(QWidget* anyQtWindow) {
        marker.seen = false;
        XChangeProperty(intruder, anyQtWindow->winId(), marker.atom, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>("x"), 1);
        XFlush(intruder);
        return QTest::qWaitFor([&] { return marker.seen; }, 5000);
    }

    void typeA() {
        const KeyCode a = XKeysymToKeycode(intruder, XK_a);
        XTestFakeKeyEvent(intruder, a, True, CurrentTime);
        XTestFakeKeyEvent(intruder, a, False, CurrentTime);
        XSync(intruder, False);
    }

    int grabKeyboard() {
        const int result =
            XGrabKeyboard(intruder, DefaultRootWindow(intruder), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (result == GrabSuccess) XUngrabKeyboard(intruder, CurrentTime);
        XSync(intruder, False);
        return result;
    }
    int grabPointer() {
        const int result = XGrabPointer(intruder, DefaultRootWindow(intruder), False, ButtonPressMask, GrabModeAsync,
                                        GrabModeAsync, None, None, CurrentTime);
        if (result == GrabSuccess) XUngrabPointer(intruder, CurrentTime);
        XSync(intruder, False);
        return result;
    }
};

World& world() {
    static World* w = new World;
    return *w;
}

class LockX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        World& w = world();
        ASSERT_NE(w.app, nullptr) << "no virtual X server";
        ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 5000));
        LockerServices services;
        services.options = [this] { return options; };
        services.verifyCredential = [](const std::string& c) {
            return c == "right" ? CredentialMatch::password : CredentialMatch::none;
        };
        services.guard = &guard;
        services.log = [this](const std::string& line) { logLines.push_back(line); };
        controller = std::make_unique<LockerController>(services, [this](bool) { ++unlocks; });
    }
    void TearDown() override {
        if (controller && controller->isLocked()) controller->unlock(false);
        controller.reset();
    }

    LockScreenPanel* panelNamed(const QString& name) const {
        for (const auto& panel : controller->panels()) {
            if (panel->displayName() == name) return panel.get();
        }
        return nullptr;
    }

    LockScreenOptions options;
    X11InputGuard guard;
    std::vector<std::string> logLines;
    int unlocks = 0;
    std::unique_ptr<LockerController> controller;
};

TEST_F(LockX11Test, LockingCoversBothMonitorsAndNoOtherClientCanGrab) {
    World& w = world();
    ASSERT_EQ(w.grabKeyboard(), GrabSuccess) << "control: free before the lock";
    controller->lock(LockTrigger::manual());
    ASSERT_EQ(controller->panels().size(), 2u);
    for (const auto& panel : controller->panels()) {
        QScreen* screen = nullptr;
        for (QScreen* s : QGuiApplication::screens()) {
            if (s->name() == panel->displayName()) screen = s;
        }
        ASSERT_NE(screen, nullptr);
        EXPECT_TRUE(panel->window()->isVisible());
        EXPECT_EQ(panel->window()->geometry(), screen->geometry());
    }
    EXPECT_TRUE(guard.isHeld());
    EXPECT_EQ(w.grabKeyboard(), AlreadyGrabbed);
    EXPECT_EQ(w.grabPointer(), AlreadyGrabbed);

    controller->unlock(false);
    EXPECT_EQ(w.grabKeyboard(), GrabSuccess) << "released with the unlock";
    EXPECT_EQ(w.grabPointer(), GrabSuccess);
}

TEST_F(LockX11Test, ThePasswordFieldSitsOnTheChosenDisplayAndMovesWithAClick) {
    World& w = world();
    options.unlockDisplayName = "R";
    controller->lock(LockTrigger::manual());
    LockScreenPanel* right = panelNamed("R");
    LockScreenPanel* left = panelNamed("L");
    ASSERT_TRUE(right && left);
    EXPECT_EQ(controller->activePanel(), right);
    right->passwordField()->setText("abc");

    // A click synthesised by another client moves nothing.
    XTestFakeMotionEvent(w.intruder, 0, 700, 500, CurrentTime);
    XTestFakeButtonEvent(w.intruder, 1, True, CurrentTime);
    XTestFakeButtonEvent(w.intruder, 1, False, CurrentTime);
    XSync(w.intruder, False);
    ASSERT_TRUE(w.settle(right->window()));
    EXPECT_EQ(controller->activePanel(), right);

    QTest::mouseClick(left->window()->windowHandle(), Qt::LeftButton, {}, QPoint(700, 500));
    EXPECT_EQ(controller->activePanel(), left);
    EXPECT_EQ(left->passwordField()->text(), "abc");
    EXPECT_TRUE(right->passwordField()->text().isEmpty());
    EXPECT_FALSE(right->stack()->isVisible());
}

TEST_F(LockX11Test, SyntheticKeysReachNeitherAnotherWindowNorThePasswordField) {
    World& w = world();
    // Control: unlocked, the intruder's keys do reach a focused Qt field.
    QLineEdit probe;
    probe.setWindowFlag(Qt::X11BypassWindowManagerHint);
    probe.setGeometry(100, 100, 200, 30);
    probe.show();
    probe.activateWindow();
    probe.setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&probe, 5000));
    w.typeA();
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.text() == "a"; }, 5000));
    probe.hide();

    // Another client's window, focused, listening for keys.
    const Window other = XCreateSimpleWindow(w.intruder, DefaultRootWindow(w.intruder), 0, 0, 50, 50, 0, 0, 0);
    XSelectInput(w.intruder, other, KeyPressMask);
    XMapRaised(w.intruder, other);
    XSync(w.intruder, False);
    XSetInputFocus(w.intruder, other, RevertToParent, CurrentTime);
    XSync(w.intruder, False);

    controller->lock(LockTrigger::manual());
    LockScreenPanel* active = controller->activePanel();
    ASSERT_NE(active, nullptr);
    w.typeA();
    XSetInputFocus(w.intruder, other, RevertToParent, CurrentTime);  // focus stolen back: still nothing
    w.typeA();
    // And a key press sent straight to the lock window.
    XEvent sent{};
    sent.xkey.type = KeyPress;
    sent.xkey.display = w.intruder;
    sent.xkey.window = active->window()->winId();
    sent.xkey.root = DefaultRootWindow(w.intruder);
    sent.xkey.keycode = XKeysymToKeycode(w.intruder, XK_a);
    sent.xkey.same_screen = True;
    XSendEvent(w.intruder, active->window()->winId(), True, KeyPressMask, &sent);
    XSync(w.intruder, False);
    ASSERT_TRUE(w.settle(active->window()));

    EXPECT_TRUE(active->passwordField()->text().isEmpty());
    EXPECT_TRUE(controller->isLocked());
    XEvent event;
    EXPECT_FALSE(XCheckWindowEvent(w.intruder, other, KeyPressMask, &event)) << "the other window got a key";

    controller->unlock(false);
    XSetInputFocus(w.intruder, other, RevertToParent, CurrentTime);
    w.typeA();
    EXPECT_TRUE(XCheckWindowEvent(w.intruder, other, KeyPressMask, &event)) << "control: unlocked, it gets keys";
    XDestroyWindow(w.intruder, other);
    XSync(w.intruder, False);
}

TEST_F(LockX11Test, MonitorsComingAndGoingAreCoveredOrReleasedWithoutUnlocking) {
    World& w = world();
    options.unlockDisplayName = "R";
    controller->lock(LockTrigger::manual());
    ASSERT_EQ(controller->activePanel(), panelNamed("R"));
    panelNamed("R")->passwordField()->setText("typed");

    w.deleteMonitor("R");
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->panels().size() == 1; }, 5000));
    LockScreenPanel* left = panelNamed("L");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(controller->activePanel(), left);
    EXPECT_EQ(left->passwordField()->text(), "typed") << "what was typed follows the input";
    QTest::qWait(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isHeld(); }, 2000));
    EXPECT_EQ(w.grabKeyboard(), AlreadyGrabbed) << "the grab survives its window's display going away";

    w.setMonitor("R", 1500, 1500, 1000, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->panels().size() == 2; }, 5000));
    LockScreenPanel* right = panelNamed("R");
    ASSERT_NE(right, nullptr);
    EXPECT_TRUE(right->window()->isVisible());
    EXPECT_FALSE(right->isActive()) << "a new display does not take the input";
    EXPECT_EQ(controller->activePanel(), left);
    EXPECT_TRUE(controller->isLocked());
    EXPECT_EQ(unlocks, 0);
    EXPECT_EQ(w.grabKeyboard(), AlreadyGrabbed);
}

TEST_F(LockX11Test, AKeyboardHeldElsewhereIsTakenOnceFreedAndTheScreensStayCovered) {
    World& w = world();
    ASSERT_EQ(XGrabKeyboard(w.intruder, DefaultRootWindow(w.intruder), False, GrabModeAsync, GrabModeAsync,
                            CurrentTime),
              GrabSuccess);
    XSync(w.intruder, False);
    controller->lock(LockTrigger::manual());
    EXPECT_EQ(controller->session().lastStatus().text, "Couldn't start input protection — the screen is still locked.");
    EXPECT_FALSE(guard.isHeld());
    for (const auto& panel : controller->panels()) EXPECT_TRUE(panel->window()->isVisible());

    XUngrabKeyboard(w.intruder, CurrentTime);
    XSync(w.intruder, False);
    ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isHeld() && controller->session().lastStatus().text.empty(); },
                                3000))
        << "taken, and the warning withdrawn, on the guard's next round";
    EXPECT_EQ(w.grabKeyboard(), AlreadyGrabbed);
}

TEST(LockX11Session, WaylandSessionsAreRefused) {
    const auto env = [](std::map<std::string, std::string> values) {
        return [values](const char* name) {
            const auto it = values.find(name);
            return it == values.end() ? std::string() : it->second;
        };
    };
    EXPECT_TRUE(X11InputGuard::isUnprotectedSession(env({{"WAYLAND_DISPLAY", "wayland-0"}})));
    EXPECT_TRUE(X11InputGuard::isUnprotectedSession(env({{"XDG_SESSION_TYPE", "wayland"}})));
    EXPECT_FALSE(X11InputGuard::isUnprotectedSession(env({{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}})));
    X11InputGuard guard(env({{"WAYLAND_DISPLAY", "wayland-0"}}));
    EXPECT_EQ(guard.start(1), InputGuard::StartResult::unprotectedSession);
    EXPECT_FALSE(guard.isHeld());
}

}  // namespace
}  // namespace tarnwick
