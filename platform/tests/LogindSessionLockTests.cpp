#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QThread>
#include <atomic>

#include "ChildProcesses.h"
#include "TempFolder.h"
#include "QtTestApplication.h"
#include "linux/LogindSessionLock.h"

namespace tarnwick {
namespace {

const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

// Answers Properties.Get for LockedHint like logind's session object.
class FakeSession : public QDBusVirtualObject {
public:
    std::atomic<bool> lockedHint{false};

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.DBus.Properties" || message.member() != "Get") return false;
        auto args = message.arguments();
        if (args.size() != 2 || args[1].toString() != "LockedHint") {
            connection.send(message.createErrorReply(QDBusError::InvalidArgs, "no such property"));
            return true;
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(bool(lockedHint)))));
        return true;
    }
};

QDBusMessage sessionSignal(const char* name) {
    return QDBusMessage::createSignal(kSessionPath, "org.freedesktop.login1.Session", name);
}

class LogindLock : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApplication();
        bus_ = std::make_unique<test::PrivateBus>(tmp_.path());
        if (!bus_->start()) GTEST_SKIP() << "dbus-daemon could not be started";
        address_ = QString::fromStdString(bus_->address());
        logind_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, "logind"));
        impostor_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, "impostor"));
        monitorBus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, "monitor"));
        ASSERT_TRUE(logind_->isConnected() && impostor_->isConnected() && monitorBus_->isConnected());

        // The fake answers from its own thread so that the monitor's blocking
        // calls from this thread are served.
        worker_.start();
        session_.moveToThread(&worker_);
        ASSERT_TRUE(logind_->registerVirtualObject(kSessionPath, &session_));
        ASSERT_TRUE(logind_->registerService(LogindSessionLock::kService));
    }
    void TearDown() override {
        if (logind_) logind_->unregisterObject(kSessionPath);
        worker_.quit();
        worker_.wait();
        for (const char* name : {"logind", "impostor", "monitor"}) QDBusConnection::disconnectFromBus(name);
    }

    // A round trip to the bus: whatever this connection sent before has been routed.
    static void settle(QDBusConnection& c) { c.interface()->serviceOwner("org.freedesktop.DBus"); }

    void waitFor(const std::function<bool()>& done) {
        QDeadlineTimer deadline(10000);
        while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }

    test::TempFolder tmp_;
    std::unique_ptr<test::PrivateBus> bus_;
    QString address_;
    std::unique_ptr<QDBusConnection> logind_, impostor_, monitorBus_;
    QThread worker_;
    FakeSession session_;
};

TEST_F(LogindLock, ReadsTheLockedHint) {
    LogindSessionLock lock(*monitorBus_, kSessionPath);
    EXPECT_EQ(lock.isLocked(), false);
    session_.lockedHint = true;
    EXPECT_EQ(lock.isLocked(), true);

    LogindSessionLock elsewhere(*monitorBus_, "/org/freedesktop/login1/session/other");
    EXPECT_EQ(elsewhere.isLocked(), std::nullopt) << "an unanswered query is no reading";
}

TEST_F(LogindLock, ReadsTheLockedHintWithoutWaiting) {
    session_.lockedHint = true;
    std::vector<std::optional<bool>> got, gotElsewhere;
    LogindSessionLock lock(*monitorBus_, kSessionPath);
    lock.readLocked([&](std::optional<bool> v) { got.push_back(v); });
    LogindSessionLock elsewhere(*monitorBus_, "/org/freedesktop/login1/session/other");
    elsewhere.readLocked([&](std::optional<bool> v) { gotElsewhere.push_back(v); });
    EXPECT_TRUE(got.empty() && gotElsewhere.empty()) << "the caller waited for the bus";
    waitFor([&] { return got.size() == 1 && gotElsewhere.size() == 1; });
    EXPECT_EQ(got, std::vector<std::optional<bool>>{true});
    EXPECT_EQ(gotElsewhere, std::vector<std::optional<bool>>{std::nullopt}) << "an unanswered query is no reading";

    int late = 0;
    {
        LogindSessionLock gone(*monitorBus_, kSessionPath);
        gone.readLocked([&](std::optional<bool>) { ++late; });
    }
    lock.readLocked([&](std::optional<bool> v) { got.push_back(v); });  // answered after the one that went
    waitFor([&] { return got.size() == 2; });
    EXPECT_EQ(late, 0) << "an answer reached a reader that is gone";
}

TEST_F(LogindLock, OnlySignalsFromTheSessionManagerCount) {
    LogindSessionLock lock(*monitorBus_, kSessionPath);
    int locks = 0, unlocks = 0;
    lock.observe([&] { ++locks; }, [&] { ++unlocks; });
    settle(*monitorBus_);  // the match rules are in place

    impostor_->send(sessionSignal("Lock"));
    impostor_->send(sessionSignal("Unlock"));
    settle(*impostor_);
    logind_->send(sessionSignal("Lock"));
    waitFor([&] { return locks > 0; });
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(unlocks, 0) << "the impostor's unlock was taken for the session manager's";

    logind_->send(sessionSignal("Unlock"));
    waitFor([&] { return unlocks > 0; });
    EXPECT_EQ(unlocks, 1);
}

}  // namespace
}  // namespace tarnwick
