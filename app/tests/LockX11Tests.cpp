// The lock screen on a real X server: a virtual one with two monitors, started
// by the test. Another X client plays the intruder: it types and clicks
// through XTEST, sends events, and tries to grab the keyboard. (Attacks that
// need input the server does not mark as synthetic are in LockInputAttackTests.)

#include <gtest/gtest.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include "HotKeys/LockShortcut.h"
#include "KeyCodeTable.h"
#include "Lock/LockerController.h"
#include "ChildProcesses.h"
#include "FieldCaret.h"
#include "ManualLockTimers.h"
#include "X11Monitors.h"
#include "linux/X11GlobalHotKeys.h"
#include "linux/X11InputGuard.h"
#include "linux/X11KeyTranslation.h"
#include "linux/X11ScreenCapture.h"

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
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(intruder, XKeysymToKeycode(intruder, sym), down, CurrentTime);
        XSync(intruder, False);
    }

    // Takes every physical keyboard with an XInput2 device grab, as a program
    // guarding the keyboard against the lock itself would; false to let go.
    void holdKeyboardDevices(bool hold, Window window) {
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(intruder, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            if (devices[i].use != XISlaveKeyboard && devices[i].use != XIFloatingSlave) continue;
            if (std::string(devices[i].name).find("XTEST") != std::string::npos) continue;
            if (hold) {
                unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
                XISetMask(bits, XI_KeyPress);
                XIEventMask mask{devices[i].deviceid, sizeof bits, bits};
                XIGrabDevice(intruder, devices[i].deviceid, window, CurrentTime, None, GrabModeAsync, GrabModeAsync,
                             False, &mask);
            } else {
                XIUngrabDevice(intruder, devices[i].deviceid, CurrentTime);
            }
        }
        XIFreeDeviceInfo(devices);
        XSync(intruder, False);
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
        controller = makeController(nullptr);
    }
    // Qt's timers unless the test moves the lock's time itself.
    std::unique_ptr<LockerController> makeController(LockTimers* timers) {
        LockerServices services;
        services.options = [this] { return options; };
        services.verifyCredential = [](const crypto::SecretBytes& c) {
            return std::string_view(reinterpret_cast<const char*>(c.data()), c.size()) == "right"
                       ? CredentialMatch::password
                       : CredentialMatch::none;
        };
        services.guard = &guard;
        services.log = [this](const std::string& line) { logLines.push_back(line); };
        services.timers = timers;
        return std::make_unique<LockerController>(services, [this](bool) { ++unlocks; });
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
    testing::ManualLockTimers manualTimers;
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
    std::vector<Window> lockWindows;
    for (const auto& panel : controller->panels()) lockWindows.push_back(panel->window()->winId());

    controller->unlock(false);
    EXPECT_EQ(w.grabKeyboard(), GrabSuccess) << "released with the unlock";
    EXPECT_EQ(w.grabPointer(), GrabSuccess);
    // Nothing of the lock stays on the display, holding its drawing memory while unlocked.
    EXPECT_TRUE(controller->panels().empty());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            Window root = None, parent = None, *children = nullptr;
            unsigned count = 0;
            XQueryTree(w.intruder, DefaultRootWindow(w.intruder), &root, &parent, &children, &count);
            const bool anyLeft = std::any_of(children, children + count, [&](Window c) {
                return std::find(lockWindows.begin(), lockWindows.end(), c) != lockWindows.end();
            });
            if (children) XFree(children);
            return !anyLeft;
        },
        2000));
}

// After an unlock the next keys go where they went before the lock: the
// focus goes back to the window that had it, if that window is still there.
TEST_F(LockX11Test, TheUnlockGivesTheFocusBackToTheWindowThatHadIt) {
    World& w = world();
    const auto focus = [&] {
        Window window = None;
        int revert = 0;
        XGetInputFocus(w.intruder, &window, &revert);
        return window;
    };
    for (const bool destroyedMeanwhile : {false, true}) {
        SCOPED_TRACE(destroyedMeanwhile);
        const Window before =
            XCreateSimpleWindow(w.intruder, DefaultRootWindow(w.intruder), 10, 10, 200, 100, 0, 0, 0);
        XMapWindow(w.intruder, before);
        XSync(w.intruder, False);
        XSetInputFocus(w.intruder, before, RevertToParent, CurrentTime);
        XSync(w.intruder, False);
        ASSERT_EQ(focus(), before);

        controller->lock(LockTrigger::manual());
        ASSERT_TRUE(QTest::qWaitFor([&] { return focus() == controller->activePanel()->window()->winId(); }, 2000))
            << "the lock takes the focus";
        if (destroyedMeanwhile) XDestroyWindow(w.intruder, before);
        XSync(w.intruder, False);
        controller->unlock(false);
        if (destroyedMeanwhile) {
            EXPECT_FALSE(controller->isLocked());
            EXPECT_NE(focus(), before);
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return focus() == before; }, 2000)) << "focus on " << focus();
            // And it stays there once Qt has seen the lock windows go.
            QTest::qWait(100);
            EXPECT_EQ(focus(), before);
            XDestroyWindow(w.intruder, before);
            XSync(w.intruder, False);
        }
    }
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

