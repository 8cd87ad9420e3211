// The lock over a full-screen video background against the same lock over a
// still picture, as a user sees and types at it: the lock runs in a process
// of its own on a nested X server (Xephyr) inside a virtual one, with no
// compositing manager, under xcompmgr and under picom; this program reads
// the nested server's window on the outer server, as the user's eyes, and
// types on the outer server's keyboard, which the nested server takes as
// genuine keys, so the lock's input guard lets them through. The lock is put
// together as the application puts it together: input guard, window guard,
// paint watch, cover and backgrounds. The video is a 1920x1080 clip at 30
// frames a second looping on a 1920x1080 screen, every pixel but those under
// a disc crossing the middle changing from frame to frame; the still picture
// is its first frame. Still and video are taken in turns, each lock in a
// fresh nested server, and each measured over the same wall time once it
// shows; then the right password is typed.
//
// Figures and aims, the video against the still picture under the same
// manager (medians of the rounds):
//   - keys: from a key pressed on the keyboard to the password field holding
//     it (the lock reports when its field changed, on the clock this program
//     reads); aims: the median at most one frame's time (33 ms) over the
//     still picture's, the worst key at most kKeyWorstMs;
//   - memory: the lock process's peak resident memory; aim: at most
//     kMemoryAimMiB over the still picture's (its players' beside it);
//   - pictures on the screen: how often a patch of the background changes
//     on the outer server, read every 2 ms; aim, quiet only: at least
//     kPicturesAim a second of the clip's 30 (the still picture shows none);
//   - the GUI thread's longest turn in a typical half second: the worst gap
//     between the ticks of a 1 ms timer in the lock process, the time a key
//     may wait there, in each half second measured, and the median of those;
//     aim: at most kTurnAimMs over the still picture's (the worst of all is
//     printed beside it: at load it is mostly a wait for a core);
//   - the unlock: from the Return after the right password to the lock's
//     unlock; aim: within kUnlockAimMs, at load too.
// Beside them, with no aim: the CPU of the lock process and the nested
// server, of the manager, and of the GUI thread's busiest turn.
//
// What showing the video costs against its baseline, which is the lock as it
// was before its background got a player process of its own: another build's
// bench_lock_video (--baseline; scripts/bench.sh builds it from this
// repository's history), whose lock opens, decodes and scales the clip in its
// own process and has no children. Its lock over the same video, under the
// same manager, is taken in turns with ours in each round and measured over
// the same wall time. Figure: the CPU of our lock process and of the player
// processes it started (reaped ones count too) over the video, against the CPU of the baseline's lock
// process over the video; aim: at most kCpuAim times it (the median of the
// rounds' ratios). Both include this program's ticks and keys in the lock.
// With no baseline given, the figure is printed with no aim, and a NOTE.
// Beside it, with no aim: Debian's ffmpeg alone decoding the same clip at its
// own pace, looped, and scaling it to the screen in BGRA with the filters our
// player runs, into nothing, at the player's niceness, taken after the video turns:
//   ffmpeg -threads 2 -filter_threads 1 -stream_loop -1 -re -i clip
//          -vf scale=1920:1080:...,format=bgra -f null -
// against the video's CPU in our lock and its players less theirs over the
// still picture. Any lock pays for painting its pictures, which ffmpeg alone
// does not, so this one shows what the pictures' way to the screen adds.
//
// With --soak=N (N at least 240), instead, one lock over the video for N
// seconds under the first manager given: the resident memory of the lock
// process and of its players, the highest of each minute printed as it ends.
// A player's memory grows in its first minutes while its decoder's pools settle:
// the highest of the minute that ends half way through (the fifth of ten)
// against the highest of the last minute; aim: neither grown by more than
// kSoakGrowthMiB.
//
// usage: bench_lock_video [--seconds=N] [--rounds=N] [--load] [--managers=none,xcompmgr,picom]
//                         [--baseline=PATH] [--soak=N]
//   --load keeps a busy loop on every core for the whole run.
//   --baseline the bench_lock_video of the build before the player, whose lock is measured beside ours.
// (The lock process is this program again, with --lock=KIND: not for use by hand.)

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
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
#include "linux/X11InputGuard.h"
#include "linux/X11LockCover.h"
#include "linux/X11LockPaintWatch.h"
#include "linux/X11LockWindowGuard.h"
#include "linux/X11ScreenCapture.h"

// Xlib last: its macros (None, Bool, ...) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

