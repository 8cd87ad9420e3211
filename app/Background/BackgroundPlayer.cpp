#include "Background/BackgroundPlayer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "UniqueFd.h"

extern char** environ;

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the player's exit status says (see the player program).
constexpr int kExitUsage = 2;
constexpr int kExitMissing = 3;
constexpr int kExitUnusable = 4;
constexpr int kExitNoDecoder = 5;
// As much of a picture in the pipe as the system lets a user have by
// default (a 1080p picture is eight times this), so that with the pauses
// below a picture costs a read or two per megabyte rather than hundreds.
constexpr int kPipeBytes = 1 << 20;
// How long a pipe read short of half the pipe waits for it to fill: the
// player fills a megabyte in well under this, and at one such wait per half
// a pipe a 4K picture still comes in a fraction of its frame time.
constexpr auto kPipeFill = std::chrono::microseconds(250);
// What of the player's own words is kept for the log: the end of them.
constexpr std::size_t kErrorTail = 512;
// A player says nothing but its errors; this much of them before its first
// picture, and it is failing over and over (a clip with nothing decodable
// in it, looped for ever), not starting slowly.
constexpr std::size_t kErrorsBeforeAPicture = 16 * 1024;

// A process the thread started, ended or to be ended, until it is reaped.
struct Child {
    pid_t pid = 0;
    UniqueFd pidfd;  // readable once it has exited
    void kill() const {
        if (pid > 0) ::kill(-pid, SIGKILL);  // the player leads a process group of its own
    }
    // True once reaped.
    bool reap() {
        if (pid <= 0) return true;
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            pid = 0;
            pidfd.reset();
            return true;
        }
        return false;
    }
};

std::string nameOf(const BackgroundPlayer::Kind kind) {
    switch (kind) {
        case BackgroundPlayer::Kind::picture:
            return "picture";
        case BackgroundPlayer::Kind::video:
            return "video";
        case BackgroundPlayer::Kind::still:
            return "still";
        case BackgroundPlayer::Kind::measure:
            return "measure";
    }
    return "picture";
}

std::vector<std::string> argumentsFor(const std::filesystem::path& program, const BackgroundPlayer::Request& r) {
    std::vector<std::string> args = {program.string(), nameOf(r.kind)};
    if (r.kind != BackgroundPlayer::Kind::measure) {
        args.push_back(std::to_string(r.size.width()));
        args.push_back(std::to_string(r.size.height()));
    }
    for (const auto& file : r.files) args.push_back(file.string());
    return args;
}

}  // namespace

struct BackgroundPlayer::Shared {
    std::mutex mutex;
    // Set by the GUI side.
    bool wanted = false;
    bool stopping = false;
    std::function<void()> post;  // hands the GUI thread a call to deliver; empty once the player is gone
    // Set by the thread.
    QImage waiting;  // the newest picture not handed over
    std::optional<double> measurement;
    State state = State::running;
    bool notified = false;  // a delivery is on its way to the GUI thread
    bool unshown = false;   // the picture handed over last is not on the screen yet
    pid_t pid = 0;
    int starts = 0;

    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    void poke() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake.get(), &one, sizeof one);
    }
    // Under the lock.
    void notify() {
        if (notified || !post) return;
        notified = true;
        post();
    }
};

namespace {

class Run {
public:
    using Shared = BackgroundPlayer::Shared;
    using State = BackgroundPlayer::State;
    using Kind = BackgroundPlayer::Kind;

    Run(std::shared_ptr<Shared> shared, BackgroundPlayer::Request request, BackgroundPlayer::Options options)
        : shared_(std::move(shared)), request_(std::move(request)), options_(std::move(options)) {
        frameBytes_ = request_.kind == Kind::measure
                          ? sizeof(double)
                          : std::size_t(request_.size.width()) * std::size_t(request_.size.height()) * 4;
    }