// On the screen as another program reads it, the field's caret stands
// beside its hint, never in its letters: at the lock, and again each time
// the input moved, with a monitor going and coming back or with a click.
TEST_F(LockX11Test, TheCaretStaysBesideTheHintWhereverTheInputGoes) {
    World& w = world();
    const test::SteadyCaret steady;
    // What the display shows of the field, read by another program.
    X11ScreenCapture onlooker(w.server.name);
    const auto fieldOnScreen = [&](LockScreenPanel& panel) {
        QLineEdit* field = panel.passwordField();
        return onlooker.capture(QRect(
            field->mapTo(panel.window(), QPoint(0, 0)) + panel.window()->nativeFrame().topLeft(), field->size()));
    };
    const auto expectCaretBesideTheHint = [&](const std::string& when) {
        SCOPED_TRACE(when);
        LockScreenPanel* panel = controller->activePanel();
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel->passwordField()->hasFocus(); }, 3000));
        QImage shown;
        test::FieldColumns columns;
        // Once the display shows the field with the focus, as it stays.
        const bool beside = QTest::qWaitFor(
            [&] {
                shown = fieldOnScreen(*panel);
                if (shown.isNull()) return false;
                const int fill = qGray(shown.pixel(14, shown.height() / 2));
                columns = test::fieldColumns(shown, shown.rect().adjusted(20, shown.height() / 3, -20, -shown.height() / 3),
                                             fill, true);
                return test::caretBesideHint(columns);
            },
            2000);
        EXPECT_TRUE(beside) << test::describe(columns);
        // And it does not wander into the hint later.
        QTest::qWait(100);
        shown = fieldOnScreen(*panel);
        ASSERT_FALSE(shown.isNull());
        const int fill = qGray(shown.pixel(14, shown.height() / 2));
        EXPECT_TRUE(test::caretBesideHint(test::fieldColumns(
            shown, shown.rect().adjusted(20, shown.height() / 3, -20, -shown.height() / 3), fill, true)));
    };

    options.unlockDisplayName = "R";
    controller->lock(LockTrigger::manual());
    expectCaretBesideTheHint("at the lock");
    for (int round = 0; round < 2; ++round) {
        w.deleteMonitor("R");
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->panels().size() == 1; }, 5000));
        expectCaretBesideTheHint("the monitor holding the input gone, round " + std::to_string(round));
        w.setMonitor("R", 1500, 1500, 1000, false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->panels().size() == 2; }, 5000));
        expectCaretBesideTheHint("the other monitor back, round " + std::to_string(round));
        QTest::mouseClick(panelNamed("R")->window()->windowHandle(), Qt::LeftButton, {}, QPoint(700, 500));
        ASSERT_EQ(controller->activePanel(), panelNamed("R"));
        expectCaretBesideTheHint("moved with a click, round " + std::to_string(round));
    }
}

TEST_F(LockX11Test, AKeyboardHeldElsewhereIsTakenFromItsDevicesAndTheCoreGrabFollowsOnceFreed) {
    World& w = world();
    ASSERT_EQ(XGrabKeyboard(w.intruder, DefaultRootWindow(w.intruder), False, GrabModeAsync, GrabModeAsync,
                            CurrentTime),
              GrabSuccess);
    XSync(w.intruder, False);
    controller->lock(LockTrigger::manual());
    EXPECT_TRUE(guard.isHeld()) << "the keyboard's own devices are ours";
    EXPECT_TRUE(controller->session().lastStatus().text.empty());
    EXPECT_TRUE(controller->activePanel()->passwordField()->isEnabled());
    EXPECT_TRUE(std::find(logLines.begin(), logLines.end(), "event tap installed") != logLines.end());

    XUngrabKeyboard(w.intruder, CurrentTime);
    XSync(w.intruder, False);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.grabKeyboard() == AlreadyGrabbed; }, 3000))
        << "the core grab is taken as soon as it is free";
    EXPECT_TRUE(guard.isHeld());
}