// A key may come a frame's time later over the video than over a still
// picture, in the middle, and never later than this.
constexpr double kKeyMedianAimMs = 1000.0 / 30;
constexpr double kKeyWorstMs = 150;
constexpr double kMemoryAimMiB = 150;
// Of the clip's 30 pictures a second, at most one in 30 may miss the screen.
constexpr double kPicturesAim = 29;
// The GUI thread's longest turn in a typical half second (the median over the
// half seconds measured), over the video against the still picture. Each
// picture costs the thread one copy to the screen; a read of the screen there
// at every frame (the fault this aim is for) waits on the server on top of it.
// Quiet, the lock takes +4 to +5 ms over the still picture (no manager +4.3,
// xcompmgr +4.6, picom +5.3); with the screen read on the GUI thread at each
// new picture, +42 ms (no manager) and +62 ms (xcompmgr). The aim sits
// between the two. At load 15-20 (other builds and tests) waits for a core
// blur the figure: the lock took +7 to +32 ms there while it still grabbed
// the server around its paints.
constexpr double kTurnAimMs = 25;
constexpr double kUnlockAimMs = 1000;
// From the lock's first picture to the measurement, in every turn.
constexpr int kSettleMs = 8000;
// The lock and its players over the video against the lock that decoded the
// clip itself: taking the file's work out of the lock may cost at most 30 %.
constexpr double kCpuAim = 1.3;
// Over a soak, each process's resident memory may grow by no more than one
// picture of the screen (1920x1080 BGRA, 7.9 MiB) between a minute once
// settled and the last: a picture that is never let go grows it by that at
// once, anything lost per picture by far more over thousands of them.
constexpr double kSoakGrowthMiB = 8;
// The shortest soak: its settled minute (ending half way) starts after the first.
constexpr double kShortestSoak = 240;
// The program that decodes and scales the clip alone, as the lock's player
// does with the same libraries and filters.
const char* const kFfmpeg = "/usr/bin/ffmpeg";
constexpr int kPlayerNice = 10;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kClipFps = 30, kClipFrames = 60;
const char* const kPassword = "secret";

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

QImage clipFrame(int i) {
    QImage frame(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&frame);
    const double t = double(i) / kClipFrames;
    QLinearGradient sky(0, 0, kWidth, kHeight);
    sky.setColorAt(0, QColor::fromHsvF(t, 0.6, 0.5));
    sky.setColorAt(1, QColor::fromHsvF(std::fmod(t + 0.5, 1.0), 0.7, 0.9));
    p.fillRect(frame.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(250, 245, 230));
    p.drawEllipse(QPointF(kWidth * t, kHeight / 2.0), 180, 180);
    return frame;
}

// ---- the lock process ----------------------------------------------------------

// Tells the bench, one line at a time, on its standard output.
void tell(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int runLock(const std::string& kind, const std::filesystem::path& media) {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "bench_lock_video";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    LockBackgroundSettings settings;
    settings.kind = BackgroundEffectKind::media;
    settings.mediaKind = kind == "video" ? BackgroundMediaKind::video : BackgroundMediaKind::image;
    X11InputGuard guard;
    X11LockWindowGuard windowGuard;
    X11LockPaintWatch paintWatch;
    X11LockCover cover;
    X11ScreenCapture capture;
    LockBackgrounds::Services backgroundServices;
    backgroundServices.settings = [&settings] { return settings; };
    backgroundServices.beginMediaAccess = [&media] { return std::make_unique<SecurityScopedAccess>(media); };
    backgroundServices.capture = &capture;
    backgroundServices.player.program = TARNWICK_BACKGROUND_PLAYER;
    backgroundServices.player.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    LockBackgrounds backgrounds(backgroundServices);
    LockScreenOptions options;
    LockerServices services;
    services.options = [&options] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes& c) {
        return std::string_view(reinterpret_cast<const char*>(c.data()), c.size()) == kPassword
                   ? CredentialMatch::password
                   : CredentialMatch::none;
    };
    services.guard = &guard;
    services.windowGuard = &windowGuard;
    services.paintWatch = &paintWatch;
    services.cover = &cover;
    services.background = &backgrounds;
    LockerController controller(services, [](bool) {
        tell("unlocked " + std::to_string(nowNs()));
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    });
    controller.lock(LockTrigger::manual());

    // Shown, with the player's first picture painted.
    QElapsedTimer waited;
    waited.start();
    QLineEdit* field = nullptr;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!controller.panels().empty()) {
            LockScreenPanel* panel = controller.activePanel();
            field = panel ? panel->passwordField() : nullptr;
            auto* window = controller.panels()[0]->window();
            const auto* media = window->findChild<LockMediaBackgroundView*>();
            const bool shows = window->isVisible() && media && !media->frame().isNull();
            if (field && shows && controller.inputEnabled()) break;
        }
        if (waited.elapsed() > 30000) {
            tell("failed: the lock never showed");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QObject::connect(field, &QLineEdit::textChanged, field, [](const QString& text) {
        tell("text " + std::to_string(text.size()) + " " + std::to_string(nowNs()));
    });

    // The GUI thread's turns: every half second, the worst gap between two
    // ticks of a 1 ms timer and the most CPU the thread spent between two.
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed(), worst = 0;
    double lastCpu = bench::threadSeconds(), busiest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
        const double cpu = bench::threadSeconds();
        busiest = std::max(busiest, cpu - lastCpu);
        lastCpu = cpu;
    });
    tick.start(1);
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, &report, [&] {
        char line[128];
        std::snprintf(line, sizeof line, "turn %lld %.2f %.2f", static_cast<long long>(nowNs()), worst / 1e6,
                      busiest * 1e3);
        tell(line);
        worst = 0;
        busiest = 0;
    });
    report.start(500);
    tell("ready");
    return app.exec();
}