    void operator()() {
        auto backoff = options_.limits.firstRestart;
        int deathsWithoutPicture = 0;
        while (waitUntilWanted()) {
            const Outcome outcome = play();
            if (outcome.end == End::stopping) break;
            if (outcome.end == End::unwanted) continue;
            if (outcome.end == End::exited && outcome.status == 0 && once() && outcome.pictures == 1) {
                finish(State::done);
                break;
            }
            if (outcome.end == End::exited && outcome.status == kExitMissing) {
                finish(State::missing);
                break;
            }
            if (outcome.end == End::notStarted || (outcome.end == End::exited && !outcome.signalled &&
                                                   (outcome.status == kExitUsage || outcome.status == kExitUnusable ||
                                                    outcome.status == kExitNoDecoder))) {
                // No point in another try: the file is no picture (which is
                // not reported), or the player cannot run here (which is).
                if (outcome.end != End::exited || outcome.status != kExitUnusable)
                    log("cannot be played: " + outcome.said());
                finish(State::givenUp);
                break;
            }
            if (outcome.pictures > 0) {
                deathsWithoutPicture = 0;
                backoff = options_.limits.firstRestart;
            } else if (++deathsWithoutPicture >= options_.limits.deathsWithoutPicture) {
                log("given up after " + std::to_string(deathsWithoutPicture) +
                    " tries without a picture: " + outcome.said());
                finish(State::givenUp);
                break;
            }
            if (!pause(backoff)) break;
            backoff = std::min(backoff * 2, options_.limits.slowestRestart);
        }
        // The thread ends only once every process it started is gone.
        for (Child& child : dying_) child.kill();
        while (!dying_.empty()) waitForDying(-1);
    }

private:
    enum class End { exited, stalled, failing, wrongLength, unwanted, stopping, notStarted };
    struct Outcome {
        End end = End::exited;
        int status = 0;
        bool signalled = false;
        int pictures = 0;
        std::string words;  // the end of what the player wrote to its error output
        std::string said() const {
            std::string why;
            switch (end) {
                case End::exited:
                    why = signalled ? "ended by signal " + std::to_string(status)
                                    : "exited with status " + std::to_string(status);
                    break;
                case End::stalled:
                    why = "no picture in time";
                    break;
                case End::failing:
                    why = "fails over and over";
                    break;
                case End::wrongLength:
                    why = "sent more or less than its pictures";
                    break;
                case End::notStarted:
                    why = "could not be started";
                    break;
                default:
                    why = "ended";
            }
            if (!words.empty()) why += " (" + words + ")";
            return why;
        }
    };

    bool once() const { return request_.kind != Kind::video; }

    void log(const std::string& line) const {
        if (!options_.log) return;
        const auto name = request_.files.empty() ? std::string() : request_.files.front().filename().string();
        options_.log("background player: " + nameOf(request_.kind) + " of " + name + " " + line);
    }

    void finish(State state) {
        const std::lock_guard lock(shared_->mutex);
        shared_->state = state;
        shared_->notify();
    }

    // Waits (reaping what ends meanwhile) until the player is wanted; false once it is to stop.
    bool waitUntilWanted() {
        for (;;) {
            {
                const std::lock_guard lock(shared_->mutex);
                if (shared_->stopping) return false;
                if (shared_->wanted) return true;
            }
            waitForDying(-1);
        }
    }

    // Waits out a back-off; false once the player is to stop.
    bool pause(milliseconds wait) {
        const auto until = Clock::now() + wait;
        for (;;) {
            {
                const std::lock_guard lock(shared_->mutex);
                if (shared_->stopping) return false;
            }
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
            if (left <= 0) return true;
            waitForDying(int(left));
        }
    }

    // Polls the wake descriptor and the processes still to be reaped for at
    // most `timeout` ms (-1: until something happens).
    void waitForDying(int timeout) {
        std::vector<pollfd> fds = {{shared_->wake.get(), POLLIN, 0}};
        for (const Child& child : dying_) fds.push_back({child.pidfd.get(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), timeout);
        drainWake();
        std::erase_if(dying_, [](Child& child) { return child.reap(); });
    }

    void drainWake() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(shared_->wake.get(), &count, sizeof count);
    }

