// What the lock costs every other program of the display: another client's
// round trips to the X server while the lock shows a moving background, on a
// virtual X server with one 1920x1080 monitor that the program starts itself,
// with no compositing manager, under xcompmgr and under picom. The lock is put
// together as the application puts it together: window guard, paint watch,
// cover and backgrounds, the background a short clip looping at 30 frames a
// second, played by the background player of the same build, which hands
// the lock pictures of the screen's size. The other client asks the server
// one question every 2 ms on a thread of its own and times each answer. Three scenes take turns, a few
// rounds each, over the same wall time: the idle unlocked desktop; the
// unlocked desktop with the same clip playing full screen in a plain window
// (the same view, player and pictures, without the lock); the lock.
//   Every picture on a full screen is a copy the server makes (and under a
// manager, a composite of the screen on top), during which it answers no one:
// no program showing such a video keeps others' round trips near an idle
// server's. What the lock answers for is what it adds to that.
//   Aim, under each manager: the 99th percentile of the round trips beside the
// lock at most kAim times the one beside the plain window (the median of the
// rounds' ratios), with the lock showing at least kPictureShare of the
// window's pictures a second. Beside it, with no aim: against the idle
// desktop, and the longest round trip of each scene.
//
// usage: bench_lock_server_share [--seconds=N] [--rounds=N] [--managers=none,xcompmgr,picom]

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
#include <map>
#include <memory>
#include <sstream>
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

// Other programs may wait for the lock's pictures no longer than half again
// what they wait for the same pictures in a plain window, with the lock not
// buying that by showing fewer of them.
constexpr double kAim = 1.5;
constexpr double kPictureShare = 0.8;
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

// The players the lock's views and the plain window's start.
BackgroundPlayer::Options playerOptions() {
    BackgroundPlayer::Options options;
    options.program = TARNWICK_BACKGROUND_PLAYER;
    options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    return options;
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
    double picturesPerSecond = 0;
};

// Runs the GUI thread's loop for `seconds` while another client times its
// round trips; counts the pictures `view` (if any) is handed meanwhile.
RoundTrips measure(const std::string& display, double seconds, const LockVideoBackgroundView* view = nullptr) {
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
    // Each picture handed over is an image of its own; one is painted before the next is handed over.
    int pictures = 0;
    qint64 lastPicture = view ? view->frame().cacheKey() : 0;
    QTimer count;
    QObject::connect(&count, &QTimer::timeout, [&] {
        if (!view || view->frame().cacheKey() == lastPicture) return;
        lastPicture = view->frame().cacheKey();
        ++pictures;
    });
    count.start(std::chrono::milliseconds(2));
    loop.exec();
    count.stop();
    stop = true;
    other.join();
    RoundTrips r;
    r.picturesPerSecond = pictures / seconds;
    if (times.empty()) return r;
    std::sort(times.begin(), times.end());
    r.count = times.size();
    r.p99Ms = times[std::min(times.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(times.size())))];
    r.maxMs = times.back();
    return r;
}

// The clip full screen in a plain window of the unlocked desktop: what any
// program showing it costs the server.
class VideoWindow {
public:
    explicit VideoWindow(const std::filesystem::path& clip) {
        window_.setWindowFlag(Qt::FramelessWindowHint);
        window_.setGeometry(0, 0, kScreenWidth, kScreenHeight);
        // One player per size, as the lock keeps them.
        auto playerFor =
            [clip, players = std::map<std::pair<int, int>, std::weak_ptr<BackgroundPlayer>>()](QSize size) mutable {
                auto& known = players[{size.width(), size.height()}];
                auto player = known.lock();
                if (!player) {
                    player = std::make_shared<BackgroundPlayer>(
                        BackgroundPlayer::Request{BackgroundPlayer::Kind::video, {clip}, size}, playerOptions());
                    known = player;
                }
                return player;
            };
        view_ = new LockVideoBackgroundView(&window_, std::move(playerFor), Qt::black);
        window_.show();
    }
    const LockVideoBackgroundView* view() const { return view_; }

private:
    QWidget window_;
    LockVideoBackgroundView* view_ = nullptr;
};