TEST_F(LockX11Test, WhileNoGrabHoldsTheFieldTakesNoInputAndSaysWhyUntilOneDoes) {
    World& w = world();
    const Window root = DefaultRootWindow(w.intruder);
    ASSERT_EQ(XGrabKeyboard(w.intruder, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    w.holdKeyboardDevices(true, root);
    controller->lock(LockTrigger::manual());
    EXPECT_EQ(controller->session().lastStatus().text, "Couldn't start input protection — the screen is still locked.");
    EXPECT_FALSE(guard.isHeld());
    EXPECT_FALSE(controller->activePanel()->passwordField()->isEnabled()) << "keys would reach the other program";
    for (const auto& panel : controller->panels()) EXPECT_TRUE(panel->window()->isVisible());

    w.holdKeyboardDevices(false, root);
    XUngrabKeyboard(w.intruder, CurrentTime);
    XSync(w.intruder, False);
    ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isHeld() && controller->session().lastStatus().text.empty(); },
                                3000))
        << "taken, and the warning withdrawn, on the guard's next round";
    EXPECT_TRUE(controller->activePanel()->passwordField()->isEnabled());
    EXPECT_EQ(w.grabKeyboard(), AlreadyGrabbed);
}

// The lock hot key arrives through a passive grab our own hot-key connection
// holds until the key is released; the lock must not mistake it for another
// program's, and (on this guard's first start) must keep the field off until
// the keys are up.
TEST_F(LockX11Test, TheFirstHotKeyLockTakesTheKeyboardWithoutAWarningAndWaitsForTheKeysToBeReleased) {
    using namespace std::chrono_literals;
    World& w = world();
    // The gate's poll and give-up run on the test's time: only the released
    // keys, never the 450 ms give-up, can turn the input on here.
    controller = makeController(&manualTimers);
    X11GlobalHotKeys hotKeys(w.server.name);
    const LockShortcut shortcut = LockShortcut::defaultShortcut();
    hotKeys.installHandler([&](std::uint32_t, std::uint32_t) { controller->lock(LockTrigger::byHotKey(shortcut)); });
    ASSERT_EQ(hotKeys
                  .registerHotKey(keycodes::code(keycodes::Key::l),
                                  keycodes::kHotKeyControl | keycodes::kHotKeyOption | keycodes::kHotKeyCommand, 1, 1)
                  .status,
              GlobalHotKeys::kSuccess);
    const KeySym chord[] = {XK_Control_L, XK_Alt_L, XK_Super_L, XK_l};
    for (KeySym k : chord) w.key(k, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->isLocked(); }, 5000));

    EXPECT_TRUE(controller->hotKeyGatePending()) << "the keys are still down";
    EXPECT_FALSE(controller->activePanel()->passwordField()->isEnabled());
    EXPECT_TRUE(guard.isHeld());
    EXPECT_TRUE(std::find(logLines.begin(), logLines.end(), "event tap installed") != logLines.end());
    for (const auto& line : logLines) EXPECT_EQ(line.find("event tap create failed"), std::string::npos) << line;
    EXPECT_TRUE(controller->session().lastStatus().text.empty());

    manualTimers.advance(400ms);
    EXPECT_TRUE(controller->hotKeyGatePending()) << "still down after 400 ms of polls";
    EXPECT_FALSE(controller->activePanel()->passwordField()->isEnabled());

    for (KeySym k : chord) w.key(k, false);
    // Seen as key-ups by the guard, or by the next poll of the keyboard.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (manualTimers.now() < 425ms) manualTimers.advance(25ms);
            return !controller->hotKeyGatePending();
        },
        5000));
    EXPECT_LT(manualTimers.now(), 450ms);
    EXPECT_TRUE(controller->activePanel()->passwordField()->isEnabled());
    EXPECT_TRUE(controller->session().lastStatus().text.empty());
    EXPECT_EQ(w.grabKeyboard(), AlreadyGrabbed);
}