    // Ends a process without waiting for it: it is reaped once it has gone.
    void end(Child child) {
        child.kill();
        if (!child.reap()) dying_.push_back(std::move(child));
    }

    bool spawn(Child& child, UniqueFd& out, UniqueFd& err) {
        int outPipe[2], errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0) return false;
        out.reset(outPipe[0]);
        UniqueFd outWrite(outPipe[1]);
        if (::pipe2(errPipe, O_CLOEXEC) != 0) return false;
        err.reset(errPipe[0]);
        UniqueFd errWrite(errPipe[1]);
        ::fcntl(out.get(), F_SETPIPE_SZ, kPipeBytes);
        const int held = ::fcntl(out.get(), F_GETPIPE_SZ);
        pipeBytes_ = held > 0 ? std::size_t(held) : 0;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // The application holds some signals back and ignores others; the
        // player starts with none of that, so a signal ends it as usual.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));

        const auto args = argumentsFor(options_.program, request_);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, options_.program.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return false;
        child.pid = pid;
        child.pidfd.reset(int(::syscall(SYS_pidfd_open, pid, 0)));
        ::fcntl(out.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(err.get(), F_SETFL, O_NONBLOCK);
        const std::lock_guard lock(shared_->mutex);
        shared_->pid = pid;
        ++shared_->starts;
        return true;
    }

    // A picture's buffer to read the next into: one of the last few handed
    // over that nobody holds any more, or a new one. Reused, a picture costs
    // no fresh pages: at 1080p and 30 a second, faulting 8 MiB in each time
    // would cost more than reading it.
    QImage reusedPicture() {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            // Held by the pool alone: nobody else can take it back, so it is ours to write.
            if (it->isDetached()) {
                QImage mine = std::move(*it);
                kept_.erase(it);
                return mine;
            }
        }
        // Opaque BGRA is what Qt paints as is: 0xffRRGGBB in memory order.
        return QImage(request_.size, QImage::Format_RGB32);
    }

    // A whole picture came: it waits for the GUI thread, replacing one that
    // was never handed over (whose buffer is taken back for the next).
    void arrived(QImage& frame, std::optional<double>& value) {
        const std::lock_guard lock(shared_->mutex);
        if (request_.kind == Kind::measure) {
            shared_->measurement = value;
        } else {
            kept_.push_back(frame);
            if (kept_.size() > kKeptPictures) kept_.erase(kept_.begin());
            std::swap(shared_->waiting, frame);
        }
        if (!shared_->unshown) shared_->notify();
    }

