#pragma once
// A stand-in for the user manager that runs the real program as the login
// item's unit says: Type=notify (the watchdog is armed by the program's
// "READY=1" or its first "WATCHDOG=1", the start is bounded by
// TimeoutStartSec), the watchdog's timeout and signal, "STOPPING=1" (the
// watchdog stops and TimeoutStopSec bounds the stop, EXTEND_TIMEOUT_USEC
// lengthens a start or a stop), Restart=on-failure with its delay and the start
// limit. A timeout counts as a failure, as it does for systemd. The notify
// socket is a datagram socket of the test's own.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::test {

// What the unit asks of the user manager, read from the unit's own text.
struct UnitRules {
    bool notifyType = false;
    bool restartOnFailure = false;
    std::chrono::milliseconds restartDelay{100};  // systemd's default RestartSec
    std::optional<std::chrono::milliseconds> watchdog;
    int watchdogSignal = SIGABRT;  // systemd's default
    // systemd's default start limit: 5 starts within 10 s.
    std::chrono::seconds startLimitInterval{10};
    int startLimitBurst = 5;
    std::chrono::milliseconds startTimeout{90'000}, stopTimeout{90'000};  // systemd's defaults

    static UnitRules read(const std::string& text) {
        UnitRules rules;
        std::istringstream lines(text);
        const auto seconds = [](const std::string& value) {
            return std::chrono::milliseconds(std::stoi(value) * 1000);
        };
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "Type") rules.notifyType = value == "notify";
            if (key == "Restart") rules.restartOnFailure = value == "on-failure" || value == "always";
            if (key == "RestartSec") rules.restartDelay = seconds(value);
            if (key == "WatchdogSec") rules.watchdog = seconds(value);
            if (key == "WatchdogSignal") rules.watchdogSignal = value == "SIGKILL" ? SIGKILL : SIGABRT;
            if (key == "StartLimitIntervalSec") rules.startLimitInterval = std::chrono::seconds(std::stoi(value));
            if (key == "StartLimitBurst") rules.startLimitBurst = std::stoi(value);
            if (key == "TimeoutStartSec") rules.startTimeout = seconds(value);
            if (key == "TimeoutStopSec") rules.stopTimeout = seconds(value);
        }
        return rules;
    }
};

class Supervisor {
public:
    using Clock = std::chrono::steady_clock;
    struct Exit {
        int status = 0;  // the raw wait status
        Clock::time_point at;
    };
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        std::filesystem::path socketPath;
        // A busy machine: each start gets no processor for this long after the fork.
        std::chrono::milliseconds stallAfterFork{0};
    };

    Supervisor(UnitRules rules, Options options) : rules_(rules), options_(std::move(options)) {
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, options_.socketPath.c_str(), sizeof address.sun_path - 1);
        ::unlink(options_.socketPath.c_str());  // an earlier manager's
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        thread_ = std::thread([this] { run(); });
    }
    ~Supervisor() {
        stopping_ = true;
        thread_.join();
        ::close(socket_);
        ::unlink(options_.socketPath.c_str());
    }
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    pid_t pid() const { return pid_; }
    int starts() const { return starts_; }
    int readies() const { return readies_; }
    int watchdogKills() const { return watchdogKills_; }
    int startTimeouts() const { return startTimeouts_; }
    int stopTimeouts() const { return stopTimeouts_; }
    bool gaveUp() const { return gaveUp_; }
    // The program said it is stopping.
    bool stopNotified() const { return stopNotified_; }
    // Ready, and the event loop beats at the unit's own timeout.
    bool steady() const { return steady_; }
    std::vector<Exit> exits() const {
        const std::lock_guard lock(mutex_);
        return exits_;
    }
    std::string summary() const {
        return "starts " + std::to_string(starts()) + ", ready " + std::to_string(readies()) + ", watchdog kills " +
               std::to_string(watchdogKills()) + ", start time-outs " + std::to_string(startTimeouts()) +
               ", stop time-outs " + std::to_string(stopTimeouts());
    }

