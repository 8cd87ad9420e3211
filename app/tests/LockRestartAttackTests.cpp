// The real Tarnwick, locked, under a stand-in for the user manager that runs
// it as the login item's unit says (restart on failure at once, no start
// limit, the watchdog's timeout and signal), is killed, killed again and
// again, or stopped while another program unmaps its windows. Each time the
// screen must never show the desktop, keys typed meanwhile must never reach
// another window, and the lock must come back.
//
// Input the server does not mark as synthetic: Tarnwick runs on a nested X
// server (Xnest) inside a virtual one, and the test types through XTEST on
// the outer server. A sampler reads the nested screen every 20 ms.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <QColor>
#include <QImage>

#include "TestVideo.h"
// After Qt's headers, as the X11 ones it brings.
#include "RealLock.h"

// After Qt's headers: Xlib defines macros (Bool, Status) that Qt's own names clash with.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::RealLock;

using test::kHeight;
using test::kWidth;

class LockRestartAttackTest : public RealLock {};

TEST_F(LockRestartAttackTest, KilledWhileLockedTheScreenStaysCoveredAndNoKeyGetsThrough) {
    runUnderTheUnit();
    ASSERT_TRUE(waitForLock(1)) << supervisor->summary();
    ASSERT_FALSE(desktopShows()) << "control: the lock hides the desktop";
    keysReachingTheDesktop();

    const pid_t first = supervisor->pid();
    ::kill(first, SIGKILL);
    int frames = 0;
    const int shown = sampleUntil([&] { return logged("event tap installed") >= 2; }, frames);
    ASSERT_EQ(logged("event tap installed"), 2) << "relocked by the restarted program; " << supervisor->summary();
    EXPECT_GT(frames, 5) << "control: the restart took a while";
    EXPECT_EQ(shown, 0) << shown << " of " << frames << " frames showed the desktop";
    EXPECT_EQ(keysReachingTheDesktop(), 0);
    EXPECT_NE(supervisor->pid(), first);
    EXPECT_TRUE(waitForLock(2));
    EXPECT_FALSE(desktopShows());
}

TEST_F(LockRestartAttackTest, TenKillsInARowLeaveItLocked) {
    runUnderTheUnit();
    ASSERT_TRUE(waitForLock(1));
    int frames = 0, shown = 0;
    for (int kill = 1; kill <= 10; ++kill) {
        const pid_t pid = supervisor->pid();
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGKILL);
        shown += sampleUntil([&] { return supervisor->pid() > 0 && supervisor->pid() != pid; }, frames, 10s);
        ASSERT_FALSE(supervisor->gaveUp()) << "the manager stopped restarting after kill " << kill;
    }
    // Every kill was followed by a start (a slow start on a busy machine may
    // also have missed its first watchdog beat and been started once more).
    EXPECT_GE(supervisor->starts(), 11);
    const int before = logged("event tap installed");
    shown += sampleUntil([&] { return logged("event tap installed") > before; }, frames);
    EXPECT_TRUE(waitForLock(before + 1)) << "still locked after the last kill";
    EXPECT_EQ(shown, 0) << shown << " of " << frames << " frames showed the desktop";
    EXPECT_EQ(keysReachingTheDesktop(), 0);
}

TEST_F(LockRestartAttackTest, AStoppedLockIsKilledByTheWatchdogAndLocksAgain) {
    runUnderTheUnit();
    ASSERT_TRUE(waitForLock(1));
    const auto steadyBy = Clock::now() + 30s;
    while (!supervisor->steady() && Clock::now() < steadyBy) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(supervisor->steady()) << "the event loop beats at the unit's timeout";

    const pid_t stopped = supervisor->pid();
    ::kill(stopped, SIGSTOP);
    // Another program takes the windows down: the stopped lock cannot answer.
    XGrabServer(attacker);
    Window rootWindow = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(attacker, DefaultRootWindow(attacker), &rootWindow, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        if (children[i] != desktop) XUnmapWindow(attacker, children[i]);
    }
    if (children) XFree(children);
    XUngrabServer(attacker);
    XSync(attacker, False);
    EXPECT_TRUE(desktopShows()) << "control: the attack uncovered the desktop";

    int frames = 0;
    sampleUntil([&] { return logged("event tap installed") >= 2; }, frames);
    // (A restarted program slow to start on a busy machine may miss its first beat too.)
    EXPECT_GE(supervisor->watchdogKills(), 1);
    EXPECT_NE(supervisor->pid(), stopped);
    ASSERT_TRUE(waitForLock(2)) << "locked again";
    EXPECT_FALSE(desktopShows());
}

