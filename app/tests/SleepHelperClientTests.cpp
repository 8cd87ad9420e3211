#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>

#include "HelperTestSupport.h"
#include "Logging/AppLog.h"
#include "LogindSleepSwitch.h"
#include "Power/SleepHelperClient.h"
#include "TempDataHome.h"
#include "linux/SocketSleepHelperLink.h"
#include "memory/MemorySleepHelperLink.h"

using namespace tarnwick;
using namespace tarnwick::test;
using Kind = SleepHelperClient::State::Kind;
using Unit = SleepHelperLink::UnitState;

namespace {

bool spinUntil(const std::function<bool()>& condition, int limitMs = 5000) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

class SleepHelperClientTest : public TempDataHome {
protected:
    MemorySleepHelperLink link;
    SleepHelperClient::Timing timing{std::chrono::milliseconds(60), std::chrono::milliseconds(30),
                                     std::chrono::milliseconds(50)};
    std::unique_ptr<SleepHelperClient> client;
    int changes = 0;

    void SetUp() override {
        TempDataHome::SetUp();
        client = std::make_unique<SleepHelperClient>(link, timing);
        client->onChange = [this] { ++changes; };
    }
    void makeReady() {
        link.state = Unit::running;
        client->refresh();
        ASSERT_EQ(link.sent.size(), 1u);  // becoming ready asks where sleep stands
        EXPECT_FALSE(link.sent.front().disabled);
        link.answer(false);
    }
    std::string log() const { return contents(AppLog::fileURL()); }
};

}  // namespace

TEST_F(SleepHelperClientTest, StatesFollowTheUnit) {
    struct Case {
        Unit unit;
        Kind kind;
    } cases[] = {{Unit::notInstalled, Kind::notInstalled},
                 {Unit::installedNotRunning, Kind::needsApproval},
                 {Unit::running, Kind::ready}};
    for (const auto& c : cases) {
        link.state = c.unit;
        client->refresh();
        EXPECT_EQ(client->state().kind, c.kind);
    }
    link.state = Unit::notInstalled;
    client->install();
    EXPECT_EQ(client->state().kind, Kind::failed);
    EXPECT_NE(client->state().message.find("make install-helper"), std::string::npos);
}

TEST_F(SleepHelperClientTest, ConfirmedWishCostsNothingAndIsRenewed) {
    makeReady();
    client->setSleepDisabled(true);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent.front().leaseSeconds, 90);
    link.answer(true);
    EXPECT_TRUE(client->sleepDisabled());
    EXPECT_NE(log().find("sleep helper: sleep disabled = true"), std::string::npos);
    client->setSleepDisabled(true);
    EXPECT_TRUE(link.sent.empty());
    // The renewal timer keeps the lease alive.
    EXPECT_TRUE(spinUntil([&] { return link.sent.size() >= 2; }));
    EXPECT_TRUE(link.sent.front().disabled);

    link.sent.clear();
    client->setSleepDisabled(false);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_FALSE(link.sent.front().disabled);
    link.answer(true);  // another client may still hold a lease
    EXPECT_TRUE(client->sleepDisabled());
}

TEST_F(SleepHelperClientTest, NotInstalledSendsNothingButKeepsAsking) {
    client->setSleepDisabled(true);
    EXPECT_TRUE(link.sent.empty());
    EXPECT_FALSE(client->sleepDisabled());
    link.state = Unit::running;
    client->refresh();
    link.sent.clear();
    EXPECT_TRUE(spinUntil([&] { return !link.sent.empty(); }));
    EXPECT_TRUE(link.sent.front().disabled);
}

TEST_F(SleepHelperClientTest, LostConnectionResendsOnlyWhileWanted) {
    makeReady();
    client->setSleepDisabled(true);
    link.answer(true);
    const int before = changes;
    link.lose();
    EXPECT_FALSE(client->sleepDisabled());
    EXPECT_GT(changes, before);
    EXPECT_TRUE(spinUntil([&] { return !link.sent.empty(); }, 1000));
    EXPECT_TRUE(link.sent.front().disabled);

    client->setSleepDisabled(false);
    link.sent.clear();
    link.lose();
    QCoreApplication::processEvents();
    EXPECT_FALSE(spinUntil([&] { return !link.sent.empty(); }, 200));
}

TEST_F(SleepHelperClientTest, HelperThatBecomesUnreachableIsNotBelieved) {
    makeReady();
    client->setSleepDisabled(true);
    link.answer(true);
    link.state = Unit::installedNotRunning;
    client->refresh();
    EXPECT_FALSE(client->sleepDisabled());
}

TEST_F(SleepHelperClientTest, QuitGivesTheLeaseBackAndWaitsBriefly) {
    makeReady();
    client->restoreBeforeQuit();
    EXPECT_EQ(link.waits, 0);  // nothing held: nothing sent

    client->setSleepDisabled(true);
    link.answer(true);
    link.answerAtOnce.reset();  // a silent helper
    client->restoreBeforeQuit();
    EXPECT_EQ(link.waits, 1);
    EXPECT_FALSE(link.sent.back().disabled);
    EXPECT_FALSE(client->sleepDisabled());
    EXPECT_NE(log().find("no answer within 1 s at quit"), std::string::npos);
}

TEST_F(SleepHelperClientTest, RepliesAfterTheClientIsGoneAreDropped) {
    makeReady();
    client->setSleepDisabled(true);
    client.reset();
    link.answer(true);  // must not reach a destroyed client
    link.lose();
}

// The socket link against the helper program itself, over python-dbusmock's logind.
TEST(SocketSleepHelperLink, HoldsAndGivesBackThroughTheRealHelper) {
    TempFolder dir;
    LogindStandIn logind(dir.path());
    ASSERT_TRUE(logind.ready());
    auto config = writeConfiguration(dir.path(), R"({"clients":[{"uid":)" + std::to_string(::getuid()) +
                                                     R"(,"executable":")" + ownExecutable() + R"("}]})");
    const auto socket = dir.path() / "helper.sock";
    Child helper;
    helper.start({TARNWICK_SLEEP_HELPER, "--socket", socket.string(), "--config", config.string()},
                 {"DBUS_SYSTEM_BUS_ADDRESS=" + logind.address()});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(socket); }));

    // A peer that is not the expected user is not our helper.
    SocketSleepHelperLink stranger(socket, QDBusConnection::systemBus(), ::getuid() + 1);
    EXPECT_FALSE(stranger.send(true, 90, [](bool) {}));

    SocketSleepHelperLink link(socket, QDBusConnection::systemBus(), ::getuid());
    std::optional<bool> answer;
    ASSERT_TRUE(link.send(true, 90, [&](bool a) { answer = a; }));
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    EXPECT_TRUE(LogindSleepSwitch().isSleepDisabled());
    EXPECT_TRUE(link.sendAndWait(false, 0, std::chrono::seconds(2)));
    EXPECT_FALSE(LogindSleepSwitch().isSleepDisabled());

    bool lost = false;
    link.onLost = [&] { lost = true; };
    ASSERT_TRUE(link.send(true, 90, [](bool) {}));
    helper.signal(SIGKILL);
    EXPECT_TRUE(spinUntil([&] { return lost; }));
}
