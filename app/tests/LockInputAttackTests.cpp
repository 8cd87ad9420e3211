// Attacks on the lock's hold of the keyboard by another client on the same
// display, with input the server does not mark as synthetic: the lock runs on
// a nested X server (Xnest) inside a virtual one, and the test types through
// XTEST on the outer server, which the nested one receives as genuine keys
// from its own keyboard. The attacker is a plain client of the nested server.
//
// Xnest rather than Xephyr: Xephyr's input layer crashes the server when a
// grabbed slave keyboard is released, which the lock does at every unlock
// after taking the keyboard from another client (Xvfb, on the same core as
// Xorg, does not).

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <chrono>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "Lock/LockerController.h"
#include "ChildProcesses.h"
#include "X11Devices.h"
#include "linux/X11InputGuard.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

class Server : public test::ChildProcess {
public:
    // argv after the program name; the display name it chose comes back.
    bool start(std::vector<std::string> argv) {
        const auto number = startAndReadLine(std::move(argv));
        if (number.empty()) return false;
        name = ":" + number;
        return true;
    }
    std::string name;
};

struct World {
    Server outer, nested;
    Display* keyboard = nullptr;  // the outer server: our hands on the nested server's keyboard
    Display* attacker = nullptr;  // a client of the nested server
    int xiOpcode = 0;
    QApplication* app = nullptr;

    World() {
        if (!outer.start({"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-noreset", "-screen", "0",
                          "1024x768x24"})) {
            return;
        }
        setenv("DISPLAY", outer.name.c_str(), 1);
        if (!nested.start({"Xnest", "-displayfd", "{fd}", "-nolisten", "tcp", "-noreset", "-geometry", "800x600"})) {
            return;
        }
        keyboard = XOpenDisplay(outer.name.c_str());
        attacker = XOpenDisplay(nested.name.c_str());
        if (!keyboard || !attacker || !focusNestedServer()) return;
        int event = 0, error = 0, major = 2, minor = 2;
        if (!XQueryExtension(attacker, "XInputExtension", &xiOpcode, &event, &error)) return;
        XIQueryVersion(attacker, &major, &minor);
        setenv("DISPLAY", nested.name.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
        static int argc = 1;
        static char name[] = "lock_input_attack_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }

    // The nested server's window takes the outer server's keyboard focus.
    bool focusNestedServer() {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        Window nestedWindow = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!nestedWindow && Clock::now() < deadline) {
            if (XQueryTree(keyboard, DefaultRootWindow(keyboard), &root, &parent, &children, &count)) {
                for (unsigned i = 0; i < count; ++i) {
                    XWindowAttributes a{};
                    if (XGetWindowAttributes(keyboard, children[i], &a) && a.map_state == IsViewable) {
                        nestedWindow = children[i];
                    }
                }
                if (children) XFree(children);
            }
        }
        if (!nestedWindow) return false;
        XSetInputFocus(keyboard, nestedWindow, RevertToParent, CurrentTime);
        XSync(keyboard, False);
        return true;
    }

    void type(const char* text) {
        for (const char* c = text; *c; ++c) {
            const KeyCode code = XKeysymToKeycode(keyboard, *c == '\n' ? XK_Return : static_cast<KeySym>(*c));
            XTestFakeKeyEvent(keyboard, code, True, CurrentTime);
            XTestFakeKeyEvent(keyboard, code, False, CurrentTime);
        }
        XSync(keyboard, False);
    }

    // Keys the attacker has been given since the last look, core or XInput2
    // ones; `releases`, when given, counts the releases among them.
    int keysReachingAttacker(int* releases = nullptr) {
        XSync(attacker, False);
        int keys = 0;
        while (XPending(attacker)) {
            XEvent event;
            XNextEvent(attacker, &event);
            const bool xi = event.type == GenericEvent && event.xcookie.extension == xiOpcode;
            const bool press = event.type == KeyPress || (xi && event.xcookie.evtype == XI_KeyPress);
            const bool release = event.type == KeyRelease || (xi && event.xcookie.evtype == XI_KeyRelease);
            keys += press || release;
            if (releases) *releases += release;
        }
        return keys;
    }

    Window attackerWindow() {
        const Window w = XCreateSimpleWindow(attacker, DefaultRootWindow(attacker), 0, 0, 50, 50, 0, 0, 0);
        XSelectInput(attacker, w, KeyPressMask | KeyReleaseMask);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XISetMask(bits, XI_KeyRelease);
        XIEventMask mask{XIAllDevices, sizeof bits, bits};
        XISelectEvents(attacker, w, &mask, 1);
        XMapRaised(attacker, w);
        XSync(attacker, False);
        return w;
    }

    test::XInputKeyboards devices() { return test::xinputKeyboards(attacker); }

    template <typename Change>
    void changeHierarchy(Change change) {
        XIChangeHierarchy(attacker, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&change), 1);
        XSync(attacker, False);
    }