// A Wayland session's environment says the grab cannot cover every program,
// yet X clients (XTEST, sent events) can still reach the lock windows.
TEST_F(LockX11Test, UnderAWaylandEnvironmentSyntheticAndSentKeysAreStillDropped) {
    World& w = world();
    for (const auto& variables : std::vector<std::map<std::string, std::string>>{
             {{"WAYLAND_DISPLAY", "wayland-0"}}, {{"XDG_SESSION_TYPE", "wayland"}}}) {
        X11InputGuard waylandGuard([variables](const char* name) {
            const auto it = variables.find(name);
            return it == variables.end() ? std::string() : it->second;
        });
        LockerServices services;
        services.options = [this] { return options; };
        services.verifyCredential = [](const crypto::SecretBytes& c) {
            return std::string_view(reinterpret_cast<const char*>(c.data()), c.size()) == "a" ? CredentialMatch::password : CredentialMatch::none;
        };
        services.guard = &waylandGuard;
        LockerController waylandController(services, [this](bool) { ++unlocks; });
        waylandController.lock(LockTrigger::manual());
        LockScreenPanel* active = waylandController.activePanel();
        ASSERT_NE(active, nullptr);
        EXPECT_EQ(waylandController.session().lastStatus().text,
                  "Couldn't start input protection — the screen is still locked.")
            << "the warning stays: the grab cannot cover other Wayland programs";
        EXPECT_TRUE(active->passwordField()->isEnabled());

        w.typeA();
        XEvent sent{};
        sent.xkey.type = KeyPress;
        sent.xkey.display = w.intruder;
        sent.xkey.window = active->window()->winId();
        sent.xkey.root = DefaultRootWindow(w.intruder);
        sent.xkey.keycode = XKeysymToKeycode(w.intruder, XK_a);
        sent.xkey.same_screen = True;
        XSendEvent(w.intruder, active->window()->winId(), True, KeyPressMask, &sent);
        sent.xkey.keycode = XKeysymToKeycode(w.intruder, XK_Return);
        XSendEvent(w.intruder, active->window()->winId(), True, KeyPressMask, &sent);
        XSync(w.intruder, False);
        ASSERT_TRUE(w.settle(active->window()));
        QTest::qWait(0);
        EXPECT_TRUE(active->passwordField()->text().isEmpty());
        EXPECT_TRUE(waylandController.isLocked());
        EXPECT_FALSE(waylandGuard.isHeld()) << "never counted as protection";
        waylandController.unlock(false);
    }
    EXPECT_EQ(unlocks, 2);
}

// Keys that reach the lock through a device grab are turned into Qt key events
// by the guard: what the password field needs must come out as Qt names them.
TEST_F(LockX11Test, KeysFromADeviceGrabBecomeTheKeyEventsQtWouldMake) {
    Display* d = world().intruder;
    const unsigned numLock = Mod2Mask;  // where the default keymap puts Num Lock
    struct Case {
        KeySym sym;
        unsigned state;
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
    } cases[] = {
        {XK_a, 0, Qt::Key_A, Qt::NoModifier, "a"},
        {XK_a, ShiftMask, Qt::Key_A, Qt::ShiftModifier, "A"},
        {XK_1, ShiftMask, Qt::Key_Exclam, Qt::ShiftModifier, "!"},
        {XK_Return, 0, Qt::Key_Return, Qt::NoModifier, "\r"},
        {XK_BackSpace, 0, Qt::Key_Backspace, Qt::NoModifier, QString(QChar(8))},
        {XK_Left, ShiftMask, Qt::Key_Left, Qt::ShiftModifier, ""},
        {XK_KP_1, numLock, Qt::Key_1, Qt::KeypadModifier, "1"},
        {XK_a, ControlMask, Qt::Key_A, Qt::ControlModifier, QString(QChar(1))},
        {XK_F5, 0, Qt::Key_F5, Qt::NoModifier, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(XKeysymToString(c.sym));
        const auto key = translateX11Key(d, XKeysymToKeycode(d, c.sym), c.state);
        EXPECT_EQ(key.key, c.key);
        EXPECT_EQ(key.modifiers, c.modifiers);
        EXPECT_EQ(key.text, c.text);
    }
}

TEST(LockX11Session, WaylandSessionsAreRecognised) {
    const auto env = [](std::map<std::string, std::string> values) {
        return [values](const char* name) {
            const auto it = values.find(name);
            return it == values.end() ? std::string() : it->second;
        };
    };
    EXPECT_TRUE(X11InputGuard::isUnprotectedSession(env({{"WAYLAND_DISPLAY", "wayland-0"}})));
    EXPECT_TRUE(X11InputGuard::isUnprotectedSession(env({{"XDG_SESSION_TYPE", "wayland"}})));
    EXPECT_FALSE(X11InputGuard::isUnprotectedSession(env({{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}})));
}

}  // namespace
}  // namespace tarnwick