// ---- the bench's side -------------------------------------------------------------

class Nested : public test::ChildProcess {
public:
    bool start(const std::string& outer) {
        const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
        const auto number = startAndReadLine(
            {"sh", "-c",
             "DISPLAY=" + outer + " exec Xephyr -displayfd {fd} -nolisten tcp -noreset -screen " + size + "x24"});
        if (number.empty()) return false;
        name = ":" + number;
        return true;
    }
    std::string name;
};

// The lock process, its lines read on a thread of their own.
class LockProcess {
public:
    // `program` is this program, or the baseline's build of it. What it says
    // on its standard error goes to `errors` (the media back end of the
    // baseline's lock talks at every start), for a failure to quote.
    bool start(const std::string& program, const std::string& kind, const std::filesystem::path& media,
               const std::string& display, const std::filesystem::path& errors) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            if (const int e = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); e >= 0) ::dup2(e, 2);
            ::close(fds[0]);
            ::close(fds[1]);
            ::setenv("DISPLAY", display.c_str(), 1);
            const std::string lockArg = "--lock=" + kind, mediaArg = "--media=" + media.string();
            ::execl(program.c_str(), "bench_lock_video", lockArg.c_str(), mediaArg.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            FILE* in = ::fdopen(fd, "r");
            char buffer[512];
            while (in && std::fgets(buffer, sizeof buffer, in)) {
                std::string line(buffer);
                if (!line.empty() && line.back() == '\n') line.pop_back();
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(line);
                }
                changed_.notify_all();
            }
            if (in) std::fclose(in);
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
        return true;
    }
    ~LockProcess() { stop(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
    }
    pid_t pid() const { return pid_; }
    // The first line from `from` on that starts with `prefix`, waiting up to `limit`.
    std::optional<std::string> waitFor(const std::string& prefix, std::size_t from, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].rfind(prefix, 0) == 0) {
                    found = lines_[i];
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

std::optional<double> residentMiB(pid_t pid, const char* field = "VmRSS:") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024;
    }
    return std::nullopt;
}

// The machine's load over the last minute, as /proc has it.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first.empty() ? "?" : first;
}

// The resident memory of the players the lock started (and of what they started).
double playersMiB(pid_t lock) {
    double total = 0;
    for (const pid_t child : bench::childProcesses(lock)) total += residentMiB(child).value_or(0) + playersMiB(child);
    return total;
}

// The nested server's window on the outer one.
Window nestedWindow(Display* outer) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    XQueryTree(outer, DefaultRootWindow(outer), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(outer, children[i], &a) && a.map_state == IsViewable && a.width == kWidth &&
            a.height == kHeight)
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

struct Figures {
    double keyMedianMs = 0, keyWorstMs = 0;
    int keys = 0, keysLost = 0;
    double peakMiB = 0, playersPeakMiB = 0;
    double picturesPerSecond = 0;
    double typicalTurnMs = 0, longestTurnMs = 0, busiestTurnMs = 0;
    double costPercent = 0, managerPercent = 0;
    // The lock process alone, and with the players it started.
    double programPercent = 0, withPlayersPercent = 0;
    double unlockMs = -1;
    // Resident memory once a second, from the start of the measurement.
    struct Resident {
        double at = 0, lockMiB = 0, playersMiB = 0;
    };
    std::vector<Resident> resident;
    // Player processes seen while measured: more than one, and one was started again.
    int players = 0;
    // The machine's load average as the measurement ended.
    std::string load;
};

template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Run {
    std::string manager;
    bool video;
    std::string program = "/proc/self/exe";
};