    // Another client holds the device with a grab (ours, in these tests).
    bool grabbedByOthers(int device, Window window) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XIEventMask mask{device, sizeof bits, bits};
        const int result =
            XIGrabDevice(attacker, device, window, CurrentTime, None, GrabModeAsync, GrabModeAsync, False, &mask);
        if (result == GrabSuccess) XIUngrabDevice(attacker, device, CurrentTime);
        XSync(attacker, False);
        return result == AlreadyGrabbed;
    }
};

World& world() {
    static World* w = new World;
    return *w;
}

enum class KeyboardAttack { newMaster, newMasterGrabbedByTheAttacker, floatedKeyboard };

class LockInputAttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        World& w = world();
        ASSERT_NE(w.app, nullptr) << "no nested X server";
        LockerServices services;
        services.options = [this] { return options; };
        services.verifyCredential = [](const crypto::SecretBytes& c) {
            return std::string_view(reinterpret_cast<const char*>(c.data()), c.size()) == "secret" ? CredentialMatch::password : CredentialMatch::none;
        };
        services.guard = &guard;
        services.log = [this](const std::string& line) { logLines.push_back(line); };
        controller = std::make_unique<LockerController>(services, [this](bool) { ++unlocks; });
        w.keysReachingAttacker();
    }
    void TearDown() override {
        if (controller && controller->isLocked()) controller->unlock(false);
        controller.reset();
        // Whatever an attack did to the devices, the keyboard goes back to the core master.
        World& w = world();
        const auto d = w.devices();
        if (d.keyboard && d.keyboardMaster != d.master("Virtual core keyboard")) {
            XIAttachSlaveInfo attach{XIAttachSlave, d.keyboard, d.master("Virtual core keyboard")};
            w.changeHierarchy(attach);
        }
        if (const int evil = d.master("evil keyboard")) {
            XIRemoveMasterInfo remove{XIRemoveMaster, evil, XIAttachToMaster, 2, 3};
            w.changeHierarchy(remove);
        }
    }

    // Types text at the lock; true once the password field shows it.
    bool typeAtTheLock(const char* text) {
        world().type(text);
        QLineEdit* field = controller->activePanel()->passwordField();
        return QTest::qWaitFor([&] { return field->text() == QString::fromLatin1(text); }, 5000);
    }

    // What is typed reaches the lock and not the attacker; then the attack's
    // devices and window go, and the next case starts on a fresh lock.
    void typeAtTheLockAndEndTheAttack(World& w, KeyboardAttack attack, int target, Window window) {
        EXPECT_TRUE(typeAtTheLock("abc"));
        EXPECT_EQ(w.keysReachingAttacker(), 0);
        EXPECT_TRUE(guard.isHeld());

        controller->unlock(false);
        if (attack == KeyboardAttack::newMasterGrabbedByTheAttacker) XIUngrabDevice(w.attacker, target, CurrentTime);
        XDestroyWindow(w.attacker, window);
        XSync(w.attacker, False);
        TearDown();
        SetUp();
    }

    LockScreenOptions options;
    X11InputGuard guard;
    std::vector<std::string> logLines;
    int unlocks = 0;
    std::unique_ptr<LockerController> controller;
};

TEST_F(LockInputAttackTest, AKeyboardGrabbedBeforeTheLockIsTakenAndTheAttackerGetsNoKey) {
    World& w = world();
    const Window window = w.attackerWindow();
    ASSERT_EQ(XGrabKeyboard(w.attacker, window, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    XSync(w.attacker, False);
    w.type("q");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.keysReachingAttacker() > 0; }, 5000))
        << "control: genuine keys reach the grab";

    controller->lock(LockTrigger::manual());
    EXPECT_TRUE(guard.isHeld());
    EXPECT_TRUE(controller->session().lastStatus().text.empty()) << "no warning: the keyboard is ours";
    EXPECT_TRUE(typeAtTheLock("secret")) << "typed at the lock, the keys land in the field";
    w.type("\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return unlocks == 1; }, 5000)) << "Return included";
    EXPECT_EQ(w.keysReachingAttacker(), 0);

    XUngrabKeyboard(w.attacker, CurrentTime);
    XDestroyWindow(w.attacker, window);
    XSync(w.attacker, False);
}

