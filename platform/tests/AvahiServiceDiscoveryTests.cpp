// Service discovery against a real Avahi daemon that each test starts for
// itself on a private system bus, restricted to the loopback interface so
// nothing leaves the machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "Companion/CompanionError.h"
#include "Companion/CompanionListener.h"
#include "ChildProcesses.h"
#include "SystemServiceDiscovery.h"
#include "TempFolder.h"
#include "UniqueFd.h"
#include "linux/AvahiServiceDiscovery.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kType = "_tarnwick._tcp";

using test::TempFolder;

// A child process that dies with the test: killed in the destructor, and
// by the kernel should the test itself die first.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    // Everything the child needs is prepared before fork(), so the child
    // makes only system calls. `outputFd` (or /dev/null) becomes stdout and
    // stderr; `keepFd` stays open across exec.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int outputFd,
               int keepFd, bool privateAvahiRuntime) {
        std::vector<std::string> env = extraEnv;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
            ::dup2(devnull.get(), 0);
            ::dup2(outputFd >= 0 ? outputFd : devnull.get(), 1);
            ::dup2(outputFd >= 0 ? outputFd : devnull.get(), 2);
            if (privateAvahiRuntime) {
                // The daemon's pid file and socket live in a fixed folder; a
                // private copy of it keeps this daemon clear of a system one.
                // Without the rights for that, the shared folder is used.
                ::mkdir("/run/avahi-daemon", 0755);
                if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
                    ::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "mode=0755");
            }
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        return pid_ > 0;
    }

    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 5s;
        while (!exited() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

// One private system bus for the whole test process: the bus library reads
// the bus address once per process, so it cannot change between tests.
class PrivateSystemBus {
public:
    static PrivateSystemBus& forThisProcess() {
        static PrivateSystemBus bus;
        return bus;
    }
    const std::optional<std::string>& failure() const { return failure_; }

private:
    PrivateSystemBus() : bus_(folder_.path(), test::PrivateBus::Kind::system) {
        if (!bus_.start()) {
            failure_ = "dbus-daemon did not start";
            return;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
    }

    TempFolder folder_;
    test::PrivateBus bus_;
    std::optional<std::string> failure_;
};

// avahi-daemon on the shared private bus, on the loopback interface only,
// IPv4 only.
class AvahiDaemon {
public:
    // An empty result when it answers on the bus; otherwise why not.
    std::optional<std::string> start() {
        if (auto& f = PrivateSystemBus::forThisProcess().failure()) return f;
        const auto config = folder_.path() / "avahi-daemon.conf";
        std::ofstream(config) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
                                 "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                                 "[wide-area]\nenable-wide-area=no\n"
                                 "[publish]\ndisable-publishing=no\npublish-hinfo=no\npublish-workstation=no\n"
                                 "[reflector]\nenable-reflector=no\n";
        const auto log = folder_.path() / "avahi.log";
        UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const bool started =
            child_.start({"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f", config.string()},
                         {"DBUS_SYSTEM_BUS_ADDRESS=" + std::string(::getenv("DBUS_SYSTEM_BUS_ADDRESS"))}, logFd.get(), -1,
                         true);
        logFd.reset();
        if (!started) return "cannot fork";
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            if (AvahiServiceDiscovery::daemonAnswers()) return std::nullopt;
            if (child_.exited()) break;
            std::this_thread::sleep_for(20ms);
        }
        std::stringstream text;
        text << std::ifstream(log).rdbuf();
        child_.stop();
        return "avahi-daemon cannot run here: " + text.str();
    }

    void stop() { child_.stop(); }

private:
    TempFolder folder_;
    Child child_;
};

// What a browse reported, for waiting on.
class BrowseLog {
public:
    ServiceDiscovery::BrowseHandler handler() {
        return {[this](const std::vector<DiscoveredService>& list) {
                    std::lock_guard lock(mutex_);
                    list_ = list;
                    changed_.notify_all();
                },
                [this](const std::string& reason) {
                    std::lock_guard lock(mutex_);
                    failure_ = reason;
                    changed_.notify_all();
                }};
    }

    bool waitUntil(const std::function<bool(const std::vector<DiscoveredService>&)>& holds,
                   std::chrono::seconds limit = 15s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return holds(list_); });
    }

    std::optional<std::string> waitForFailure(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return failure_.has_value(); });
        return failure_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DiscoveredService> list_;
    std::optional<std::string> failure_;
};

bool lists(const std::vector<DiscoveredService>& list, const std::string& name, std::uint16_t port) {
    for (const auto& s : list)
        if (s.name == name && s.port == port && s.type == kType && s.domain == "local" && s.host == "127.0.0.1")
            return true;
    return false;
}

bool listsName(const std::vector<DiscoveredService>& list, const std::string& name) {
    for (const auto& s : list)
        if (s.name == name) return true;
    return false;
}

std::string uniqueName(const std::string& base) { return base + " " + std::to_string(::getpid()); }

class AvahiDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = daemon_.start()) GTEST_SKIP() << *why;
    }

    AvahiDaemon daemon_;
    AvahiServiceDiscovery discovery_;
};

