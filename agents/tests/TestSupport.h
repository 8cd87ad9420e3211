#pragma once
// Helpers for the agent library's tests: fixtures, raw Unix-socket peers, the
// hook program run as the agents run it, and a recording bridge handler.
// Temporary folders and child processes come from the shared test support.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include "PipedProcess.h"
#include "TempFolder.h"
#include "UniqueFd.h"

namespace tarnwick {
// What a failed expectation shows of a process.
inline void PrintTo(const AgentProcess& p, std::ostream* os) {
    *os << "process " << p.pid << " started at " << p.startTime;
}
}  // namespace tarnwick

namespace tarnwick::test {

inline std::string readFixture(const std::string& relative) {
    std::ifstream in(std::string(TARNWICK_FIXTURES) + "/" + relative, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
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

inline ProcessResult runHook(const std::vector<std::string>& args, const std::string& input,
                             const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{TARNWICK_HOOK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    PipedProcess c(argv, env);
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
