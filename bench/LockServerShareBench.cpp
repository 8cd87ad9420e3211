// What the lock costs every other program of the display: another client's
// round trips to the X server while the lock shows a moving background,
// against the same client's beside the unlocked desktop, on a virtual X
// server with one 1920x1080 monitor that the program starts itself, with no
// compositing manager, under xcompmgr and under picom. The lock is put
// together as the application puts it together: window guard, paint watch,
// cover and backgrounds, the background a short clip looping at 30 frames a
// second. The other client asks the server one question every 2 ms on a
// thread of its own and times each answer; unlocked and locked take turns,
// a few rounds each, over the same wall time.
//   Aim, under each manager: the 99th percentile of its round trips beside
//   the lock at most kAim times the one beside the unlocked desktop (the
//   median of the rounds' ratios). Beside it, with no aim: the longest round
//   trip either way.
//
// usage: bench_lock_server_share [--seconds=N] [--rounds=N]

#include <xcb/xcb.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Aims.h"
#include "Background/LockBackgroundViews.h"
#include "Background/LockBackgrounds.h"
#include "ChildProcesses.h"
#include "Lock/LockerController.h"
#include "TempFolder.h"
#include "TestVideo.h"
#include "X11Monitors.h"
#include "linux/X11LockCover.h"
#include "linux/X11LockPaintWatch.h"
#include "linux/X11LockWindowGuard.h"
#include "linux/X11ScreenCapture.h"
#include "memory/MemoryInputGuard.h"

// Xlib last: its macros (None, Bool, ...) would break the Qt headers.
#include <X11/Xlib.h>

using namespace tarnwick;

