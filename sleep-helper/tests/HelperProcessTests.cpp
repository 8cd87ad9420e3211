#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "HelperTestSupport.h"
#include "LogindSleepSwitch.h"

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

    bool start() {
        if (!logind.ready()) return false;
        auto config = writeConfiguration(dir.path(), R"({"clients":[{"uid":)" + std::to_string(::getuid()) +
                                                         R"(,"executable":")" + ownExecutable() + R"("}]})");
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
    static bool inhibitorListed() { return LogindSleepSwitch().isSleepDisabled(); }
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