private:
    enum class State { starting, running, stopping };

    void start() {
        std::vector<std::string> env = options_.env;
        env.push_back("NOTIFY_SOCKET=" + options_.socketPath.string());
        if (rules_.watchdog) {
            env.push_back("WATCHDOG_USEC=" + std::to_string(rules_.watchdog->count() * 1000));
            env.push_back("WATCHDOG_PID=" + std::string(20, ' '));  // filled in by the child
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* pidEntry = rules_.watchdog ? envp[envp.size() - 2] : nullptr;
        std::vector<char*> argv;
        for (auto& a : options_.argv) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (pidEntry) {
                // Only async-signal-safe work after fork: the number by hand.
                char digits[20];
                int n = 0;
                for (long v = ::getpid(); v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
                char* at = pidEntry + std::strlen("WATCHDOG_PID=");
                while (n > 0) *at++ = digits[--n];
                *at = '\0';
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (options_.stallAfterFork.count() > 0) {
            ::kill(pid, SIGSTOP);
            stalledUntil_ = Clock::now() + options_.stallAfterFork;
        }
        pid_ = pid;
        ++starts_;
        startTimes_.push_back(Clock::now());
        failed_ = false;
        state_ = State::starting;
        timeout_ = rules_.watchdog;
        steady_ = false;
        // Without Type=notify the start is over at the fork, and the watchdog runs from there.
        watchdogAt_ = !rules_.notifyType && timeout_ ? Clock::now() + *timeout_ : Clock::time_point::max();
        phaseAt_ = rules_.notifyType ? Clock::now() + rules_.startTimeout : Clock::time_point::max();
        if (!rules_.notifyType) state_ = State::running;
    }

    void armWatchdog() {
        if (timeout_ && state_ != State::stopping) watchdogAt_ = Clock::now() + *timeout_;
    }

    void readNotifications() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(socket_, buffer, sizeof buffer - 1, MSG_DONTWAIT);
            if (n <= 0) return;
            std::istringstream lines(std::string(buffer, static_cast<std::size_t>(n)));
            for (std::string line; std::getline(lines, line);) {
                if (line == "READY=1" && state_ == State::starting) {
                    state_ = State::running;
                    phaseAt_ = Clock::time_point::max();
                    ++readies_;
                    armWatchdog();
                }
                if (line == "WATCHDOG=1") armWatchdog();
                if (line.starts_with("WATCHDOG_USEC=")) {
                    timeout_ = std::chrono::milliseconds(std::stoll(line.substr(14)) / 1000);
                    armWatchdog();
                }
                if (line == "STOPPING=1" && state_ == State::running) {
                    state_ = State::stopping;
                    stopNotified_ = true;
                    watchdogAt_ = Clock::time_point::max();
                    phaseAt_ = Clock::now() + rules_.stopTimeout;
                }
                if (line.starts_with("EXTEND_TIMEOUT_USEC=") && state_ != State::running) {
                    const auto extra = std::chrono::microseconds(std::stoll(line.substr(20)));
                    phaseAt_ = std::max(phaseAt_, Clock::now() + extra);
                }
            }
            steady_ = state_ == State::running && rules_.watchdog && timeout_ == rules_.watchdog;
        }
    }

    // Whether the unit's Restart= and start limit call for another start.
    bool restarts(int status) {
        bool failed = failed_;
        if (WIFEXITED(status)) failed = failed || WEXITSTATUS(status) != 0;
        if (WIFSIGNALED(status)) {
            const int s = WTERMSIG(status);
            failed = failed || (s != SIGHUP && s != SIGINT && s != SIGTERM && s != SIGPIPE);
        }
        if (!failed || !rules_.restartOnFailure) return false;
        if (rules_.startLimitInterval.count() == 0) return true;
        const auto since = Clock::now() - rules_.startLimitInterval;
        const auto recent = std::count_if(startTimes_.begin(), startTimes_.end(), [&](auto t) { return t >= since; });
        return recent < rules_.startLimitBurst;
    }

    void checkTimers() {
        if (pid_ <= 0) return;
        const auto now = Clock::now();
        if (stalledUntil_ && now >= *stalledUntil_) {
            ::kill(pid_, SIGCONT);
            stalledUntil_.reset();
        }
        if (now > watchdogAt_) {
            ::kill(pid_, rules_.watchdogSignal);
            ++watchdogKills_;
            failed_ = true;
            watchdogAt_ = Clock::time_point::max();
            // The signal may be caught: the stop that follows is bounded too.
            state_ = State::stopping;
            phaseAt_ = now + rules_.stopTimeout;
        }
        if (now > phaseAt_) {
            failed_ = true;
            if (state_ == State::starting) {
                ++startTimeouts_;
                ::kill(pid_, SIGTERM);
                state_ = State::stopping;
                phaseAt_ = now + rules_.stopTimeout;
            } else {
                ++stopTimeouts_;
                ::kill(pid_, SIGKILL);
                phaseAt_ = Clock::time_point::max();
            }
        }
    }

    void run() {
        start();
        while (!stopping_) {
            pollfd p{socket_, POLLIN, 0};
            ::poll(&p, 1, 5);
            readNotifications();
            checkTimers();
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                {
                    const std::lock_guard lock(mutex_);
                    exits_.push_back({status, Clock::now()});
                }
                if (!restarts(status)) {
                    gaveUp_ = true;
                    continue;
                }
                const auto at = Clock::now() + rules_.restartDelay;
                while (Clock::now() < at && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (!stopping_) start();
            }
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    UnitRules rules_;
    Options options_;
    int socket_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<pid_t> pid_{-1};
    std::atomic<int> starts_{0}, readies_{0}, watchdogKills_{0}, startTimeouts_{0}, stopTimeouts_{0};
    std::atomic<bool> gaveUp_{false}, steady_{false}, stopNotified_{false};
    mutable std::mutex mutex_;
    std::vector<Exit> exits_;
    // The rest belongs to the supervising thread.
    std::vector<Clock::time_point> startTimes_;
    std::optional<std::chrono::milliseconds> timeout_;
    State state_ = State::starting;
    bool failed_ = false;
    std::optional<Clock::time_point> stalledUntil_;
    Clock::time_point watchdogAt_ = Clock::time_point::max();
    Clock::time_point phaseAt_ = Clock::time_point::max();
};

}  // namespace tarnwick::test
