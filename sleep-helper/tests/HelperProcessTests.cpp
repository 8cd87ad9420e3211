#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "HelperTestSupport.h"
#include "LogindSleepSwitch.h"
#include "PipedProcess.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// The helper program on a temporary socket, talking to python-dbusmock's
// logind on a private bus, with this test program on its allow-list.
struct RunningHelper {
    TempFolder dir;
    LogindStandIn logind{dir.path()};
    Child helper;
    std::filesystem::path socket = dir.path() / "helper.sock";
    std::filesystem::path log = dir.path() / "helper.log";

    bool start(const std::string& allowed = ownExecutable()) {
        if (!logind.ready()) return false;
        auto config = writeConfiguration(dir.path(), R"({"clients":[{"uid":)" + std::to_string(::getuid()) +
                                                         R"(,"executable":")" + allowed + R"("}]})");
        helper.start({TARNWICK_SLEEP_HELPER, "--socket", socket.string(), "--config", config.string()},
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + logind.address()}, log);
        return waitFor([&] { return logText().find("started as ") != std::string::npos; });
    }
    std::string logText() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool inhibitorListed() { return listedHelperInhibitors() > 0; }
};

const char* kHold = R"({"op":"setSleepDisabled","disabled":true,"leaseSeconds":90})";

}  // namespace