// A new master device, the real keyboard moved to it (or floated), and the
// attacker's window given that device's focus.
constexpr KeyboardAttack kKeyboardAttacks[] = {KeyboardAttack::newMaster, KeyboardAttack::newMasterGrabbedByTheAttacker,
                                               KeyboardAttack::floatedKeyboard};

// Makes the attack on behalf of `window`; the device whose focus the attacker took, or 0.
int attackKeyboard(World& w, KeyboardAttack attack, Window window) {
    const int realKeyboard = w.devices().keyboard;
    if (!realKeyboard) return 0;
    int target = realKeyboard;
    if (attack == KeyboardAttack::floatedKeyboard) {
        XIDetachSlaveInfo detach{XIDetachSlave, realKeyboard};
        w.changeHierarchy(detach);
    } else {
        char name[] = "evil";
        XIAddMasterInfo add{XIAddMaster, name, True, True};
        w.changeHierarchy(add);
        target = w.devices().master("evil keyboard");
        if (!target) return 0;
        if (attack == KeyboardAttack::newMasterGrabbedByTheAttacker) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_KeyPress);
            XISetMask(bits, XI_KeyRelease);
            XIEventMask mask{target, sizeof bits, bits};
            if (XIGrabDevice(w.attacker, target, window, CurrentTime, None, GrabModeAsync, GrabModeAsync, False,
                             &mask) != GrabSuccess) {
                return 0;
            }
        }
        XIAttachSlaveInfo attach{XIAttachSlave, realKeyboard, target};
        w.changeHierarchy(attach);
    }
    XISetFocus(w.attacker, target, window, CurrentTime);
    XSync(w.attacker, False);
    return target;
}

// Ours again: the keyboard left the attacker's master, or the device the
// attacker would read is grabbed by the lock.
bool keyboardIsOursAgain(World& w, KeyboardAttack attack, int target, Window window) {
    const auto d = w.devices();
    if (attack == KeyboardAttack::newMasterGrabbedByTheAttacker) return d.keyboard && !d.keyboardMaster;
    return w.grabbedByOthers(target, window);
}

// The keyboard is the lock's again, and what is typed then reaches only the
// lock. How soon after the change is bench_lock_recovery's figure.
TEST_F(LockInputAttackTest, MovingTheKeyboardInTheDeviceHierarchyGivesTheAttackerNoKey) {
    for (const KeyboardAttack attack : kKeyboardAttacks) {
        SCOPED_TRACE(static_cast<int>(attack));
        World& w = world();
        controller->lock(LockTrigger::manual());
        ASSERT_TRUE(guard.isHeld());
        const Window window = w.attackerWindow();
        const int target = attackKeyboard(w, attack, window);
        ASSERT_NE(target, 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return keyboardIsOursAgain(w, attack, target, window); }, 10000));

        typeAtTheLockAndEndTheAttack(w, attack, target, window);
    }
}

// The same attacks made the moment the lock is asked for, as by a program
// that watches for the lock's hot key: what is typed from the lock's first
// moments on, before it has turned its loop once, reaches the lock and never
// the attacker.
TEST_F(LockInputAttackTest, AKeyboardMovedAsTheLockStartsGivesTheAttackerNoKeyTypedAfterIt) {
    for (const KeyboardAttack attack : kKeyboardAttacks) {
        SCOPED_TRACE(static_cast<int>(attack));
        World& w = world();
        const Window window = w.attackerWindow();
        const int target = attackKeyboard(w, attack, window);
        ASSERT_NE(target, 0);
        // The whole key, release and all, has reached the attacker before the lock is asked for.
        w.type("q");
        int released = 0;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                w.keysReachingAttacker(&released);
                return released > 0;
            },
            5000))
            << "control: before the lock, the attacker reads the keyboard";

        controller->lock(LockTrigger::manual());
        typeAtTheLockAndEndTheAttack(w, attack, target, window);
    }
}

}  // namespace
}  // namespace tarnwick