// The lock stopped at any moment (a debugger, a frozen machine, its
// watchdog not yet come) leaves every other program of the display answered
// as before: nothing of the lock holds the server for itself, not even while
// it draws a moving background, which it does most of the time here. Forty
// stops at random moments, each with another program's round trip 30 ms in.
TEST_F(LockRestartAttackTest, AStoppedLockNeverStopsTheServerAnsweringOthers) {
    // On the outer server: the moving background plays there as on a user's display.
    constexpr int kOuterWidth = 1024, kOuterHeight = 768;
    std::vector<QImage> frames;
    for (int i = 0; i < 60; ++i) {
        QImage frame(320, 240, QImage::Format_RGB32);
        frame.fill(i % 2 ? QColor(40, 60, 200) : QColor(200, 60, 40));
        frames.push_back(frame);
    }
    const auto clip = root() / "clip.avi";
    test::writeVideo(clip, frames, 30);
    put(root() / "config" / "app.tarnwick.Tarnwick" / "defaults.json",
        R"({"backgroundEffectKind":"media","backgroundMediaKind":"video","backgroundMediaPath":")" + clip.string() +
            R"("})");
    // Locked by its hot key: a lock taken up again at a start shows the plain colour.
    std::filesystem::remove(LockState::markerURL());
    // Started alone, as a user's session would start it without the login
    // unit: no watchdog ends a stopped lock (nor a lock that the sanitizers
    // slow past its beat while it starts a video).
    std::vector<std::string> env = appEnvironment(outer.name);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char app[] = TARNWICK_APP_PATH;
    char* argv[] = {app, nullptr};
    const pid_t lock = ::fork();
    if (lock == 0) {
        ::execve(app, argv, envp.data());
        ::_exit(127);
    }
    ASSERT_GT(lock, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGTERM);
            const auto by = Clock::now() + 10s;
            while (::waitpid(pid, nullptr, WNOHANG) == 0) {
                if (Clock::now() > by) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                    return;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
    } reap{lock};
    ASSERT_TRUE(lockByHotKey(1));
    ASSERT_TRUE(waitForLock(1, keyboard));
    // The video plays: what the screen shows beside the panel changes.
    const auto shown = [&] {
        XImage* pixel = XGetImage(keyboard, DefaultRootWindow(keyboard), kOuterWidth / 8, kOuterHeight / 2, 1, 1,
                                  AllPlanes, ZPixmap);
        const unsigned long value = pixel ? XGetPixel(pixel, 0, 0) & 0xffffff : 0;
        if (pixel) XDestroyImage(pixel);
        return value;
    };
    const auto playsBy = Clock::now() + 30s;
    int changes = 0;
    for (unsigned long last = shown(); changes < 5 && Clock::now() < playsBy; std::this_thread::sleep_for(5ms)) {
        const unsigned long now = shown();
        changes += now != last;
        last = now;
    }
    ASSERT_EQ(changes, 5) << "control: the background moves";

    // Another program, whose round trips are timed.
    xcb_connection_t* other = xcb_connect(outer.name.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const auto answeredWithin = [other](std::chrono::milliseconds limit) {
        const auto asked = xcb_get_input_focus(other);
        xcb_flush(other);
        const auto until = Clock::now() + limit;
        for (;;) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (xcb_poll_for_reply(other, asked.sequence, &reply, &error)) {
                std::free(reply);
                std::free(error);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{xcb_get_file_descriptor(other), POLLIN, 0};
            ::poll(&fd, 1, int(left.count()));
        }
    };
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, 100);
    constexpr int kStops = 40;
    int unanswered = 0;
    for (int stop = 0; stop < kStops; ++stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        ASSERT_EQ(::kill(lock, SIGSTOP), 0);
        std::this_thread::sleep_for(30ms);
        // Far longer than a round trip takes on a busy machine.
        unanswered += !answeredWithin(1000ms);
        ::kill(lock, SIGCONT);
        // A round trip missed above is answered once the lock goes on.
        ASSERT_TRUE(answeredWithin(10000ms));
    }
    xcb_disconnect(other);
    EXPECT_EQ(unanswered, 0) << "of " << kStops << " stops, the server answered no one while the lock was stopped";
}

