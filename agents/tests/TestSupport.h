#pragma once
// Helpers for the agent library's tests: fixtures, raw Unix-socket peers, a
// child-process runner for the hook program and a recording bridge handler.
// Temporary folders come from the shared test support (TempFolder.h).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BridgeSocket.h"
#include "BridgeWire.h"
#include "TempFolder.h"
#include "UniqueFd.h"

extern char** environ;

namespace tarnwick::test {

inline std::string readFixture(const std::string& relative) {
    std::ifstream in(std::string(TARNWICK_FIXTURES) + "/" + relative, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

inline UniqueFd listenAt(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0) return {};
    return fd;
}

// The next connection on `listener`.
inline UniqueFd acceptFrom(const UniqueFd& listener) {
    return UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

inline void sendAll(int fd, const std::string& s) {
    (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// Everything until end of stream (or `timeout` seconds).
inline std::string readToEnd(int fd, double timeout = 10) {
    std::string out;
    const auto start = Clock::now();
    char buf[4096];
    for (;;) {
        const int left = static_cast<int>((timeout - secondsSince(start)) * 1000);
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

inline void sendAll(const UniqueFd& fd, const std::string& s) {
    sendAll(fd.get(), s);
}
inline std::string readToEnd(const UniqueFd& fd, double timeout = 10) {
    return readToEnd(fd.get(), timeout);
}

// One line (without its line feed) from a socket.
inline std::string readLineFrom(int fd) {
    std::string out;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
    return out;
}
inline std::string readLineFrom(const UniqueFd& fd) {
    return readLineFrom(fd.get());
}

struct ProcessResult {
    int exitCode = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string out;
    std::string err;
    double seconds = 0;
};

// A child process with pipes on its standard input, output and error.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
        auto in = UniquePipe::open(), out = UniquePipe::open(), err = UniquePipe::open();
        if (!in || !out || !err) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in->read.get(), 0);
        posix_spawn_file_actions_adddup2(&fa, out->write.get(), 1);
        posix_spawn_file_actions_adddup2(&fa, err->write.get(), 2);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& x : extraEnv)
                if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
            if (!replaced) env.push_back(entry);
        }
        for (const auto& x : extraEnv) env.push_back(x);
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        start_ = Clock::now();
        if (::posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The child's ends close here with the pipes: our copies would keep
        // its output from ever ending.
        in_ = std::move(in->write);
        out_ = std::move(out->read);
        err_ = std::move(err->read);
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    int stdoutFD() const { return out_.get(); }

    // Feeds `input`, closes standard input, gathers output and waits, all at
    // once so that neither side can block the other.
    ProcessResult finish(const std::string& input = {}, double timeout = 30) {
        ProcessResult r;
        std::size_t off = 0;
        ::fcntl(in_.get(), F_SETFL, O_NONBLOCK);
        if (input.empty()) in_.reset();
        char buf[65536];
        while (out_ || err_) {
            const int left = static_cast<int>((timeout - secondsSince(start_)) * 1000);
            if (left <= 0) break;
            pollfd p[3] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {in_.get(), POLLOUT, 0}};
            if (::poll(p, 3, left) <= 0) break;
            for (int i = 0; i < 2; ++i) {
                if (!p[i].revents) continue;
                UniqueFd& fd = i == 0 ? out_ : err_;
                const ssize_t n = ::read(fd.get(), buf, sizeof buf);
                if (n <= 0)
                    fd.reset();
                else
                    (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
            if (in_ && p[2].revents) {
                const ssize_t n = ::write(in_.get(), input.data() + off, input.size() - off);
                if (n > 0) off += static_cast<std::size_t>(n);
                if (n < 0 || off == input.size()) in_.reset();
            }
        }
        in_.reset();
        r = waitFor(std::move(r));
        return r;
    }

    ProcessResult waitFor(ProcessResult r = {}) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        r.seconds = secondsSince(start_);
        if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
        return r;
    }

    void writeInput(const std::string& s) {
        (void)!::write(in_.get(), s.data(), s.size());
        in_.reset();
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    UniqueFd in_, out_, err_;
    Clock::time_point start_;
};

inline ProcessResult runHook(const std::vector<std::string>& args, const std::string& input,
                             const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{TARNWICK_HOOK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, env);
    return c.finish(input);
}


// Records what a bridge handler saw and answers with `reply`.
struct Recorder {
    std::mutex m;
    std::condition_variable arrived;
    std::vector<BridgeRequest> seen;
    std::optional<BridgeReply> reply;
    BridgeServer::Handler handler() {
        return [this](const BridgeRequest& r, std::stop_token) {
            std::lock_guard l(m);
            seen.push_back(r);
            arrived.notify_all();
            return reply;
        };
    }
    std::size_t count() {
        std::lock_guard l(m);
        return seen.size();
    }
    // Fire-and-forget requests reach the handler after the hook has exited.
    std::vector<BridgeRequest> awaitRequests(std::size_t n) {
        std::unique_lock l(m);
        EXPECT_TRUE(arrived.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() >= n; }));
        return seen;
    }
    std::vector<BridgeRequest> requests() {
        std::lock_guard l(m);
        return seen;
    }
};

}  // namespace tarnwick::test
