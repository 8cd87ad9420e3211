// The real program under a stand-in for the user manager that follows the
// login item's unit: a quit ends with status 0 in time and is not restarted,
// even while something it waits for at the end hangs; a start slowed down
// past the watchdog's timeout is not killed for it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ChildProcesses.h"
#include "SilentService.h"
#include "StandInServiceManager.h"
#include "Storage/SupportFolder.h"
#include "TempDataHome.h"
#include "linux/SystemdUserUnitLoginItem.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::Supervisor;
using test::UnitRules;

UnitRules theUnit() {
    return UnitRules::read(SystemdUserUnitLoginItem::unitText("/opt/tarnwick/Tarnwick"));
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ServiceLifecycleTest : public test::TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        std::filesystem::create_directories(root() / "bus");
        bus = std::make_unique<test::PrivateBus>(root() / "bus");
        ASSERT_TRUE(bus->start());
    }
    void TearDown() override {
        supervisor.reset();
        bus.reset();
        TempDataHome::TearDown();
    }

    // No display needed: the offscreen platform, and the test's own session bus.
    void run(const std::string& program, UnitRules rules, std::vector<std::string> extraEnv = {},
             std::chrono::milliseconds stall = 0ms) {
        std::vector<std::string> env = {
            "HOME=" + (root() / "home").string(),
            "XDG_DATA_HOME=" + dataHome().string(),
            "XDG_CONFIG_HOME=" + (root() / "config").string(),
            "QT_QPA_PLATFORM=offscreen",
            "PATH=/usr/bin:/bin",
            "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent",
        };
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        supervisor = std::make_unique<Supervisor>(rules, Supervisor::Options{.argv = {program},
                                                                             .env = std::move(env),
                                                                             .socketPath = root() / "notify.sock",
                                                                             .stallAfterFork = stall});
    }

    int logged(const std::string& line) {
        std::ifstream in(SupportFolder::path() / "tarnwick.log");
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l.find(line) != std::string::npos;
        return n;
    }

    std::unique_ptr<test::PrivateBus> bus;
    std::unique_ptr<Supervisor> supervisor;
};

// Whatever still waits when the user quits, the quit is over well before the
// unit's stop allowance runs out, with status 0, and the unit leaves it ended.
TEST_F(ServiceLifecycleTest, AQuitEndsWithStatusZeroInTimeAndIsNotRestarted) {
    auto rules = theUnit();
    ASSERT_TRUE(rules.notifyType && rules.watchdog && rules.restartOnFailure);
    ASSERT_LE(rules.stopTimeout, 10s) << "a hung stop ends within seconds";
    // What is judged here is the quit. A sanitised build on a machine busy
    // several times over its cores can stall its event loop past the unit's
    // few seconds before the quit is even sent; the watchdog's own kill is
    // tested below, so here it only stops a program that has really hung.
    rules.watchdog = 30s;

    struct Case {
        const char* what;
        const char* program;
        std::function<std::vector<std::string>()> setUp;
        // True once the program is waiting on what hangs.
        std::function<bool()> waiting;
    };
    std::unique_ptr<test::SilentService> keyring;
    const Case cases[] = {
        {"a Secret Service that never answers", TARNWICK_APP_PATH,
         [&] {
             keyring = std::make_unique<test::SilentService>(bus->address(),
                                                             std::vector<std::string>{"org.freedesktop.secrets"});
             EXPECT_TRUE(keyring->ok());
             return std::vector<std::string>{};
         },
         // The phone link asks for its identity at launch.
         [&] { return keyring->callsReceived() > 0; }},
        {"a background picture's copy in progress", TARNWICK_SLOW_MEDIA_PROBE_PATH,
         [this] {
             const auto picture = root() / "picture.png";
             put(picture, std::string(1 << 20, 'x'));
             return std::vector<std::string>{"TARNWICK_PROBE_MEDIA=" + picture.string()};
         },
         [this] { return logged("probe: measuring") > 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run(c.program, rules, c.setUp());
        ASSERT_TRUE(waitFor([&] { return supervisor->readies() == 1; }, 60s)) << supervisor->summary();
        ASSERT_TRUE(waitFor([&] { return c.waiting(); }, 30s)) << "control: it waits for what hangs";

        const auto quit = Clock::now();
        ::kill(supervisor->pid(), SIGTERM);
        ASSERT_TRUE(waitFor([&] { return supervisor->gaveUp() || supervisor->starts() > 1; }, 30s));
        const auto exits = supervisor->exits();
        ASSERT_EQ(exits.size(), 1u);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(exits[0].at - quit);
        EXPECT_TRUE(WIFEXITED(exits[0].status) && WEXITSTATUS(exits[0].status) == 0)
            << "wait status " << exits[0].status;
        EXPECT_TRUE(supervisor->stopNotified()) << "it told the manager it is stopping";
        EXPECT_LT(took, rules.stopTimeout) << "the quit took " << took.count() << " ms";
        EXPECT_EQ(supervisor->watchdogKills() + supervisor->stopTimeouts(), 0) << supervisor->summary();
        EXPECT_EQ(supervisor->starts(), 1) << "the unit left the quit program ended";
        std::printf("[ quit with %s: %lld ms ]\n", c.what, static_cast<long long>(took.count()));

        supervisor.reset();
        keyring.reset();
        std::filesystem::remove(SupportFolder::path() / "tarnwick.log");
    }
}

// A busy machine: the program gets no processor for longer than the watchdog's
// timeout right after it was started. The unit arms the watchdog only once the
// program is ready, so the start goes on; a unit that armed it at the fork
// (the control) kills that start.
TEST_F(ServiceLifecycleTest, AStartSlowerThanTheWatchdogIsNotKilled) {
    const auto rules = theUnit();
    ASSERT_TRUE(rules.watchdog);
    const auto stall = *rules.watchdog + 1s;

    auto armedAtFork = rules;
    armedAtFork.notifyType = false;
    run(TARNWICK_APP_PATH, armedAtFork, {}, stall);
    EXPECT_TRUE(waitFor([&] { return supervisor->watchdogKills() > 0; }, 30s)) << "control: " << supervisor->summary();
    supervisor.reset();

    run(TARNWICK_APP_PATH, rules, {}, stall);
    ASSERT_TRUE(waitFor([&] { return supervisor->readies() == 1; }, 60s)) << supervisor->summary();
    ASSERT_TRUE(waitFor([&] { return supervisor->steady(); }, 10s)) << "beating at the unit's timeout";
    EXPECT_EQ(supervisor->starts(), 1) << supervisor->summary();
    EXPECT_EQ(supervisor->watchdogKills() + supervisor->startTimeouts(), 0) << supervisor->summary();
}

}  // namespace
}  // namespace tarnwick