// Killed while locked and started again, the lock is unlocked with the
// password: the keys then go to the window that had them before the first
// lock, not to the root window, which nobody reads.
TEST_F(LockRestartAttackTest, AfterARelockTheUnlockGivesTheFocusBackToTheWindowThatHadIt) {
    runUnderTheUnit();
    ASSERT_TRUE(waitForLock(1));
    ::kill(supervisor->pid(), SIGKILL);
    ASSERT_TRUE(waitForLock(2)) << "relocked by the restarted program";
    keysReachingTheDesktop();

    const auto type = [&](const char* name) {
        const KeyCode code = XKeysymToKeycode(keyboard, XStringToKeysym(name));
        XTestFakeKeyEvent(keyboard, code, True, CurrentTime);
        XTestFakeKeyEvent(keyboard, code, False, CurrentTime);
        XSync(keyboard, False);
    };
    // Typed again now and then: keys that came before the field took the focus are lost.
    const auto deadline = Clock::now() + 60s;
    auto nextTry = Clock::now();
    while (logged("unlock end") < 1 && Clock::now() < deadline) {
        if (Clock::now() >= nextTry) {
            for (const char* key : {"s", "e", "c", "r", "e", "t", "Return"}) type(key);
            nextTry = Clock::now() + 3s;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(logged("unlock end"), 1) << "unlocked with the password";
    const auto focused = [&] {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(attacker, &focus, &revert);
        return focus;
    };
    const auto focusBy = Clock::now() + 10s;
    while (focused() != desktop && Clock::now() < focusBy) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(focused(), desktop);
    keysReachingTheDesktop();
    typeAKey();
    const auto keysBy = Clock::now() + 10s;
    int keys = 0;
    while ((keys += keysReachingTheDesktop()) == 0 && Clock::now() < keysBy) std::this_thread::sleep_for(20ms);
    EXPECT_GT(keys, 0) << "the next key reaches the desktop";
}

// A video background whose clip ends before its first whole picture (a
// download cut short): locked over it by the hot key, the right password,
// typed for real, unlocks within a second, and the event loop that feeds the
// watchdog never misses its beat. Killed while locked over it, the program
// is started again by the manager and locks over the plain colour until the
// unlock, touching neither the clip nor the screen, and the password unlocks
// that as fast.
TEST_F(LockRestartAttackTest, AClipCutBeforeItsFirstPictureNeverKeepsThePasswordOut) {
    const auto clip = std::filesystem::path(TARNWICK_APP_FIXTURES) / "clip-cut-before-first-picture.mkv";
    put(root() / "config" / "app.tarnwick.Tarnwick" / "defaults.json",
        R"({"backgroundEffectKind":"media","backgroundMediaKind":"video","backgroundColorID":"burgundy",)"
        R"("backgroundMediaPath":")" +
            clip.string() + R"("})");
    std::filesystem::remove(LockState::markerURL());
    runUnderTheUnit();
    const auto steadyBy = Clock::now() + 30s;
    while (!supervisor->steady() && Clock::now() < steadyBy) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(supervisor->steady()) << supervisor->summary();

    const auto besideThePanel = [&] { return shownAt(); };
    const auto burgundy = [](QColor c) { return std::abs(c.red() - 56) <= 6 && c.green() <= 16 && std::abs(c.blue() - 20) <= 6; };
    ASSERT_TRUE(lockByHotKey(1)) << supervisor->summary();
    ASSERT_TRUE(waitForLock(1)) << supervisor->summary();
    // Held over the clip for longer than the watchdog's timeout: the event loop goes on beating.
    const auto heldUntil = Clock::now() + 3s;
    while (Clock::now() < heldUntil && supervisor->watchdogKills() == 0) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(supervisor->watchdogKills(), 0) << supervisor->summary();
    EXPECT_EQ(besideThePanel(), QColor(Qt::black)) << "the video's black";
    screenshot("lock-cut-clip");
    const auto first = unlockWithThePassword();
    ASSERT_TRUE(first.has_value()) << "the password never got through; " << supervisor->summary();
    EXPECT_LT(*first, 1s);

    ASSERT_TRUE(lockByHotKey(2)) << supervisor->summary();
    ASSERT_TRUE(waitForLock(2)) << supervisor->summary();
    const pid_t killed = supervisor->pid();
    ::kill(killed, SIGKILL);
    ASSERT_TRUE(waitForLock(3)) << "locked again by the restarted program; " << supervisor->summary();
    EXPECT_NE(supervisor->pid(), killed);
    const auto colourBy = Clock::now() + 10s;
    while (!burgundy(besideThePanel()) && Clock::now() < colourBy) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(burgundy(besideThePanel())) << "the plain colour, not the video: " << besideThePanel().name().toStdString();
    screenshot("lock-cut-clip-restarted");
    const auto second = unlockWithThePassword();
    ASSERT_TRUE(second.has_value()) << "the password never got through after the restart; " << supervisor->summary();
    EXPECT_LT(*second, 1s);
    EXPECT_EQ(supervisor->watchdogKills(), 0) << supervisor->summary();
}

}  // namespace
}  // namespace tarnwick