    // Starts the player and follows it until it ends or is to end.
    Outcome play() {
        Outcome outcome;
        Child child;
        UniqueFd out, err;
        if (!spawn(child, out, err)) {
            outcome.end = End::notStarted;
            return outcome;
        }
        QImage frame;
        std::optional<double> value;
        double measured = 0;
        std::size_t filled = 0;
        int complete = 0;  // whole pictures read
        std::string words;
        std::size_t said = 0;  // bytes of its words in all
        auto deadline = Clock::now() + options_.limits.firstPicture;
        const auto buffer = [&]() -> char* {
            if (request_.kind == Kind::measure) return reinterpret_cast<char*>(&measured);
            if (frame.isNull() || !frame.isDetached()) frame = reusedPicture();
            return frame.isNull() ? nullptr : reinterpret_cast<char*>(frame.bits());
        };
        // Reads what the pipe holds now; false when the player is to be ended for it.
        const auto readPictures = [&](bool& closed) {
            for (;;) {
                // A picture or a measurement asked for once, and then more: not a player's answer.
                if (once() && complete > 0) {
                    char byte = 0;
                    const ssize_t n = ::read(out.get(), &byte, 1);
                    if (n == 0) closed = true;
                    return n <= 0;
                }
                char* into = buffer();
                if (into == nullptr) return false;
                const ssize_t n = ::read(out.get(), into + filled, frameBytes_ - filled);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return true;  // nothing more for now
                if (n == 0) {
                    closed = true;
                    return true;
                }
                filled += std::size_t(n);
                if (filled < frameBytes_) {
                    // A player may write a picture in pieces far smaller
                    // than the pipe (the ffmpeg program making a clip's
                    // still does), each of which would wake us: read less
                    // than half a pipe, we let it fill a moment before the
                    // next read, so that a picture costs a read or so per pipe.
                    if (std::size_t(n) < pipeBytes_ / 2) std::this_thread::sleep_for(kPipeFill);
                    continue;
                }
                filled = 0;
                ++complete;
                if (request_.kind == Kind::measure) value = measured;
                // What is asked for once counts only once the player has ended well.
                if (once()) continue;
                ++outcome.pictures;
                arrived(frame, value);
                deadline = Clock::now() + options_.limits.stall;
            }
        };
        const auto readWords = [&] {
            std::array<char, 1024> text{};
            for (;;) {
                const ssize_t n = ::read(err.get(), text.data(), text.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return n == 0;
                words.append(text.data(), std::size_t(n));
                said += std::size_t(n);
                if (words.size() > kErrorTail) words.erase(0, words.size() - kErrorTail);
            }
        };
        bool outClosed = false, errClosed = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                outcome.end = End::stalled;
                break;
            }
            std::vector<pollfd> fds = {{shared_->wake.get(), POLLIN, 0}, {child.pidfd.get(), POLLIN, 0}};
            fds.push_back({outClosed ? -1 : out.get(), POLLIN, 0});
            fds.push_back({errClosed ? -1 : err.get(), POLLIN, 0});
            for (const Child& dying : dying_) fds.push_back({dying.pidfd.get(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), int(std::min<long long>(left, 60'000)));
            drainWake();
            std::erase_if(dying_, [](Child& dying) { return dying.reap(); });
            {
                const std::lock_guard lock(shared_->mutex);
                if (shared_->stopping || !shared_->wanted) {
                    outcome.end = shared_->stopping ? End::stopping : End::unwanted;
                    break;
                }
            }
            if (!errClosed) errClosed = readWords();
            if (!outClosed && !readPictures(outClosed)) {
                outcome.end = End::wrongLength;
                break;
            }
            if (complete == 0 && said > kErrorsBeforeAPicture) {
                outcome.end = End::failing;
                break;
            }
            // Still running, its output closed or not: followed until it ends
            // or its time is up.
            if ((fds[1].revents & POLLIN) == 0) continue;
            // It has ended: what it wrote before is all in the pipe.
            if (!outClosed && !readPictures(outClosed)) {
                outcome.end = End::wrongLength;
                break;
            }
            if (!errClosed) readWords();
            int status = 0;
            const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
            if (r == 0) continue;
            child.pid = 0;
            child.pidfd.reset();
            if (r < 0) status = 1 << 8;  // reaped elsewhere: an end with no answer
            outcome.end = filled != 0 ? End::wrongLength : End::exited;
            outcome.signalled = WIFSIGNALED(status);
            outcome.status = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
            if (outcome.end == End::exited && !outcome.signalled && outcome.status == 0 && once() && complete == 1) {
                ++outcome.pictures;
                arrived(frame, value);
            }
            break;
        }
        if (child.pid > 0) end(std::move(child));
        {
            const std::lock_guard lock(shared_->mutex);
            shared_->pid = 0;
        }
        // One line of its words is enough to tell why.
        while (!words.empty() && (words.back() == '\n' || words.back() == '\r')) words.pop_back();
        if (const auto cut = words.rfind('\n'); cut != std::string::npos) words.erase(0, cut + 1);
        outcome.words = words;
        return outcome;
    }

    std::shared_ptr<Shared> shared_;
    BackgroundPlayer::Request request_;
    BackgroundPlayer::Options options_;
    std::size_t frameBytes_ = 0;
    std::size_t pipeBytes_ = 0;
    std::vector<Child> dying_;
    // The buffers of the last pictures, to read later ones into once nobody holds them.
    static constexpr std::size_t kKeptPictures = 4;
    std::vector<QImage> kept_;
};

}  // namespace

BackgroundPlayer::BackgroundPlayer(Request request, Options options, QObject* parent)
    : QObject(parent), request_(std::move(request)), shared_(std::make_shared<Shared>()) {
    shared_->post = [this] { QMetaObject::invokeMethod(this, [this] { deliver(); }, Qt::QueuedConnection); };
    const bool sized = request_.kind == Kind::measure || (request_.size.width() > 0 && request_.size.height() > 0);
    if (request_.files.empty() || !sized || !shared_->wake) {
        state_ = shared_->state = State::givenUp;
        return;
    }
    // Detached: it goes once it has ended and reaped its player, which a
    // player stuck in the kernel may put off for as long as it is stuck.
    std::thread(Run(shared_, request_, std::move(options))).detach();
}

BackgroundPlayer::~BackgroundPlayer() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->post = nullptr;
    }
    shared_->poke();
}

