// The lock over a video background, under a compositing manager (picom)
// against the same lock with no manager, on a virtual X server with one
// 1920x1080 monitor that the program starts itself. The lock is put together
// as the application puts it together: input guard, window guard, paint
// watch, cover and backgrounds, the background a short muted clip looping
// for as long as the lock is up. The two are taken in turns, a few rounds
// each, and each is measured over the same wall time once the clip plays:
//   - the cost: CPU of this process (the lock, the clip's decoding) and of
//     the X server, as a share of one core; aim: the lock under the manager
//     costs at most kCostAim times the lock with none (the median of the
//     rounds' ratios);
//   - the GUI thread's longest turn: the worst gap between the ticks of a
//     1 ms timer on it, the time a key typed into the password field may
//     wait; aim: under the manager within kTurnAim of the lock with none
//     (medians). It is wall clock, not the thread's CPU: a read of the
//     screen made on the GUI thread waits for the X server without working,
//     and that wait is the lag a user types into. On a busy machine it also
//     holds the thread's waits for a core, alike in both.
// Beside them, with no aim: the GUI thread's CPU in its busiest turn, the
// manager's own CPU, and how many frames of the clip a second the lock
// window took.
//
// usage: bench_lock_video [--seconds=N] [--rounds=N]

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Aims.h"
#include "Background/LockBackgroundViews.h"
#include "Background/LockBackgrounds.h"
#include "BenchRatio.h"
#include "ChildProcesses.h"
#include "Lock/LockerController.h"
#include "ProcessCpu.h"
#include "TempFolder.h"
#include "TestVideo.h"
#include "X11Monitors.h"
#include "linux/X11InputGuard.h"
#include "linux/X11LockCover.h"
#include "linux/X11LockPaintWatch.h"
#include "linux/X11LockWindowGuard.h"
#include "linux/X11ScreenCapture.h"

// Xlib last: its macros (None, Bool, ...) would break the Qt headers.
#include <X11/Xlib.h>

using namespace tarnwick;

namespace {

// A manager puts every frame through one more copy (the window's pixmap to
// the screen), which should cost the pair a quarter more at most.
constexpr double kCostAim = 1.25;
// Typing must not lag more under a manager than without one.
constexpr double kTurnAimMs = 50;
// Measured with the screen compared off the GUI thread: quiet, the ratio read
// 1.07-1.13 and the longest turn +3 to +7 ms (19-27 ms in all); with a busy
// loop on every core, 1.09-1.10 and +8 to +19 ms (33-51 ms).
constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
// A short clip, as a user picks for a moving background: 2 s at 30 frames a
// second, every pixel changing from frame to frame.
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
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(250, 245, 230));
        p.drawEllipse(QPointF(kClipWidth * t, kClipHeight / 2.0), 60, 60);
        frames.push_back(std::move(frame));
    }
    test::writeVideo(file, frames, kClipFps);
}

struct Figures {
    double costPercent = 0;     // this process and the X server, of one core
    double managerPercent = 0;  // the manager's, where one runs
    double longestTurnMs = 0;
    double busiestTurnMs = 0;  // the GUI thread's CPU in one turn
    double framesPerSecond = 0;
};

// Runs the GUI thread's event loop for `seconds` with a 1 ms timer on it,
// measuring as it goes.
Figures measure(double seconds, pid_t server, pid_t manager, const LockVideoBackgroundView* view) {
    const auto own0 = bench::processSeconds();
    const auto server0 = bench::processCpuSeconds(server), manager0 = bench::processCpuSeconds(manager);
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed(), worst = 0;
    double lastCpu = bench::threadSeconds(), busiest = 0;
    qint64 shownKey = view ? view->frame().cacheKey() : 0;
    int frames = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
        const double cpu = bench::threadSeconds();
        busiest = std::max(busiest, cpu - lastCpu);
        lastCpu = cpu;
        if (view && view->frame().cacheKey() != shownKey) {
            shownKey = view->frame().cacheKey();
            ++frames;
        }
    });
    tick.start(1);
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(static_cast<int>(seconds * 1000)), &loop, &QEventLoop::quit);
    loop.exec();
    tick.stop();
    worst = std::max(worst, clock.nsecsElapsed() - last);
    const double wall = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const auto server1 = bench::processCpuSeconds(server), manager1 = bench::processCpuSeconds(manager);
    Figures f;
    f.costPercent = 100 * ((bench::processSeconds() - own0) + (server1 && server0 ? *server1 - *server0 : 0)) / wall;
    if (manager0 && manager1) f.managerPercent = 100 * (*manager1 - *manager0) / wall;
    f.longestTurnMs = static_cast<double>(worst) / 1e6;
    f.busiestTurnMs = busiest * 1e3;
    f.framesPerSecond = frames / wall;
    return f;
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

}  // namespace