TEST_F(AvahiDiscoveryTest, AdvertisedServiceIsBrowsedResolvedAndWithdrawn) {
    const auto name = uniqueName("Studio Mac");
    BrowseLog log;
    auto browse = discovery_.browse(kType, log.handler());
    auto advertisement = discovery_.advertise(name, kType, 40123);
    EXPECT_TRUE(log.waitUntil([&](auto& list) { return lists(list, name, 40123); }));

    advertisement.reset();
    EXPECT_TRUE(log.waitUntil([&](auto& list) { return !listsName(list, name); }));

    // A name DNS-SD cannot carry (over 63 bytes) is refused at once.
    EXPECT_THROW(discovery_.advertise(std::string(64, 'x'), kType, 40123), ServiceDiscoveryError);
}

TEST_F(AvahiDiscoveryTest, TakenNameMovesToTheAlternativeName) {
    const auto name = uniqueName("Studio Mac");
    auto first = discovery_.advertise(name, kType, 40001);
    auto second = discovery_.advertise(name, kType, 40002);
    BrowseLog log;
    auto browse = discovery_.browse(kType, log.handler());
    // Which of the two keeps the name depends on which the daemon took first.
    EXPECT_TRUE(log.waitUntil([&](auto& list) {
        return (lists(list, name, 40001) && lists(list, name + " #2", 40002)) ||
               (lists(list, name, 40002) && lists(list, name + " #2", 40001));
    }));
}

TEST_F(AvahiDiscoveryTest, CompanionBrowserFindsTheListenerAndConnects) {
    const auto name = uniqueName("Desk Mac");
    std::promise<std::shared_ptr<NetworkFrameConnection>> accepted;
    CompanionListener listener(
        name, std::nullopt, [&](std::shared_ptr<NetworkFrameConnection> c) { accepted.set_value(std::move(c)); },
        &discovery_);
    const auto port = listener.start();

    CompanionBrowser browser(discovery_);
    const auto endpoint = browser.find(name, 15);
    EXPECT_EQ(endpoint, (NetworkEndpoint{"127.0.0.1", port}));
    auto client = NetworkFrameConnection::connect(endpoint);
    const ByteVector hello{'h', 'i'};
    client->send(hello);
    auto arrival = accepted.get_future();
    ASSERT_EQ(arrival.wait_for(10s), std::future_status::ready);
    auto server = arrival.get();
    EXPECT_EQ(server->receive(), hello);
    client->close();
    server->close();
    listener.stop();
}

TEST_F(AvahiDiscoveryTest, DaemonGoingAwayFailsTheBrowseAndMakesDiscoveryUnavailable) {
    BrowseLog log;
    auto browse = discovery_.browse(kType, log.handler());
    daemon_.stop();
    const auto failure = log.waitForFailure(10s);
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->empty());

    const auto started = Clock::now();
    EXPECT_THROW(discovery_.advertise(uniqueName("Late Mac"), kType, 40123), ServiceDiscoveryError);
    EXPECT_THROW(discovery_.browse(kType, {}), ServiceDiscoveryError);
    CompanionBrowser browser(discovery_);
    EXPECT_THROW(browser.find("Anyone", 10), ServiceDiscoveryError);

    std::string note;
    auto fallback = makeSystemServiceDiscovery(&note);
    EXPECT_FALSE(note.empty());
    EXPECT_THROW(fallback->advertise("Anyone", kType, 40123), ServiceDiscoveryError);
    EXPECT_LT(Clock::now() - started, 10s);  // a call's own D-Bus limit is 25 s
}

TEST_F(AvahiDiscoveryTest, AdvertisementReturnsWithTheDaemon) {
    const auto name = uniqueName("Studio Mac");
    auto advertisement = discovery_.advertise(name, kType, 40123);
    daemon_.stop();
    if (auto why = daemon_.start()) GTEST_SKIP() << *why;
    BrowseLog log;
    auto browse = discovery_.browse(kType, log.handler());
    EXPECT_TRUE(log.waitUntil([&](auto& list) { return lists(list, name, 40123); }));
}

TEST(AvahiDiscoveryWithoutBus, IsUnavailableAtOnce) {
    // In a freshly started process, as the bus address is read once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus", 1);
            AvahiServiceDiscovery discovery;
            bool refused = false;
            try {
                discovery.browse(kType, {});
            } catch (const ServiceDiscoveryError&) {
                refused = true;
            }
            std::string note;
            auto fallback = makeSystemServiceDiscovery(&note);
            ::_exit(refused && !note.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AvahiDiscoveryTest, FactoryPicksTheDaemonWhenItAnswers) {
    std::string note;
    auto discovery = makeSystemServiceDiscovery(&note);
    EXPECT_TRUE(note.empty());
    const auto name = uniqueName("Factory Mac");
    auto advertisement = discovery->advertise(name, kType, 40123);
    BrowseLog log;
    auto browse = discovery->browse(kType, log.handler());
    EXPECT_TRUE(log.waitUntil([&](auto& list) { return lists(list, name, 40123); }));
}

}  // namespace
}  // namespace tarnwick::platform
