#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QTimer>

#include "HelperTestSupport.h"
#include "Logging/AppLog.h"
#include "Power/SleepHelperClient.h"
#include "TempDataHome.h"
#include "linux/LogindSystemSleep.h"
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

TEST_F(SleepHelperClientTest, RefusedByTheHelperShowsRefusedUntilAskedAgain) {
    makeReady();
    client->setSleepDisabled(true);
    link.answer(true);
    const int before = changes;
    link.refuse();
    EXPECT_EQ(client->state().kind, Kind::failed);
    EXPECT_NE(client->state().message.find("refused"), std::string::npos);
    EXPECT_FALSE(client->sleepDisabled());
    EXPECT_GT(changes, before);
    EXPECT_NE(log().find("sleep helper: refused this app"), std::string::npos);
    // No reconnecting behind the user's back: the renewal sends nothing.
    EXPECT_FALSE(spinUntil([&] { return !link.sent.empty(); }, 200));
    client->setSleepDisabled(true);
    EXPECT_TRUE(link.sent.empty());
    // Becoming active again asks afresh.
    client->refresh();
    EXPECT_TRUE(client->isReady());
    EXPECT_FALSE(link.sent.empty());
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
    EXPECT_EQ(listedHelperInhibitors(), 1);
    EXPECT_TRUE(link.sendAndWait(false, 0, std::chrono::seconds(2)));
    EXPECT_TRUE(waitFor([] { return listedHelperInhibitors() == 0; }));

    bool lost = false;
    link.onLost = [&] { lost = true; };
    ASSERT_TRUE(link.send(true, 90, [](bool) {}));
    helper.signal(SIGKILL);
    EXPECT_TRUE(spinUntil([&] { return lost; }));
}

TEST(SocketSleepHelperLink, RefusalReachesTheAppAsRefused) {
    TempFolder dir;
    LogindStandIn logind(dir.path());
    ASSERT_TRUE(logind.ready());
    auto config = writeConfiguration(dir.path(), R"({"clients":[{"uid":)" + std::to_string(::getuid()) +
                                                     R"(,"executable":"/opt/elsewhere/Tarnwick"}]})");
    const auto socket = dir.path() / "helper.sock";
    Child helper;
    helper.start({TARNWICK_SLEEP_HELPER, "--socket", socket.string(), "--config", config.string()},
                 {"DBUS_SYSTEM_BUS_ADDRESS=" + logind.address()});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(socket); }));

    SocketSleepHelperLink link(socket, QDBusConnection::systemBus(), ::getuid());
    bool refused = false, lost = false;
    link.onRefused = [&] { refused = true; };
    link.onLost = [&] { lost = true; };
    // The helper may have closed before the request is out: either way the
    // app hears that it was refused, not merely that the connection ended.
    link.send(true, 90, [](bool) {});
    EXPECT_TRUE(spinUntil([&] { return refused; }));
    EXPECT_FALSE(lost);
}

namespace {

// Owns a name on the bus at `address` and never reads a message: every call
// to it stays unanswered until it times out.
struct SilentService {
    sd_bus* bus = nullptr;
    SilentService(const std::string& address, const char* name) {
        if (sd_bus_new(&bus) < 0) return;
        sd_bus_set_address(bus, address.c_str());
        sd_bus_set_bus_client(bus, 1);
        if (sd_bus_start(bus) < 0 || sd_bus_request_name(bus, name, 0) < 0) {
            sd_bus_unref(bus);
            bus = nullptr;
        }
    }
    ~SilentService() {
        if (bus != nullptr) sd_bus_flush_close_unref(bus);
    }
};

}  // namespace

// The service manager and logind that hang: the helper's state query and the
// suspend call return at once and the GUI thread keeps running until their
// answers time out.
TEST(SleepHelperServices, ServicesThatNeverAnswerLeaveTheGuiThreadFree) {
    TempFolder dir;
    PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.start());
    SilentService systemd(bus.address(), "org.freedesktop.systemd1");
    SilentService logind(bus.address(), "org.freedesktop.login1");
    ASSERT_TRUE(systemd.bus != nullptr && logind.bus != nullptr);
    {
        auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "silent-services");
        ASSERT_TRUE(connection.isConnected());
        SocketSleepHelperLink link(dir.path() / "helper.sock", connection, ::getuid());
        SleepHelperClient client(link);
        int changes = 0;
        client.onChange = [&] { ++changes; };
        LogindSystemSleep sleep(connection);
        std::optional<std::string> failure;

        QElapsedTimer clock;
        clock.start();
        client.refresh();
        client.install();
        sleep.sleepNow([&](const std::string& why) { failure = why; });
        // The loop runs while nothing has answered.
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] { ++ticks; });
        ticker.start(10);
        EXPECT_TRUE(spinUntil([&] { return ticks >= 5; }, 1000));
        EXPECT_FALSE(failure.has_value());
        EXPECT_EQ(changes, 0);
        EXPECT_LT(clock.elapsed(), SocketSleepHelperLink::kUnitQueryTimeoutMs);

        // Unanswered counts as not there, once the calls give up.
        ASSERT_TRUE(spinUntil([&] { return failure.has_value() && changes > 0; }, 15000));
        EXPECT_EQ(client.state().kind, Kind::failed);  // install() asked: it says how
        EXPECT_NE(client.state().message.find("make install-helper"), std::string::npos);
        EXPECT_FALSE(failure->empty());
    }
    QDBusConnection::disconnectFromBus("silent-services");
}