namespace {

// The lock puts a frame on the screen 30 times a second, which the server
// must copy: other programs may wait for that, but no longer than half
// again what they wait beside the desktop.
constexpr double kAim = 1.5;
constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
constexpr int kClipFps = 30, kClipFrames = 60;
constexpr int kClipWidth = 640, kClipHeight = 360;

void writeClip(const std::filesystem::path& file) {
    std::vector<QImage> frames;
    for (int i = 0; i < kClipFrames; ++i) {
        QImage frame(kClipWidth, kClipHeight, QImage::Format_RGB32);
        QPainter p(&frame);
        const double t = double(i) / kClipFrames;
        QLinearGradient sky(0, 0, kClipWidth, kClipHeight);
        sky.setColorAt(0, QColor::fromHsvF(t, 0.6, 0.5));
        sky.setColorAt(1, QColor::fromHsvF(std::fmod(t + 0.5, 1.0), 0.7, 0.9));
        p.fillRect(frame.rect(), sky);
        frames.push_back(std::move(frame));
    }
    test::writeVideo(file, frames, kClipFps);
}

template <typename Done>
bool runUntil(Done done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct RoundTrips {
    double p99Ms = 0, maxMs = 0;
    std::size_t count = 0;
};

// Runs the GUI thread's loop for `seconds` while another client times its round trips.
RoundTrips measure(const std::string& display, double seconds) {
    std::atomic<bool> stop{false};
    std::vector<double> times;
    std::thread other([&] {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        while (!stop && !xcb_connection_has_error(c)) {
            const auto start = std::chrono::steady_clock::now();
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        xcb_disconnect(c);
    });
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(static_cast<int>(seconds * 1000)), &loop, &QEventLoop::quit);
    loop.exec();
    stop = true;
    other.join();
    RoundTrips r;
    if (times.empty()) return r;
    std::sort(times.begin(), times.end());
    r.count = times.size();
    r.p99Ms = times[std::min(times.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(times.size())))];
    r.maxMs = times.back();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--seconds=", 0) == 0) {
            seconds = std::strtod(a.c_str() + 10, nullptr);
        } else if (a.rfind("--rounds=", 0) == 0) {
            rounds = std::atoi(a.c_str() + 9);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds=N] [--rounds=N]\n", argv[0]);
            return 2;
        }
    }
    if (!(seconds > 0) || rounds < 1) return 2;

    test::TempFolder folder;
    const std::filesystem::path clip = folder.path() / "clip.avi";
    writeClip(clip);
    test::VirtualDisplay server;
    if (!server.start(kScreenWidth, kScreenHeight)) {
        std::printf("lock server share: Xvfb could not be started: not measured\n");
        return 1;
    }
    Display* user = XOpenDisplay(server.name().c_str());
    if (!user) return 1;
    const Atom managerSelection = XInternAtom(user, "_NET_WM_CM_S0", False);
    test::useDisplayForQt(server.name());
    ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 0);
    int qtArgc = 1;
    char name[] = "bench_lock_server_share";
    char* qtArgv[] = {name, nullptr};
    QApplication app(qtArgc, qtArgv);

    LockBackgroundSettings settings;
    settings.kind = BackgroundEffectKind::media;
    settings.mediaKind = BackgroundMediaKind::video;
    MemoryInputGuard guard;
    X11LockWindowGuard windowGuard;
    X11LockPaintWatch paintWatch;
    X11LockCover cover;
    X11ScreenCapture capture;
    LockBackgrounds::Services backgroundServices;
    backgroundServices.settings = [&settings] { return settings; };
    backgroundServices.beginMediaAccess = [&clip] { return std::make_unique<SecurityScopedAccess>(clip); };
    backgroundServices.capture = &capture;
    LockBackgrounds backgrounds(backgroundServices);
    LockScreenOptions options;
    LockerServices services;
    services.options = [&options] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
    services.guard = &guard;
    services.windowGuard = &windowGuard;
    services.paintWatch = &paintWatch;
    services.cover = &cover;
    services.background = &backgrounds;
    LockerController controller(services, [](bool) {});

    std::printf(
        "another client's round trips beside the lock over a %dx%d clip at %d fps on a %dx%d screen, "
        "against the unlocked desktop: %.0f s per turn, %d rounds\n",
        kClipWidth, kClipHeight, kClipFps, kScreenWidth, kScreenHeight, seconds, rounds);
    std::fflush(stdout);
    for (const char* managerName : {"none", "xcompmgr", "picom"}) {
        const bool managed = std::string(managerName) != "none";
        test::CompositingManager manager;
        if (managed && (!manager.start(managerName, server.name()) ||
                        !runUntil([&] { return XGetSelectionOwner(user, managerSelection) != 0; }, 20000))) {
            std::printf("lock server share: %s could not be started: not measured: %s\n", managerName,
                        bench::verdict(false));
            return 1;
        }
        std::vector<double> ratios;
        std::vector<double> unlockedP99, lockedP99, unlockedMax, lockedMax;
        for (int round = 0; round < rounds; ++round) {
            const RoundTrips unlocked = measure(server.name(), seconds);
            controller.lock(LockTrigger::manual());
            const bool playing = runUntil(
                [&] {
                    if (controller.panels().empty()) return false;
                    const auto* view = controller.panels()[0]->window()->findChild<LockVideoBackgroundView*>();
                    return view && view->playing() && !view->frame().isNull();
                },
                20000);
            if (!playing) {
                std::printf("lock server share (%s): the clip never played: not measured: %s\n", managerName,
                            bench::verdict(false));
                return 1;
            }
            // Past the lock's first moments: its windows, the cover, the first frames.
            runUntil([] { return false; }, 1000);
            const RoundTrips locked = measure(server.name(), seconds);
            controller.unlock(false);
            runUntil([] { return false; }, 500);
            ratios.push_back(locked.p99Ms / std::max(1e-6, unlocked.p99Ms));
            unlockedP99.push_back(unlocked.p99Ms);
            lockedP99.push_back(locked.p99Ms);
            unlockedMax.push_back(unlocked.maxMs);
            lockedMax.push_back(locked.maxMs);
            std::printf(
                "%s, round %d: p99 %.2f ms locked (%zu round trips), %.2f ms unlocked (%zu); longest %.2f ms "
                "locked, %.2f ms unlocked\n",
                managerName, round + 1, locked.p99Ms, locked.count, unlocked.p99Ms, unlocked.count, locked.maxMs,
                unlocked.maxMs);
            std::fflush(stdout);
        }
        const double ratio = bench::median(ratios);
        std::printf(
            "%s: another client's p99 round trip, locked / unlocked = %.2f (%.2f ms vs %.2f ms, medians; "
            "longest %.2f ms vs %.2f ms, no aim; target at most %.2f): %s\n",
            managerName, ratio, bench::median(lockedP99), bench::median(unlockedP99), bench::median(lockedMax),
            bench::median(unlockedMax), kAim, bench::verdict(ratio <= kAim));
        std::fflush(stdout);
        manager.stop();
        if (managed && !runUntil([&] { return XGetSelectionOwner(user, managerSelection) == 0; }, 20000)) {
            std::printf("lock server share: %s did not go away: not measured: %s\n", managerName,
                        bench::verdict(false));
            return 1;
        }
    }
    XCloseDisplay(user);
    return bench::exitStatus();
}