bool showsPictures(const LockVideoBackgroundView* view) {
    return runUntil([&] { return view && view->playing() && !view->frame().isNull(); }, 20000);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    int rounds = 3;
    std::vector<std::string> managers = {"none", "xcompmgr", "picom"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--seconds=", 0) == 0) {
            seconds = std::strtod(a.c_str() + 10, nullptr);
        } else if (a.rfind("--rounds=", 0) == 0) {
            rounds = std::atoi(a.c_str() + 9);
        } else if (a.rfind("--managers=", 0) == 0) {
            managers.clear();
            std::istringstream list(a.substr(11));
            for (std::string m; std::getline(list, m, ',');) managers.push_back(m);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds=N] [--rounds=N] [--managers=none,xcompmgr,picom]\n", argv[0]);
            return 2;
        }
    }
    // A manager of another name is not found when it is started, and then nothing is measured.
    if (!(seconds > 0) || rounds < 1 || managers.empty()) return 2;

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
    backgroundServices.player = playerOptions();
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
        "another client's round trips beside the lock over a %dx%d clip at %d fps on a %dx%d screen, against "
        "the same clip in a plain window and the idle desktop: %.0f s per scene, %d rounds\n",
        kClipWidth, kClipHeight, kClipFps, kScreenWidth, kScreenHeight, seconds, rounds);
    std::fflush(stdout);
    for (const std::string& managerName : managers) {
        const bool managed = managerName != "none";
        test::CompositingManager manager;
        if (managed && (!manager.start(managerName, server.name()) ||
                        !runUntil([&] { return XGetSelectionOwner(user, managerSelection) != 0; }, 20000))) {
            std::printf("lock server share: %s could not be started: not measured: %s\n", managerName.c_str(),
                        bench::verdict(false));
            return 1;
        }
        std::vector<double> ratios, idleRatios, pictureShares;
        std::vector<double> idleP99, windowP99, lockedP99, idleMax, windowMax, lockedMax;
        for (int round = 0; round < rounds; ++round) {
            const RoundTrips idle = measure(server.name(), seconds);
            RoundTrips window;
            {
                VideoWindow player(clip);
                if (!showsPictures(player.view())) {
                    std::printf("lock server share (%s): the clip never played in a window: not measured: %s\n",
                                managerName.c_str(), bench::verdict(false));
                    return 1;
                }
                runUntil([] { return false; }, 1000);
                window = measure(server.name(), seconds, player.view());
            }
            runUntil([] { return false; }, 500);
            controller.lock(LockTrigger::manual());
            const LockVideoBackgroundView* view = nullptr;
            const bool panel = runUntil([&] { return !controller.panels().empty(); }, 20000);
            if (panel) view = controller.panels()[0]->window()->findChild<LockVideoBackgroundView*>();
            if (!showsPictures(view)) {
                std::printf("lock server share (%s): the clip never played: not measured: %s\n", managerName.c_str(),
                            bench::verdict(false));
                return 1;
            }
            // Past the lock's first moments: its windows, the cover, the first frames.
            runUntil([] { return false; }, 1000);
            const RoundTrips locked = measure(server.name(), seconds, view);
            controller.unlock(false);
            runUntil([] { return false; }, 500);
            ratios.push_back(locked.p99Ms / std::max(1e-6, window.p99Ms));
            idleRatios.push_back(locked.p99Ms / std::max(1e-6, idle.p99Ms));
            pictureShares.push_back(locked.picturesPerSecond / std::max(1e-6, window.picturesPerSecond));
            idleP99.push_back(idle.p99Ms);
            windowP99.push_back(window.p99Ms);
            lockedP99.push_back(locked.p99Ms);
            idleMax.push_back(idle.maxMs);
            windowMax.push_back(window.maxMs);
            lockedMax.push_back(locked.maxMs);
            std::printf(
                "%s, round %d: p99 %.2f ms locked (%zu round trips, %.1f pictures/s), %.2f ms beside the window "
                "(%zu, %.1f pictures/s), %.2f ms idle (%zu); longest %.2f / %.2f / %.2f ms\n",
                managerName.c_str(), round + 1, locked.p99Ms, locked.count, locked.picturesPerSecond, window.p99Ms,
                window.count, window.picturesPerSecond, idle.p99Ms, idle.count, locked.maxMs, window.maxMs, idle.maxMs);
            std::fflush(stdout);
        }
        const double ratio = bench::median(ratios);
        const double share = bench::median(pictureShares);
        std::printf(
            "%s: another client's p99 round trip beside the lock / beside the clip in a plain window = %.2f "
            "(%.2f ms vs %.2f ms, medians; target at most %.2f), the lock showing %.0f %% of the window's pictures "
            "(target at least %.0f %%): %s\n",
            managerName.c_str(), ratio, bench::median(lockedP99), bench::median(windowP99), kAim, share * 100,
            kPictureShare * 100, bench::verdict(ratio <= kAim && share >= kPictureShare));
        std::printf(
            "%s, no aim: beside the lock / beside the idle desktop = %.2f (%.2f ms vs %.2f ms); longest %.2f ms "
            "locked, %.2f ms beside the window, %.2f ms idle\n",
            managerName.c_str(), bench::median(idleRatios), bench::median(lockedP99), bench::median(idleP99),
            bench::median(lockedMax), bench::median(windowMax), bench::median(idleMax));
        std::fflush(stdout);
        manager.stop();
        if (managed && !runUntil([&] { return XGetSelectionOwner(user, managerSelection) == 0; }, 20000)) {
            std::printf("lock server share: %s did not go away: not measured: %s\n", managerName.c_str(),
                        bench::verdict(false));
            return 1;
        }
    }
    XCloseDisplay(user);
    return bench::exitStatus();
}
