#include "ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Stream {
    Fd fd;
    std::string bytes;
};

// Drains whatever the pipe holds now; false at end of file or on error.
bool drain(Stream& s, std::size_t cap) {
    std::array<char, 65536> buf{};
    for (;;) {
        ssize_t n = ::read(s.fd.fd, buf.data(), buf.size());
        if (n > 0) {
            std::size_t room = cap > s.bytes.size() ? cap - s.bytes.size() : 0;
            s.bytes.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

int statusOf(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return WTERMSIG(wstatus);
    return -1;
}

ProcessOutput launchFailed() {
    return {-1, "", ProcessRunner::kLaunchFailed};
}

// The application holds its termination signals back and ignores SIGPIPE; a
// child must start with neither, or it could not be ended as usual.
void cleanSignals(posix_spawnattr_t& attr, short moreFlags) {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | moreFlags));
}

}  // namespace

ProcessOutput ProcessRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                 double timeout, Limits limits) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return launchFailed();
    Stream out{Fd(outPipe[0]), {}};
    Fd outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return launchFailed();
    Stream err{Fd(errPipe[0]), {}};
    Fd errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.fd, STDERR_FILENO);

    posix_spawnattr_t attr;
    cleanSignals(attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return launchFailed();
    outWrite.reset();
    errWrite.reset();
    ::fcntl(out.fd.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(err.fd.fd, F_SETFL, O_NONBLOCK);

    // A pidfd tells the poll loop when the child exits; without one the loop
    // looks every 50 ms.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    auto killAt =
        deadline + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.killGrace));
    bool termSent = false;
    bool killSent = false;
    std::optional<int> wstatus;

    auto reap = [&] {
        if (wstatus) return;
        int s = 0;
        pid_t r = -1;
        do r = ::waitpid(pid, &s, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid) wstatus = s;
    };

    for (;;) {
        reap();
        const bool pipesOpen = out.fd.fd >= 0 || err.fd.fd >= 0;
        if (wstatus && !pipesOpen) break;
        const auto now = Clock::now();
        if (!termSent && limits.stopFd >= 0) {
            pollfd stop{limits.stopFd, POLLIN, 0};
            if (::poll(&stop, 1, 0) > 0) {
                termSent = true;
                ::kill(-pid, SIGTERM);
                killAt = now + std::min<Clock::duration>(killAt - deadline, std::chrono::seconds(1));
            }
        }
        if (!termSent && now >= deadline) {
            termSent = true;
            ::kill(-pid, SIGTERM);
        }
        if (termSent && !killSent && now >= killAt) {
            killSent = true;
            ::kill(-pid, SIGKILL);
        }
        // Killed and reaped, yet something outside the group keeps a pipe
        // open: what it writes later is not this run's.
        if (killSent && wstatus && now >= killAt + std::chrono::seconds(1)) break;

        std::array<pollfd, 4> fds{};
        nfds_t n = 0;
        Stream* streams[2] = {nullptr, nullptr};
        for (Stream* s : {&out, &err}) {
            if (s->fd.fd < 0) continue;
            streams[n] = s;
            fds[n++] = {s->fd.fd, POLLIN, 0};
        }
        const bool watchPid = !wstatus && pidfd.fd >= 0;
        if (watchPid) fds[n++] = {pidfd.fd, POLLIN, 0};
        if (!termSent && limits.stopFd >= 0) fds[n++] = {limits.stopFd, POLLIN, 0};

        auto next = termSent ? (killSent ? killAt + std::chrono::seconds(1) : killAt) : deadline;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        if (!wstatus && pidfd.fd < 0) wait = std::min<long long>(wait, 50);
        wait = std::clamp<long long>(wait, 0, 60'000);
        int pr = ::poll(fds.data(), n, static_cast<int>(wait));
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            if (i < 2 && streams[i] != nullptr && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                if (!drain(*streams[i], limits.maxCapture)) streams[i]->fd.reset();
            }
        }
    }
    if (!wstatus) {
        // Only reached when poll itself failed: end the child rather than
        // leave it unreaped.
        ::kill(-pid, SIGKILL);
        int s = 0;
        while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
        wstatus = s;
    }
    return {statusOf(*wstatus), repairUtf8(out.bytes), repairUtf8(err.bytes)};
}

bool ProcessRunner::launchDetached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    cleanSignals(attr, POSIX_SPAWN_SETSID);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args.front(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

std::string repairUtf8(const std::string& bytes) {
    static const std::string kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        while (got < need && j < n) {
            unsigned char b = p[j];
            if (b < lo || b > hi) break;
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(bytes, i, j - i);
        } else {
            out += kReplacement;
        }
        i = j;
    }
    return out;
}

}  // namespace tarnwick
