#include "HelperTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "LogindSleepSwitch.h"

namespace tarnwick::test {

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string Child::start(std::vector<std::string> argv, std::vector<std::string> env,
                         const std::filesystem::path& stderrFile, bool readyFd) {
    int fds[2] = {-1, -1};
    if (readyFd && ::pipe2(fds, O_CLOEXEC) != 0) return {};
    for (auto& a : argv)
        if (auto pos = a.find("{fd}"); pos != std::string::npos) a.replace(pos, 4, std::to_string(fds[1]));
    pid_ = ::fork();
    if (pid_ == 0) {
        // Nothing a test starts outlives it, even when the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (readyFd) ::fcntl(fds[1], F_SETFD, 0);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        int err = stderrFile.empty() ? devnull : ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(err, 2);
        // The test's signal mask must not reach the child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (auto& e : env) ::putenv(e.data());
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (!readyFd) return {};
    ::close(fds[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    return line;
}

void Child::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    std::optional<int> result;
    waitFor(
        [&] {
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            pid_ = -1;
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        limit);
    return result;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

LogindStandIn::LogindStandIn(const std::filesystem::path& folder) : bus_(folder) {
    if (!bus_.start()) return;
    address_ = bus_.address();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    ready_ = launch();
}

bool LogindStandIn::launch() {
    mock_.start({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
    // Ready once logind answers on the bus.
    return waitFor([] { return listedHelperInhibitors() >= 0; });
}

bool LogindStandIn::restart() {
    mock_.signal(SIGKILL);
    mock_.wait(std::chrono::seconds(10));
    // Gone from the bus before the new one comes, as a restarting logind is.
    if (!waitFor([] { return listedHelperInhibitors() < 0; })) return false;
    return ready_ = launch();
}

namespace {

sd_bus* openSystemBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    sd_bus_set_method_call_timeout(bus, 2'000'000);
    return bus;
}

}  // namespace

int listedHelperInhibitors() {
    sd_bus* bus = openSystemBus();
    if (bus == nullptr) return -1;
    sd_bus_message* reply = nullptr;
    int count = -1;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", nullptr, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        count = 0;
        const char *what, *who, *why, *mode;
        std::uint32_t uid, pid;
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
            if (std::strcmp(what, LogindSleepSwitch::kWhat) == 0 && std::strcmp(who, LogindSleepSwitch::kWho) == 0 &&
                std::strcmp(mode, "block") == 0)
                ++count;
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return count;
}

int takeInhibitorNamedAsTheHelpers() {
    sd_bus* bus = openSystemBus();
    if (bus == nullptr) return -1;
    sd_bus_message* reply = nullptr;
    int fd = -1;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", nullptr, &reply, "ssss", LogindSleepSwitch::kWhat, LogindSleepSwitch::kWho,
                           "copy", "block") >= 0) {
        int received = -1;
        if (sd_bus_message_read(reply, "h", &received) >= 0) fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return fd;
}

LogindStandIn::~LogindStandIn() {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

LineClient::LineClient(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

LineClient::~LineClient() {
    close();
}

void LineClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool LineClient::send(const std::string& line) {
    std::string text = line + "\n";
    return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> LineClient::read(std::chrono::milliseconds limit, const std::function<void()>& pump) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        if (pump) pump();
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, pump ? 0 : 50) <= 0) continue;
        char buf[512];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::string ownExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::filesystem::path writeConfiguration(const std::filesystem::path& folder, const std::string& json) {
    auto path = folder / "allow.json";
    std::ofstream(path) << json;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
}

}  // namespace tarnwick::test