std::optional<Figures> measure(const Run& run, const std::string& outer, Display* eyes,
                               const std::filesystem::path& clip, const std::filesystem::path& still, double seconds,
                               std::string& failure,
                               const std::function<void(const Figures::Resident&)>& eachSecond = {}) {
    Nested nested;
    if (!nested.start(outer)) {
        failure = "Xephyr could not be started";
        return std::nullopt;
    }
    Window shown = 0;
    if (!waitUntil([&] { return (shown = nestedWindow(eyes)) != 0; }, std::chrono::seconds(10))) {
        failure = "Xephyr's window never showed";
        return std::nullopt;
    }
    XSetInputFocus(eyes, shown, RevertToParent, CurrentTime);
    XSync(eyes, False);
    test::CompositingManager manager;
    if (run.manager != "none") {
        Display* inner = XOpenDisplay(nested.name.c_str());
        const bool managing =
            inner && manager.start(run.manager, nested.name) &&
            waitUntil([&] { return XGetSelectionOwner(inner, XInternAtom(inner, "_NET_WM_CM_S0", False)) != 0; },
                      std::chrono::seconds(20));
        if (inner) XCloseDisplay(inner);
        if (!managing) {
            failure = run.manager + " never started managing";
            return std::nullopt;
        }
    }
    LockProcess lock;
    const std::filesystem::path errors = clip.parent_path() / "lock-errors.txt";
    if (!lock.start(run.program, run.video ? "video" : "still", run.video ? clip : still, nested.name, errors) ||
        !lock.waitFor("ready", 0, std::chrono::seconds(40))) {
        std::ifstream in(errors);
        std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (said.size() > 2000) said.erase(0, said.size() - 2000);
        failure = "the lock never showed" + (said.empty() ? "" : "; it said:\n" + said);
        return std::nullopt;
    }
    // Past the manager's first paints and the player's start: ffmpeg falls
    // behind the clip while it starts and then plays faster than the clip
    // until it has caught up (-re), a few seconds in all, longer at load.
    // The figures are those of the video as it plays from then on.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));

    // What the eyes see: a patch of the background, away from the lock's words
    // and below the disc's way: the disc covers the middle of the left edge
    // for 7 of the clip's 60 frames, so a patch there sees at most 27 of the
    // 30 pictures a second.
    std::atomic<bool> measuring{true};
    std::atomic<int> pictures{0};
    std::thread eye([&] {
        Display* d = XOpenDisplay(outer.c_str());
        if (!d) return;
        std::vector<unsigned long> before;
        while (measuring) {
            XImage* patch = XGetImage(d, shown, 24, kHeight - 100, 16, 16, AllPlanes, ZPixmap);
            if (patch) {
                std::vector<unsigned long> now;
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 16; ++x) now.push_back(XGetPixel(patch, x, y) & 0xffffff);
                XDestroyImage(patch);
                if (!before.empty() && now != before) ++pictures;
                before = std::move(now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        XCloseDisplay(d);
    });
    // The hands: a key every 120 to 200 ms, a letter and then a backspace, so the field holds one at most.
    std::vector<std::int64_t> pressed;
    std::thread hands([&] {
        Display* d = XOpenDisplay(outer.c_str());
        if (!d) return;
        std::minstd_rand random(12345);
        bool letter = true;
        while (measuring) {
            const KeyCode code = XKeysymToKeycode(d, letter ? XK_a : XK_BackSpace);
            pressed.push_back(nowNs());
            XTestFakeKeyEvent(d, code, True, CurrentTime);
            XTestFakeKeyEvent(d, code, False, CurrentTime);
            XSync(d, False);
            letter = !letter;
            std::this_thread::sleep_for(std::chrono::milliseconds(120 + random() % 80));
        }
        // End with the field empty.
        if (!letter) {
            XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_BackSpace), True, CurrentTime);
            XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_BackSpace), False, CurrentTime);
            XSync(d, False);
        }
        XCloseDisplay(d);
    });
    Figures f;
    const auto own0 = bench::processCpuSeconds(lock.pid()), server0 = bench::processCpuSeconds(nested.pid()),
               manager0 = bench::processCpuSeconds(manager.pid()),
               withPlayers0 = bench::processTreeCpuSeconds(lock.pid());
    const std::int64_t from = nowNs();
    double peak = 0, playersPeak = 0;
    std::set<pid_t> players;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto nextSecond = start;
    while (Clock::now() < end) {
        const double lockMiB = residentMiB(lock.pid()).value_or(0), playersNow = playersMiB(lock.pid());
        for (const pid_t child : bench::childProcesses(lock.pid())) players.insert(child);
        peak = std::max(peak, lockMiB);
        playersPeak = std::max(playersPeak, playersNow);
        if (Clock::now() >= nextSecond) {
            f.resident.push_back({std::chrono::duration<double>(Clock::now() - start).count(), lockMiB, playersNow});
            if (eachSecond) eachSecond(f.resident.back());
            nextSecond += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::int64_t to = nowNs();
    f.load = loadAverage();
    const auto own1 = bench::processCpuSeconds(lock.pid()), server1 = bench::processCpuSeconds(nested.pid()),
               manager1 = bench::processCpuSeconds(manager.pid()),
               withPlayers1 = bench::processTreeCpuSeconds(lock.pid());
    measuring = false;
    eye.join();
    hands.join();
    // The last keys' changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const double wall = double(to - from) / 1e9;
    f.picturesPerSecond = pictures / wall;
    // The kernel's own high-water mark catches a peak between two samples.
    f.peakMiB = std::max(peak, residentMiB(lock.pid(), "VmHWM:").value_or(0));
    f.playersPeakMiB = playersPeak;
    f.players = int(players.size());
    if (own0 && own1 && server0 && server1) f.costPercent = 100 * (*own1 - *own0 + *server1 - *server0) / wall;
    if (manager0 && manager1) f.managerPercent = 100 * (*manager1 - *manager0) / wall;
    if (own0 && own1) f.programPercent = 100 * (*own1 - *own0) / wall;
    if (withPlayers0 && withPlayers1) f.withPlayersPercent = 100 * (*withPlayers1 - *withPlayers0) / wall;
    // Each key against the field's change it made, in order.
    std::vector<std::int64_t> changed;
    std::vector<double> turns;
    double busiest = 0;
    for (const std::string& line : lock.lines()) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "text") {
            long long length = 0, at = 0;
            in >> length >> at;
            changed.push_back(at);
        } else if (word == "turn") {
            long long at = 0;
            double worstMs = 0, busiestMs = 0;
            in >> at >> worstMs >> busiestMs;
            // Turns reported within the measurement, each half a second's.
            if (at > from + 500'000'000 && at <= to) {
                turns.push_back(worstMs);
                busiest = std::max(busiest, busiestMs);
            }
        }
    }
    f.typicalTurnMs = bench::median(turns);
    f.longestTurnMs = turns.empty() ? 0 : *std::max_element(turns.begin(), turns.end());
    f.busiestTurnMs = busiest;
    std::vector<double> delays;
    for (std::size_t i = 0; i < pressed.size(); ++i) {
        if (i < changed.size()) {
            delays.push_back(double(changed[i] - pressed[i]) / 1e6);
        } else {
            ++f.keysLost;
        }
    }
    f.keys = int(delays.size());
    f.keyMedianMs = bench::median(delays);
    f.keyWorstMs = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());

    // The right password, typed as a user types it.
    {
        Display* d = XOpenDisplay(outer.c_str());
        const std::size_t before = lock.lines().size();
        std::int64_t returned = 0;
        for (const char* c = kPassword; *c; ++c) {
            const KeyCode code = XKeysymToKeycode(d, KeySym(*c));
            XTestFakeKeyEvent(d, code, True, CurrentTime);
            XTestFakeKeyEvent(d, code, False, CurrentTime);
            XSync(d, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        returned = nowNs();
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Return), True, CurrentTime);
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Return), False, CurrentTime);
        XSync(d, False);
        XCloseDisplay(d);
        if (const auto unlocked = lock.waitFor("unlocked", before, std::chrono::seconds(60))) {
            f.unlockMs = double(std::stoll(unlocked->substr(9)) - returned) / 1e6;
        }
    }
    lock.stop();
    manager.stop();
    return f;
}