TEST(SleepHelperProgram, HoldsALogindInhibitorAndRestoresOnSigterm) {
    RunningHelper h;
    ASSERT_TRUE(h.start()) << h.logText();
    EXPECT_FALSE(RunningHelper::inhibitorListed());
    LineClient c(h.socket);
    ASSERT_TRUE(c.connected());
    c.send(kHold);
    EXPECT_EQ(c.read(), R"({"sleepDisabled":true})");
    EXPECT_TRUE(RunningHelper::inhibitorListed());
    c.send(R"({"op":"sleepDisabled"})");
    EXPECT_EQ(c.read(), R"({"sleepDisabled":true})");

    h.helper.signal(SIGTERM);
    EXPECT_EQ(h.helper.wait(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(waitFor([] { return !RunningHelper::inhibitorListed(); }));
    EXPECT_NE(h.logText().find("SIGTERM, sleep restored\n"), std::string::npos) << h.logText();
}

TEST(SleepHelperProgram, KilledHelperLeavesNoInhibitor) {
    RunningHelper h;
    ASSERT_TRUE(h.start()) << h.logText();
    LineClient c(h.socket);
    c.send(kHold);
    ASSERT_EQ(c.read(), R"({"sleepDisabled":true})");
    ASSERT_TRUE(RunningHelper::inhibitorListed());
    h.helper.signal(SIGKILL);
    h.helper.wait(std::chrono::seconds(10));
    EXPECT_TRUE(waitFor([] { return !RunningHelper::inhibitorListed(); }));
}

TEST(SleepHelperProgram, ClientEndOfStreamGivesSleepBack) {
    RunningHelper h;
    ASSERT_TRUE(h.start()) << h.logText();
    {
        LineClient c(h.socket);
        c.send(kHold);
        ASSERT_EQ(c.read(), R"({"sleepDisabled":true})");
    }
    EXPECT_TRUE(waitFor([] { return !RunningHelper::inhibitorListed(); }));
    EXPECT_TRUE(waitFor([&] { return h.logText().find("client 1 gone, sleep disabled: false") != std::string::npos; }));
}

// An upgrade replaces the app's executable under the running app: the same
// process must keep its lease. A fresh process from a file that merely has
// the kernel's marker in its name must not pass for it.
TEST(SleepHelperProgram, ClientWhoseExecutableWasReplacedStaysAdmitted) {
    RunningHelper h;
    const auto app = h.dir.path() / "Tarnwick";
    std::filesystem::copy_file(TARNWICK_HELPER_LINE_CLIENT, app);
    ASSERT_TRUE(h.start(app.string())) << h.logText();
    const std::string version = R"({"op":"version"})";

    PipedProcess running({app.string(), h.socket.string(), version});
    ASSERT_GT(running.pid(), 0);
    // The upgrade: a new file renamed over the old name.
    const auto next = h.dir.path() / "Tarnwick.new";
    std::filesystem::copy_file(TARNWICK_HELPER_LINE_CLIENT, next);
    std::filesystem::rename(next, app);
    auto r = running.finish();
    EXPECT_EQ(r.out, "{\"version\":\"1\"}\n") << h.logText();

    const auto impostor = h.dir.path() / "Tarnwick (deleted)";
    std::filesystem::copy_file(TARNWICK_HELPER_LINE_CLIENT, impostor);
    PipedProcess fresh({impostor.string(), h.socket.string(), version});
    r = fresh.finish();
    EXPECT_EQ(r.out, "{\"refused\":true}\n") << h.logText();
    EXPECT_TRUE(waitFor([&] {
        return h.logText().find(impostor.string() + ": executable not on the allow-list") != std::string::npos;
    })) << h.logText();
}

TEST(SleepHelperProgram, RefusalsAreLoggedWithTheirReason) {
    RunningHelper h;
    ASSERT_TRUE(h.start("/opt/elsewhere/Tarnwick")) << h.logText();
    LineClient c(h.socket);
    ASSERT_TRUE(c.connected());
    c.send(kHold);
    EXPECT_EQ(c.read(), R"({"refused":true})");
    EXPECT_EQ(c.read(), std::nullopt);
    const std::string expected = "refused pid " + std::to_string(::getpid()) + " uid " + std::to_string(::getuid()) +
                                 " " + ownExecutable() + ": executable not on the allow-list\n";
    EXPECT_TRUE(waitFor([&] { return h.logText().find(expected) != std::string::npos; })) << h.logText();
    EXPECT_FALSE(RunningHelper::inhibitorListed());
}

// logind's list names inhibitors by who asked, which anyone can copy: the
// helper's answer rests on the inhibitor it holds. And a logind that restarts
// loses every inhibitor: the helper takes its own again once logind is back.
TEST(SleepHelperProgram, KnowsItsInhibitorByItsDescriptorAndRetakesItAfterLogindRestarts) {
    RunningHelper h;
    ASSERT_TRUE(h.start()) << h.logText();
    LineClient c(h.socket);
    ASSERT_TRUE(c.connected());
    const int copy = takeInhibitorNamedAsTheHelpers();
    ASSERT_GE(copy, 0);
    c.send(R"({"op":"sleepDisabled"})");
    EXPECT_EQ(c.read(), R"({"sleepDisabled":false})");
    ::close(copy);
    ASSERT_TRUE(waitFor([] { return listedHelperInhibitors() == 0; }));

    c.send(kHold);
    ASSERT_EQ(c.read(), R"({"sleepDisabled":true})");
    ASSERT_EQ(listedHelperInhibitors(), 1);
    ASSERT_TRUE(h.logind.restart());
    EXPECT_TRUE(waitFor([] { return listedHelperInhibitors() == 1; })) << h.logText();
    // The helper logs once it holds the inhibitor, which logind may list first.
    EXPECT_TRUE(waitFor([&] {
        return h.logText().find("logind is back; inhibitor taken again -> 0") != std::string::npos;
    })) << h.logText();
    c.send(R"({"op":"sleepDisabled"})");
    EXPECT_EQ(c.read(), R"({"sleepDisabled":true})");

    // Given back, nothing is taken at the next restart.
    c.send(R"({"op":"setSleepDisabled","disabled":false})");
    EXPECT_EQ(c.read(), R"({"sleepDisabled":false})");
    ASSERT_TRUE(waitFor([] { return listedHelperInhibitors() == 0; }));
    ASSERT_TRUE(h.logind.restart());
    c.send(R"({"op":"version"})");
    EXPECT_EQ(c.read(), R"({"version":"1"})");
    EXPECT_EQ(listedHelperInhibitors(), 0);
}
