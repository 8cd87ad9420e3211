// The real Tarnwick locked over a background file of the user's that does
// its worst: on a share that stops answering (every call, or only reads),
// a file that crashes or confuses its decoder, a player killed while it
// plays. Whatever the file does, the lock comes at the hot key and covers
// the screen in its usual time, no key reaches the desktop, the password
// typed for real unlocks within a second, the program never dies, and the
// next lock comes and goes the same way. Healthy clips play, in their own
// colours, so that no case passes by showing nothing.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HangingShare.h"
#include "ProcessRunner.h"
#include "RealLock.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::kDesktop;

// Makes a clip with Debian's ffmpeg from its own test sources; the arguments
// go between the source and the file.
bool makeClip(const std::filesystem::path& file, const std::string& source, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file.string());
    const auto made = ProcessRunner::run("/usr/bin/ffmpeg", args, 120);
    EXPECT_EQ(made.status, 0) << made.stderrText;
    return made.status == 0;
}

// A clip that alternates between red and blue every tenth of a second, for a
// few seconds: what the screen shows beside the panel keeps changing.
bool makeBlinkingClip(const std::filesystem::path& file) {
    return makeClip(file,
                    "color=c=0xC81E1E:s=320x240:r=20:d=4[r];color=c=0x1E28C8:s=320x240:r=20:d=4[b];"
                    "[r][b]blend=all_expr='if(lt(mod(T,0.2),0.1),A,B)'",
                    {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"});
}

class LockMediaPlayerTest : public test::RealLock {
protected:
    void SetUp() override {
        RealLock::SetUp();
        // Players whose parent has gone are handed to this test to reap, so
        // that none is left behind as a zombie of nobody's.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override {
        // The share first: a program stuck on it could not be stopped.
        share.release();
        supervisor.reset();
        reapOrphans();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        RealLock::TearDown();
    }

    static void reapOrphans() {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // The lock's background: `file` as a video (or picture), a burgundy swatch
    // for a file that is not there; locked by the hot key, not at the start.
    void useBackground(const std::filesystem::path& file, const char* kind = "video") {
        put(root() / "config" / "app.tarnwick.Tarnwick" / "defaults.json",
            std::string(R"({"backgroundEffectKind":"media","backgroundMediaKind":")") + kind +
                R"(","backgroundColorID":"burgundy","backgroundMediaPath":")" + file.string() + R"("})");
        std::filesystem::remove(LockState::markerURL());
    }

    void startSteady() {
        runUnderTheUnit();
        const auto steadyBy = Clock::now() + 30s;
        while (!supervisor->steady() && Clock::now() < steadyBy) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(supervisor->steady()) << supervisor->summary();
    }

    // The processes Tarnwick started that are still there (its players).
    std::set<pid_t> children() const {
        std::set<pid_t> found;
        const pid_t parent = supervisor ? supervisor->pid() : 0;
        DIR* proc = ::opendir("/proc");
        if (!proc) return found;
        for (dirent* entry; (entry = ::readdir(proc)) != nullptr;) {
            const pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string text;
            std::getline(stat, text);
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
                found.insert(pid);
        }
        ::closedir(proc);
        return found;
    }

    // Those of them that play the clip (not the short-lived one that measures
    // its brightness): the processes that stand for "the player".
    std::set<pid_t> clipPlayers() const {
        std::set<pid_t> found;
        for (pid_t pid : children()) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
            std::string program, mode;
            std::getline(in, program, '\0');
            std::getline(in, mode, '\0');
            if (mode == "video") found.insert(pid);
        }
        return found;
    }

    bool gone(pid_t pid) const { return !std::filesystem::exists("/proc/" + std::to_string(pid) + "/cmdline"); }

    // Waits until what the screen shows beside the panel has changed `times` times.
    bool keepsChanging(int times, std::chrono::seconds limit = 20s) {
        const auto until = Clock::now() + limit;
        int changes = 0;
        for (QColor last = shownAt(); changes < times && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
            const QColor now = shownAt();
            changes += now != last;
            last = now;
        }
        return changes >= times;
    }

    struct Locked {
        Clock::duration covered{};  // from the hot key until the desktop was covered
        int desktopFrames = 0;      // while locked
        int keysThrough = 0;
        std::optional<Clock::duration> unlock;  // from the password's Return
    };
    // The n-th lock since the start, by the hot key, held for `hold` while
    // `whileLocked` runs and keys are typed, then unlocked with the password.
    Locked lockHoldAndUnlock(int n, std::chrono::milliseconds hold, const std::function<void()>& whileLocked = {}) {
        Locked result;
        keysReachingTheDesktop();
        const auto pressed = Clock::now();
        for (const char* name : {"Control_L", "Alt_L", "Super_L", "l"}) key(name, true);
        for (const char* name : {"l", "Super_L", "Alt_L", "Control_L"}) key(name, false);
        const auto limit = pressed + 20s;
        while ((logged("event tap installed") < n || desktopShows()) && Clock::now() < limit)
            std::this_thread::sleep_for(10ms);
        result.covered = Clock::now() - pressed;
        // What the hot key itself sent there before the lock took the keyboard.
        keysReachingTheDesktop();
        if (whileLocked) whileLocked();
        // Typed while locked (a handful, which the password's backspaces take back).
        const auto until = Clock::now() + hold;
        int typed = 0;
        while (Clock::now() < until) {
            result.desktopFrames += desktopShows();
            if (typed++ < 5) typeAKey();
            std::this_thread::sleep_for(20ms);
        }
        result.keysThrough = keysReachingTheDesktop();
        result.unlock = unlockWithThePassword();
        return result;
    }

    void expectSound(const Locked& locked, const std::string& what) {
        EXPECT_LT(locked.covered, 3s) << what << ": the lock covered the screen after "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(locked.covered).count()
                                      << " ms";
        EXPECT_EQ(locked.desktopFrames, 0) << what << ": frames showing the desktop while locked";
        EXPECT_EQ(locked.keysThrough, 0) << what << ": keys that reached the desktop";
        ASSERT_TRUE(locked.unlock.has_value()) << what << ": the password never unlocked; " << supervisor->summary();
        EXPECT_LT(*locked.unlock, 1s) << what;
    }

    test::HangingShare share;
};

// ---- a share that stops answering ------------------------------------------------

struct ShareCase {
    const char* name;
    bool everything;  // every call hangs, or only reads
};

class HangingShareLock : public LockMediaPlayerTest, public testing::WithParamInterface<ShareCase> {};

TEST_P(HangingShareLock, NeitherKeepsTheLockAwayNorHoldsTheUnlock) {
    const ShareCase& c = GetParam();
    const auto served = root() / "served";
    std::filesystem::create_directories(served);
    ASSERT_TRUE(makeBlinkingClip(served / "clip.mp4"));
    if (!share.mount(served, root() / "share")) GTEST_SKIP() << "FUSE cannot be mounted here";
    useBackground(root() / "share" / "clip.mp4");
    startSteady();
    // The program is up and has the share answering; now its server goes away.
    if (c.everything) {
        share.hangEverything();
    } else {
        share.hangReads();
    }
    const pid_t program = supervisor->pid();

    std::set<pid_t> players;
    QColor shown;
    const auto first = lockHoldAndUnlock(1, 1500ms, [&] {
        const auto by = Clock::now() + 5s;
        while (children().empty() && Clock::now() < by) std::this_thread::sleep_for(20ms);
        players = children();
        shown = shownAt();
        screenshot(std::string("lock-hanging-share-") + c.name);
    });
    expectSound(first, "first lock");
    EXPECT_FALSE(players.empty()) << "control: a player was started for the clip";
    EXPECT_EQ(shown, QColor(Qt::black)) << "control: nothing of the clip came";

    std::this_thread::sleep_for(3s);
    const auto second = lockHoldAndUnlock(2, 1500ms, [&] {
        for (pid_t pid : children()) players.insert(pid);
    });
    expectSound(second, "second lock");
    EXPECT_EQ(supervisor->pid(), program) << "the program was ended; " << supervisor->summary();
    EXPECT_EQ(supervisor->starts(), 1) << supervisor->summary();

    // Stuck players do not keep the program from quitting. (Were the program
    // stuck itself, the share is let go after a while so that the test ends.)
    const auto quitting = Clock::now();
    std::atomic<bool> quit = false;
    std::thread rescue([&] {
        const auto by = Clock::now() + 15s;
        while (!quit && Clock::now() < by) std::this_thread::sleep_for(20ms);
        if (!quit) share.hangEverything(), ::kill(share.pid(), SIGKILL);
    });
    supervisor.reset();
    quit = true;
    rescue.join();
    EXPECT_LT(Clock::now() - quitting, 10s) << "the program's quit waited";
    // Let go, the share ends every call still waiting on it: nothing is left.
    share.release();
    const auto by = Clock::now() + 10s;
    const auto anyLeft = [&] {
        reapOrphans();
        return std::any_of(players.begin(), players.end(), [&](pid_t pid) { return !gone(pid); });
    };
    while (anyLeft() && Clock::now() < by) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(anyLeft()) << "a player outlived the share";
}

INSTANTIATE_TEST_SUITE_P(Shares, HangingShareLock,
                         testing::Values(ShareCase{"every_call_hangs", true}, ShareCase{"only_reads_hang", false}),
                         [](const testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

// ---- files that break their decoder, and players that die ----------------------------

struct FileCase {
    const char* name;
    const char* kind;  // video or image
    // Writes the file; true when it could.
    std::function<bool(const std::filesystem::path& folder, std::filesystem::path& file)> make;
    // What the screen then shows beside the panel: a colour (within a few
    // levels), that it keeps changing, or anything but the desktop.
    std::optional<QColor> colour;
    bool changes = false;
    int killWith = 0;  // a signal sent to the player once it plays
};

bool writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
    return true;
}

std::vector<FileCase> fileCases() {
    using P = std::filesystem::path;
    return {
        {"mjpeg_sampling_changes_midstream", "video",
         [](const P& folder, P& file) {
             // Two runs of Motion-JPEG pictures, 4:2:2 then 4:2:0, in one stream.
             const P a = folder / "a.mjpeg", b = folder / "b.mjpeg", both = folder / "both.mjpeg";
             if (!makeClip(a, "color=c=0x20A040:s=320x240:r=10:d=1",
                           {"-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-f", "mjpeg"}) ||
                 !makeClip(b, "color=c=0x1E28C8:s=320x240:r=10:d=1",
                           {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "mjpeg"}))
                 return false;
             {
                 std::ofstream out(both, std::ios::binary);
                 out << std::ifstream(a, std::ios::binary).rdbuf() << std::ifstream(b, std::ios::binary).rdbuf();
             }
             file = folder / "changes.avi";
             const auto muxed = ProcessRunner::run(
                 "/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "mjpeg", "-framerate", "10", "-i",
                                     both.string(), "-c", "copy", file.string()},
                 60);
             return muxed.status == 0;
         },
         {}},
        {"audio_with_a_cover_picture", "video",
         [](const P& folder, P& file) {
             const P cover = folder / "cover.png";
             file = folder / "song.mp3";
             if (!makeClip(cover, "color=c=0x20A040:s=64x64:d=1", {"-frames:v", "1"})) return false;
             const auto made = ProcessRunner::run(
                 "/usr/bin/ffmpeg",
                 {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=d=2", "-i", cover.string(), "-map",
                  "0", "-map", "1", "-c:v", "mjpeg", "-disposition:v", "attached_pic", file.string()},
                 60);
             return made.status == 0;
         },
         {}},
        {"mpeg4_part2_in_nut", "video",
         [](const P& folder, P& file) {
             file = folder / "clip.nut";
             return makeClip(file, "color=c=0x20A040:s=320x240:r=25:d=2", {"-c:v", "mpeg4"});
         },
         {}},
        {"mpeg_ts_cut_at_one_percent", "video",
         [](const P& folder, P& file) {
             file = folder / "cut.ts";
             if (!makeClip(file, "color=c=0x20A040:s=640x480:r=25:d=4", {"-c:v", "mpeg2video"})) return false;
             std::filesystem::resize_file(file, std::filesystem::file_size(file) / 100);
             return true;
         },
         {}},
        {"zero_bytes", "video", [](const P& folder, P& file) { return writeText(file = folder / "empty.mp4", ""); },
         QColor(Qt::black)},
        {"text_named_mp4", "video",
         [](const P& folder, P& file) { return writeText(file = folder / "notes.mp4", "this is not a video\n"); },
         QColor(Qt::black)},
        {"eight_k", "video",
         [](const P& folder, P& file) {
             file = folder / "8k.mp4";
             return makeClip(file, "color=c=0x1E28C8:s=7680x4320:r=5:d=0.4",
                             {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"});
         },
         QColor(0x1E, 0x28, 0xC8)},
        {"one_by_one", "video",
         [](const P& folder, P& file) {
             file = folder / "dot.avi";
             return makeClip(file, "color=c=0xC81E1E:s=16x16:r=5:d=1",
                             {"-vf", "scale=1:1", "-c:v", "mjpeg", "-pix_fmt", "yuvj444p"});
         },
         QColor(0xC8, 0x1E, 0x1E)},
        {"yuv444", "video",
         [](const P& folder, P& file) {
             file = folder / "444.mp4";
             return makeClip(file, "color=c=0xC81E1E:s=320x240:r=10:d=1",
                             {"-vf", "scale=out_color_matrix=bt709", "-pix_fmt", "yuv444p", "-c:v", "libx264", "-preset",
                              "ultrafast", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"});
         },
         QColor(0xC8, 0x1E, 0x1E)},
        {"mjpeg_422", "video",
         [](const P& folder, P& file) {
             file = folder / "422.avi";
             return makeClip(file, "color=c=0x20A040:s=320x240:r=10:d=1", {"-c:v", "mjpeg", "-pix_fmt", "yuvj422p"});
         },
         QColor(0x20, 0xA0, 0x40)},
        {"ten_bit", "video",
         [](const P& folder, P& file) {
             file = folder / "10bit.mkv";
             return makeClip(file, "color=c=0xE0C040:s=320x240:r=10:d=1",
                             {"-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                              "log-level=error"});
         },
         QColor(0xE0, 0xC0, 0x40)},
        {"healthy_clip_plays", "video",
         [](const P& folder, P& file) { return makeBlinkingClip(file = folder / "blink.mp4"); }, {}, true},
        {"player_killed", "video",
         [](const P& folder, P& file) { return makeBlinkingClip(file = folder / "blink.mp4"); }, {}, true, SIGKILL},
        {"player_crashed", "video",
         [](const P& folder, P& file) { return makeBlinkingClip(file = folder / "blink.mp4"); }, {}, true, SIGSEGV},
        {"picture", "image",
         [](const P& folder, P& file) {
             file = folder / "picture.png";
             return makeClip(file, "color=c=0x20A040:s=640x400:d=1", {"-frames:v", "1"});
         },
         QColor(0x20, 0xA0, 0x40)},
        {"missing_file", "video", [](const P& folder, P& file) { return (file = folder / "gone.mp4"), true; },
         QColor(56, 10, 20)},
    };
}

class BadFileLock : public LockMediaPlayerTest, public testing::WithParamInterface<FileCase> {};

bool near(QColor a, QColor b, int levels) {
    return std::abs(a.red() - b.red()) <= levels && std::abs(a.green() - b.green()) <= levels &&
           std::abs(a.blue() - b.blue()) <= levels;
}

TEST_P(BadFileLock, NeverEndsTheLockNorHoldsItsPassword) {
    const FileCase& c = GetParam();
    std::filesystem::path file;
    ASSERT_TRUE(c.make(root(), file));
    useBackground(file, c.kind);
    startSteady();
    const pid_t program = supervisor->pid();
    std::optional<QColor> seen;
    bool changed = false;
    const auto locked = lockHoldAndUnlock(1, 2000ms, [&] {
        if (c.colour) {
            const auto by = Clock::now() + 15s;
            while (!near(shownAt(), *c.colour, 8) && Clock::now() < by) std::this_thread::sleep_for(20ms);
            seen = shownAt();
        }
        if (c.changes) changed = keepsChanging(5);
        if (c.killWith != 0) {
            const auto players = clipPlayers();
            ASSERT_FALSE(players.empty()) << "control: a player plays the clip";
            for (pid_t pid : players) ::kill(pid, c.killWith);
            // Gone and reaped (a signal's end is not at once everywhere: the
            // test build's sanitizer reports a crash before the player dies).
            // (A zombie is not reaped: only a pid gone from /proc is.)
            const auto anyLeft = [&] {
                return std::any_of(players.begin(), players.end(), [&](pid_t pid) { return !gone(pid); });
            };
            const auto by = Clock::now() + 20s;
            while (anyLeft() && Clock::now() < by) std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(anyLeft()) << "the killed player is reaped";
            // Started again: the clip plays on.
            changed = changed && keepsChanging(5);
        }
        screenshot(std::string("lock-file-") + c.name);
    });
    expectSound(locked, c.name);
    if (c.colour) {
        EXPECT_TRUE(seen && near(*seen, *c.colour, 8)) << "shown: " << seen->name().toStdString();
    }
    if (c.changes) {
        EXPECT_TRUE(changed) << "the clip does not play";
    }
    EXPECT_EQ(supervisor->pid(), program) << "the program was ended; " << supervisor->summary();
    EXPECT_EQ(supervisor->starts(), 1) << supervisor->summary();
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileLock, testing::ValuesIn(fileCases()),
                         [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