// ffmpeg alone decoding and scaling the clip as the lock's player has it do, into nothing, past the same first moments as a lock and
// then for the same wall time. Its CPU, in % of a core.
std::optional<double> measureFfmpeg(const std::filesystem::path& clip, double seconds, std::string& failure) {
    const std::string size = std::to_string(kWidth) + ":" + std::to_string(kHeight);
    const std::string filters =
        "scale=" + size + ":force_original_aspect_ratio=increase:flags=bicubic,crop=" + size + ",setsar=1,format=bgra";
    std::vector<std::string> args = {"ffmpeg",   "-nostdin",       "-hide_banner", "-loglevel", "error",
                                     "-nostats", "-filter_threads", "1",          "-threads",  "2"};
    args.insert(args.end(), {"-stream_loop", "-1", "-re", "-i", "file:" + clip.string()});
    args.insert(args.end(), {"-map", "0:v:0", "-an", "-sn", "-dn", "-vf", filters, "-fps_mode", "passthrough"});
    args.insert(args.end(), {"-f", "null", "-"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpriority(PRIO_PROCESS, 0, kPlayerNice);
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::execv(kFfmpeg, argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        failure = "ffmpeg could not be started";
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const auto cpu0 = bench::processCpuSeconds(pid);
    const std::int64_t from = nowNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto cpu1 = bench::processCpuSeconds(pid);
    const std::int64_t to = nowNs();
    // Still running: an ended one is a zombie here until reaped, its figures frozen.
    const bool ran = ::waitpid(pid, nullptr, WNOHANG) == 0;
    if (ran) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (!ran || !cpu0 || !cpu1) {
        failure = "ffmpeg ended before its time";
        return std::nullopt;
    }
    return 100 * (*cpu1 - *cpu0) / (double(to - from) / 1e9);
}

void printRun(const std::string& what, const std::string& manager, const Figures& f) {
    std::printf(
        "%s, %s: keys %.1f ms median, %.1f ms worst (%d keys, %d lost); %.1f pictures a second; peak %.0f MiB, "
        "its players %.0f MiB (%d seen); longest turn %.1f ms in a typical half second, %.1f ms at worst (busiest %.1f "
        "ms of CPU); lock and its server %.0f %% of a core, manager %.0f %%; lock %.0f %%, with its players %.0f %%; "
        "unlock %.0f ms; load %s\n",
        what.c_str(), manager.c_str(), f.keyMedianMs, f.keyWorstMs, f.keys, f.keysLost, f.picturesPerSecond, f.peakMiB,
        f.playersPeakMiB, f.players, f.typicalTurnMs, f.longestTurnMs, f.busiestTurnMs, f.costPercent, f.managerPercent,
        f.programPercent, f.withPlayersPercent, f.unlockMs, f.load.c_str());
    std::fflush(stdout);
}

// One lock over the video for `seconds`: the memory of the lock and of its
// players in a settled minute against the last.
int soak(const std::string& outer, Display* eyes, const std::filesystem::path& clip, const std::string& manager,
         double seconds) {
    std::printf("the lock over a %dx%d clip at %d fps on a nested %dx%d screen under %s for %.0f s\n", kWidth, kHeight,
                kClipFps, kWidth, kHeight, manager.c_str(), seconds);
    std::fflush(stdout);
    // The highest of each whole minute, printed as it ends.
    struct Minute {
        double lockMiB = 0, playersMiB = 0;
    };
    std::vector<Minute> minutes;
    Minute current;
    int minute = 0;
    const auto endMinute = [&] {
        minutes.push_back(current);
        std::printf("  minute %2d: lock %.1f MiB, its players %.1f MiB (the highest; load %s)\n", minute + 1,
                    current.lockMiB, current.playersMiB, loadAverage().c_str());
        std::fflush(stdout);
        current = {};
    };
    const auto eachSecond = [&](const Figures::Resident& r) {
        if (int(r.at / 60) > minute) {
            endMinute();
            minute = int(r.at / 60);
        }
        current.lockMiB = std::max(current.lockMiB, r.lockMiB);
        current.playersMiB = std::max(current.playersMiB, r.playersMiB);
    };
    std::string failure;
    const auto f = measure({manager, true}, outer, eyes, clip, {}, seconds, failure, eachSecond);
    if (!f) {
        std::printf("lock video soak (%s): %s: not measured: %s\n", manager.c_str(), failure.c_str(),
                    bench::verdict(false));
        return bench::exitStatus();
    }
    // The samples stop before the soak's last second: its last minute has no
    // later sample to end it.
    if (current.lockMiB > 0 || current.playersMiB > 0) endMinute();
    printRun("soak", manager, *f);
    // The minute that ends half way through, and the last whole one.
    const std::size_t settled = std::size_t(seconds / 120) - 1, last = std::size_t(seconds / 60) - 1;
    for (const auto& [name, field] :
         {std::pair{"the lock", &Minute::lockMiB}, std::pair{"its players", &Minute::playersMiB}}) {
        const bool measured = last < minutes.size() && minutes[settled].*field > 0 && minutes[last].*field > 0;
        const double early = measured ? minutes[settled].*field : 0, late = measured ? minutes[last].*field : 0;
        std::printf(
            "%s: resident memory of %s, the highest of minute %zu against of minute %zu: %+.1f MiB (%.1f vs %.1f MiB; "
            "%d players seen; target at most %+.0f MiB): %s\n",
            manager.c_str(), name, last + 1, settled + 1, late - early, late, early, f->players, kSoakGrowthMiB,
            bench::verdict(measured && late - early <= kSoakGrowthMiB));
    }
    std::printf("%s: the right password to the unlock after the soak %.0f ms (target at most %.0f ms): %s\n",
                manager.c_str(), f->unlockMs, kUnlockAimMs,
                bench::verdict(f->unlockMs >= 0 && f->unlockMs <= kUnlockAimMs));
    return bench::exitStatus();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 8, soakSeconds = 0;
    int rounds = 3;
    bool load = false;
    std::vector<std::string> managers{"none", "xcompmgr", "picom"};
    std::string lockKind, baseline;
    std::filesystem::path media;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--seconds=", 0) == 0) {
            seconds = std::strtod(a.c_str() + 10, nullptr);
        } else if (a.rfind("--rounds=", 0) == 0) {
            rounds = std::atoi(a.c_str() + 9);
        } else if (a == "--load") {
            load = true;
        } else if (a.rfind("--managers=", 0) == 0) {
            managers.clear();
            std::istringstream list(a.substr(11));
            for (std::string m; std::getline(list, m, ',');) managers.push_back(m);
        } else if (a.rfind("--soak=", 0) == 0) {
            soakSeconds = std::strtod(a.c_str() + 7, nullptr);
        } else if (a.rfind("--lock=", 0) == 0) {
            lockKind = a.substr(7);
        } else if (a.rfind("--media=", 0) == 0) {
            media = a.substr(8);
        } else if (a.rfind("--baseline=", 0) == 0) {
            baseline = a.substr(11);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds=N] [--rounds=N] [--load] [--managers=none,xcompmgr,picom] "
                         "[--baseline=PATH] [--soak=N]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!lockKind.empty()) return runLock(lockKind, media);
    if (!(seconds > 0) || rounds < 1 || managers.empty()) return 2;
    if (soakSeconds != 0 && !(soakSeconds >= kShortestSoak)) {
        std::fprintf(stderr, "%s: a soak takes at least %.0f s\n", argv[0], kShortestSoak);
        return 2;
    }
    if (!baseline.empty() && ::access(baseline.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s: the baseline %s is not a program\n", argv[0], baseline.c_str());
        return 2;
    }

    test::TempFolder folder;
    const std::filesystem::path clip = folder.path() / "clip.avi", still = folder.path() / "still.png";
    {
        int qtArgc = 1;
        char name[] = "bench_lock_video";
        char* qtArgv[] = {name, nullptr};
        QCoreApplication app(qtArgc, qtArgv);
        std::vector<QImage> frames;
        for (int i = 0; i < kClipFrames; ++i) frames.push_back(clipFrame(i));
        test::writeVideo(clip, frames, kClipFps);
        frames.front().save(QString::fromStdString(still.string()), "PNG");
    }
    test::VirtualDisplay outer;
    if (!outer.start(kWidth, kHeight)) {
        std::printf("lock video: Xvfb could not be started: not measured\n");
        return 1;
    }
    Display* eyes = XOpenDisplay(outer.name().c_str());
    if (!eyes) return 1;

    std::atomic<bool> busy{load};
    std::vector<std::thread> loops;
    if (load) {
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
            loops.emplace_back([&busy] {
                volatile std::uint64_t n = 0;
                while (busy.load(std::memory_order_relaxed)) n = n + 1;
            });
    }
    const auto stopLoad = [&] {
        busy = false;
        for (auto& t : loops) t.join();
        loops.clear();
    };
    if (soakSeconds > 0) {
        const int status = soak(outer.name(), eyes, clip, managers.front(), soakSeconds);
        stopLoad();
        XCloseDisplay(eyes);
        return status;
    }
    std::printf(
        "the lock over a %dx%d clip at %d fps against its first frame as a still picture, against %s%s over the same "
        "clip, and against ffmpeg decoding and scaling the clip alone, on a nested %dx%d screen: %.0f s measured per "
        "turn, %d rounds%s\n",
        kWidth, kHeight, kClipFps, baseline.empty() ? "no baseline lock" : "the baseline lock ", baseline.c_str(),
        kWidth, kHeight, seconds, rounds, load ? ", a busy loop on every core" : "");
    if (baseline.empty()) std::printf("NOTE: no --baseline given: the lock's CPU over the video has no aim\n");
    std::fflush(stdout);

    struct Series {
        std::vector<Figures> still, video, baseline;
        std::vector<double> ffmpegPercent;
    };
    // Still, video, the baseline's video and ffmpeg alone, in turns.
    enum class Turn { still, video, baseline };
    std::vector<Turn> turns{Turn::still, Turn::video};
    if (!baseline.empty()) turns.push_back(Turn::baseline);
    const auto turnName = [](Turn t) {
        return t == Turn::still ? "still" : t == Turn::video ? "video" : "video (baseline)";
    };
    std::vector<Series> series(managers.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t m = 0; m < managers.size(); ++m) {
            for (const Turn turn : turns) {
                std::string failure;
                Run run{managers[m], turn != Turn::still};
                if (turn == Turn::baseline) run.program = baseline;
                const auto f = measure(run, outer.name(), eyes, clip, still, seconds, failure);
                if (!f) {
                    std::printf("lock video (%s, %s): %s: not measured: %s\n", managers[m].c_str(), turnName(turn),
                                failure.c_str(), bench::verdict(false));
                    stopLoad();
                    return 1;
                }
                (turn == Turn::still   ? series[m].still
                 : turn == Turn::video ? series[m].video
                                       : series[m].baseline)
                    .push_back(*f);
                printRun("round " + std::to_string(round + 1) + ", " + managers[m], turnName(turn), *f);
            }
            std::string failure;
            const auto alone = measureFfmpeg(clip, seconds, failure);
            if (!alone) {
                std::printf("lock video (%s, ffmpeg alone): %s: not measured: %s\n", managers[m].c_str(),
                            failure.c_str(), bench::verdict(false));
                stopLoad();
                return 1;
            }
            series[m].ffmpegPercent.push_back(*alone);
            std::printf("round %d, %s, ffmpeg alone: %.0f %% of a core; load %s\n", round + 1, managers[m].c_str(),
                        *alone, loadAverage().c_str());
            std::fflush(stdout);
        }
    }
    stopLoad();

    const auto medianOf = [](const std::vector<Figures>& runs, double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : runs) values.push_back(f.*field);
        return bench::median(values);
    };
    const auto worstOf = [](const std::vector<Figures>& runs, double Figures::*field) {
        double worst = 0;
        for (const Figures& f : runs) worst = std::max(worst, f.*field);
        return worst;
    };
    for (std::size_t m = 0; m < managers.size(); ++m) {
        const Series& s = series[m];
        const char* name = managers[m].c_str();
        const double keyVideo = medianOf(s.video, &Figures::keyMedianMs),
                     keyStill = medianOf(s.still, &Figures::keyMedianMs);
        std::printf(
            "%s: keys to the field, video - still = %+.1f ms (%.1f vs %.1f ms, medians; target at most %+.1f ms): %s\n",
            name, keyVideo - keyStill, keyVideo, keyStill, kKeyMedianAimMs,
            bench::verdict(keyVideo - keyStill <= kKeyMedianAimMs));
        const double worst = worstOf(s.video, &Figures::keyWorstMs);
        std::printf("%s: worst key to the field over the video %.1f ms (still %.1f ms; target at most %.0f ms): %s\n",
                    name, worst, worstOf(s.still, &Figures::keyWorstMs), kKeyWorstMs,
                    bench::verdict(worst <= kKeyWorstMs));
        const double memVideo = medianOf(s.video, &Figures::peakMiB), memStill = medianOf(s.still, &Figures::peakMiB);
        std::printf(
            "%s: peak memory of the lock, video - still = %+.0f MiB (%.0f vs %.0f MiB, medians, its players' %.0f MiB "
            "beside it; target at most %+.0f MiB): %s\n",
            name, memVideo - memStill, memVideo, memStill, medianOf(s.video, &Figures::playersPeakMiB), kMemoryAimMiB,
            bench::verdict(memVideo - memStill <= kMemoryAimMiB));
        const double pictures = medianOf(s.video, &Figures::picturesPerSecond);
        if (load) {
            std::printf(
                "%s: pictures on the screen %.1f a second over the video, %.1f over the still picture (no aim at "
                "load)\n",
                name, pictures, medianOf(s.still, &Figures::picturesPerSecond));
        } else {
            std::printf(
                "%s: pictures on the screen %.1f a second over the video, %.1f over the still picture (target at "
                "least %.0f): %s\n",
                name, pictures, medianOf(s.still, &Figures::picturesPerSecond), kPicturesAim,
                bench::verdict(pictures >= kPicturesAim));
        }
        const double turnVideo = medianOf(s.video, &Figures::typicalTurnMs),
                     turnStill = medianOf(s.still, &Figures::typicalTurnMs);
        std::printf(
            "%s: GUI thread's longest turn in a typical half second, video - still = %+.1f ms (%.1f vs %.1f ms, "
            "medians; at worst %.1f vs %.1f ms, busiest %.1f vs %.1f ms of CPU; target at most %+.0f ms): %s\n",
            name, turnVideo - turnStill, turnVideo, turnStill, medianOf(s.video, &Figures::longestTurnMs),
            medianOf(s.still, &Figures::longestTurnMs), medianOf(s.video, &Figures::busiestTurnMs),
            medianOf(s.still, &Figures::busiestTurnMs), kTurnAimMs,
            bench::verdict(turnVideo - turnStill <= kTurnAimMs));
        double unlock = 0;
        for (const auto* runs : {&s.still, &s.video})
            for (const Figures& f : *runs) unlock = f.unlockMs < 0 ? 1e9 : std::max(unlock, f.unlockMs);
        std::printf("%s: the right password to the unlock, worst %.0f ms (target at most %.0f ms): %s\n", name, unlock,
                    kUnlockAimMs, bench::verdict(unlock <= kUnlockAimMs));
        std::printf(
            "%s: lock and its server %.0f %% of a core over the video, %.0f %% over the still picture; "
            "manager %.0f %% and %.0f %% (medians, no aim)\n",
            name, medianOf(s.video, &Figures::costPercent), medianOf(s.still, &Figures::costPercent),
            medianOf(s.video, &Figures::managerPercent), medianOf(s.still, &Figures::managerPercent));
        // Each round's video against the baseline lock's over the same video in the same round.
        std::vector<double> ratios;
        for (std::size_t i = 0; i < s.video.size() && i < s.baseline.size(); ++i)
            ratios.push_back(s.baseline[i].withPlayersPercent > 0
                                 ? s.video[i].withPlayersPercent / s.baseline[i].withPlayersPercent
                                 : 1e9);
        const double ours = medianOf(s.video, &Figures::withPlayersPercent);
        if (ratios.empty()) {
            std::printf(
                "%s: the lock and its players over the video %.1f %% of a core, the lock %.1f %% of it (medians; no "
                "baseline lock, no aim)\n",
                name, ours, medianOf(s.video, &Figures::programPercent));
        } else {
            const double ratio = bench::median(ratios);
            std::printf(
                "%s: the lock and its players over the video %.1f %% of a core (the lock %.1f %% of it) against the "
                "lock that decoded the clip itself %.1f %%, %.1f vs %.1f pictures a second: x%.2f (medians; the "
                "rounds' ratios",
                name, ours, medianOf(s.video, &Figures::programPercent),
                medianOf(s.baseline, &Figures::withPlayersPercent), pictures,
                medianOf(s.baseline, &Figures::picturesPerSecond), ratio);
            for (const double r : ratios) std::printf(" %.2f", r);
            std::printf("; target at most x%.2f): %s\n", kCpuAim, bench::verdict(ratio <= kCpuAim));
        }
        // Beside it: the video's own cost in our lock and its players against ffmpeg's alone.
        std::vector<double> aloneRatios, videoCost;
        for (std::size_t i = 0; i < s.video.size() && i < s.still.size() && i < s.ffmpegPercent.size(); ++i) {
            videoCost.push_back(s.video[i].withPlayersPercent - s.still[i].withPlayersPercent);
            aloneRatios.push_back(s.ffmpegPercent[i] > 0 ? videoCost.back() / s.ffmpegPercent[i] : 1e9);
        }
        std::printf(
            "%s: the video's CPU in the lock and its players, %.1f %% of a core (less %.1f %% over the still "
            "picture) against ffmpeg decoding and scaling the clip alone %.1f %%: x%.2f (medians; the rounds' ratios",
            name, bench::median(videoCost), medianOf(s.still, &Figures::withPlayersPercent),
            bench::median(s.ffmpegPercent), bench::median(aloneRatios));
        for (const double r : aloneRatios) std::printf(" %.2f", r);
        std::printf("; no aim: any lock pays for painting)\n");
    }
    XCloseDisplay(eyes);
    return bench::exitStatus();
}