std::optional<double> BackgroundPlayer::measure(std::vector<std::filesystem::path> files, Options options) {
    if (files.empty()) return std::nullopt;
    auto shared = std::make_shared<Shared>();
    if (!shared->wake) return std::nullopt;
    shared->wanted = true;
    options.limits.deathsWithoutPicture = 1;
    Run(shared, Request{Kind::measure, std::move(files), {}}, std::move(options))();
    const std::lock_guard lock(shared->mutex);
    return shared->state == State::done ? shared->measurement : std::nullopt;
}

std::filesystem::path BackgroundPlayer::defaultProgram() {
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "tarnwick-background-player";
}

void BackgroundPlayer::setWanted(const void* by, bool wanted) {
    const bool before = this->wanted();
    if (wanted) {
        wanters_.insert(by);
    } else {
        wanters_.erase(by);
    }
    if (this->wanted() == before) return;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->wanted = this->wanted();
    }
    shared_->poke();
}

void BackgroundPlayer::deliver() {
    QImage picture;
    State state;
    std::optional<double> measurement;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->notified = false;
        picture = std::move(shared_->waiting);
        shared_->waiting = QImage();
        if (!picture.isNull()) shared_->unshown = true;
        state = shared_->state;
        measurement = shared_->measurement;
    }
    const bool fresh = !picture.isNull();
    if (fresh) {
        picture_ = std::move(picture);
        unpainted_ = true;
        handedOver_.start();
    }
    const bool measured = measurement != measurement_;
    measurement_ = measurement;
    if (fresh || measured) emit pictureChanged();
    if (state != state_) {
        state_ = state;
        emit stateChanged();
    }
}

void BackgroundPlayer::painted() {
    if (!unpainted_) return;
    unpainted_ = false;
    // Once the window has put the picture on the screen (the turn after this
    // paint), the next one waits as long again as this one took from its
    // handover: pictures take at most half the GUI thread's time, so a
    // machine too busy to show every frame shows fewer and still answers keys at once.
    QTimer::singleShot(0, this, [this] {
        const auto took = milliseconds(std::min<qint64>(handedOver_.elapsed(), kLongestPause.count()));
        QTimer::singleShot(took, this, [this] { handOverNext(); });
    });
}

void BackgroundPlayer::handOverNext() {
    const std::lock_guard lock(shared_->mutex);
    shared_->unshown = false;
    if (!shared_->waiting.isNull()) shared_->notify();
}

pid_t BackgroundPlayer::pid() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->pid;
}

int BackgroundPlayer::starts() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->starts;
}

}  // namespace tarnwick