int main(int argc, char** argv) {
    double seconds = 6;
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
        std::printf("lock video: Xvfb could not be started: not measured\n");
        return 1;
    }
    Display* user = XOpenDisplay(server.name().c_str());
    if (!user) return 1;
    const Atom managerSelection = XInternAtom(user, "_NET_WM_CM_S0", False);
    test::useDisplayForQt(server.name());
    ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 0);
    int qtArgc = 1;
    char name[] = "bench_lock_video";
    char* qtArgv[] = {name, nullptr};
    QApplication app(qtArgc, qtArgv);

    LockBackgroundSettings settings;
    settings.kind = BackgroundEffectKind::media;
    settings.mediaKind = BackgroundMediaKind::video;
    X11InputGuard guard;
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

    struct Run {
        const char* name;
        bool managed;
        std::vector<Figures> figures;
    };
    Run bare{"no manager", false, {}}, managed{"picom", true, {}};
    std::printf("the lock over a %dx%d clip at %d fps on a %dx%d screen: %.0f s measured per turn, %d rounds\n",
                kClipWidth, kClipHeight, kClipFps, kScreenWidth, kScreenHeight, seconds, rounds);
    std::fflush(stdout);
    for (int round = 0; round < rounds; ++round) {
        for (Run* run : {&bare, &managed}) {
            test::CompositingManager manager;
            if (run->managed) {
                if (!manager.start("picom", server.name()) ||
                    !runUntil([&] { return XGetSelectionOwner(user, managerSelection) != 0; }, 20000)) {
                    std::printf("lock video: picom could not be started: not measured: %s\n", bench::verdict(false));
                    return 1;
                }
            }
            controller.lock(LockTrigger::manual());
            const LockVideoBackgroundView* view = nullptr;
            // Playing, and past the clip's first loop and the manager's first paints.
            const bool playing = runUntil(
                [&] {
                    if (controller.panels().empty()) return false;
                    view = controller.panels()[0]->window()->findChild<LockVideoBackgroundView*>();
                    return view && view->playing() && !view->frame().isNull();
                },
                20000);
            if (!playing) {
                std::printf("lock video (%s): the clip never played: not measured: %s\n", run->name,
                            bench::verdict(false));
                return 1;
            }
            measure(2.5, 0, 0, nullptr);
            run->figures.push_back(measure(seconds, server.pid(), run->managed ? manager.pid() : 0, view));
            controller.unlock(false);
            manager.stop();
            if (run->managed && !runUntil([&] { return XGetSelectionOwner(user, managerSelection) == 0; }, 20000)) {
                std::printf("lock video: picom did not go away: not measured: %s\n", bench::verdict(false));
                return 1;
            }
            const Figures& f = run->figures.back();
            std::printf(
                "round %d, %s: lock and X server %.1f %% of a core, longest turn %.1f ms (busiest %.1f ms of CPU), "
                "%.1f frames a second",
                round + 1, run->name, f.costPercent, f.longestTurnMs, f.busiestTurnMs, f.framesPerSecond);
            if (run->managed) std::printf(", picom %.1f %%", f.managerPercent);
            std::printf("\n");
            std::fflush(stdout);
        }
    }

    const auto medianOf = [](const Run& run, double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : run.figures) values.push_back(f.*field);
        return bench::median(values);
    };
    std::vector<double> ratios;
    for (std::size_t i = 0; i < managed.figures.size(); ++i)
        ratios.push_back(managed.figures[i].costPercent / std::max(1e-9, bare.figures[i].costPercent));
    const double ratio = bench::median(ratios);
    std::printf(
        "ratio lock and X server CPU, picom / no manager = %.2f (%.1f %% vs %.1f %% of a core, medians; picom's own "
        "%.1f %%; target at most %.2f): %s\n",
        ratio, medianOf(managed, &Figures::costPercent), medianOf(bare, &Figures::costPercent),
        medianOf(managed, &Figures::managerPercent), kCostAim, bench::verdict(ratio <= kCostAim));
    const double turnManaged = medianOf(managed, &Figures::longestTurnMs);
    const double turnBare = medianOf(bare, &Figures::longestTurnMs);
    std::printf(
        "GUI thread's longest turn, picom - no manager = %+.1f ms (%.1f ms vs %.1f ms, medians; target at most "
        "%+.0f ms): %s\n",
        turnManaged - turnBare, turnManaged, turnBare, kTurnAimMs,
        bench::verdict(turnManaged - turnBare <= kTurnAimMs));
    std::printf(
        "GUI thread's CPU in its busiest turn: %.1f ms under picom, %.1f ms with no manager (medians, no aim)\n",
        medianOf(managed, &Figures::busiestTurnMs), medianOf(bare, &Figures::busiestTurnMs));
    // A lock that falls behind takes fewer frames and spends less: the cost
    // of each frame it took tells that apart from a cheaper lock.
    const auto perFrame = [&](const Run& run) {
        return medianOf(run, &Figures::costPercent) / std::max(1e-9, medianOf(run, &Figures::framesPerSecond));
    };
    std::printf(
        "frames of the clip a second the lock took: %.1f under picom, %.1f with no manager; CPU per frame taken "
        "%.2f times as much under picom (no aim)\n",
        medianOf(managed, &Figures::framesPerSecond), medianOf(bare, &Figures::framesPerSecond),
        perFrame(managed) / std::max(1e-9, perFrame(bare)));
    XCloseDisplay(user);
    return bench::exitStatus();
}
