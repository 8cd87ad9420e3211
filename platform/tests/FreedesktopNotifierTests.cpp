// Desktop notifications sent to python-dbusmock's notification daemon on a
// private session bus: what arrives (summary, body, hints), markup escaped
// only for a service that reads it, and a refusal reported back.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <functional>

#include "ChildProcesses.h"
#include "DbusMock.h"
#include "EventLoopWait.h"
#include "QtTestApplication.h"
#include "SilentService.h"
#include "TempDataHome.h"
#include "TempFolder.h"
#include "linux/FreedesktopNotifier.h"

namespace tarnwick {
namespace {

using test::DbusMock;

const QString kPath = FreedesktopNotifier::kPath;

class FreedesktopNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApplication();
        bus_ = std::make_unique<test::PrivateBus>(tmp_.path());
        if (!bus_->start()) GTEST_SKIP() << "dbus-daemon could not be started";
        client_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "notify-client"));
        ASSERT_TRUE(client_->isConnected());
    }
    void TearDown() override {
        mock_.reset();
        client_.reset();
        QDBusConnection::disconnectFromBus("notify-client");
    }

    void startDaemon(const QString& parameters = {}) {
        mock_ = std::make_unique<DbusMock>();
        ASSERT_TRUE(mock_->startTemplate(bus_->address(), "notification_daemon", FreedesktopNotifier::kService, kPath,
                                         parameters))
            << "python3-dbusmock could not be started";
    }

    // Posts and waits for the completion; answers the error, if any.
    std::optional<std::string> post(FreedesktopNotifier& notifier, const DesktopNotification& n) {
        bool done = false;
        std::optional<std::string> error;
        notifier.post(n, [&](const std::optional<std::string>& e) {
            error = e;
            done = true;
        });
        EXPECT_TRUE(test::waitUntil([&] { return done; }, 10000));
        return error;
    }

    test::TempFolder tmp_;
    std::unique_ptr<test::PrivateBus> bus_;
    std::unique_ptr<QDBusConnection> client_;
    std::unique_ptr<DbusMock> mock_;
};

TEST_F(FreedesktopNotifierTest, NotificationsArriveWithTheirHintsAndEscapedBody) {
    startDaemon();
    FreedesktopNotifier notifier(*client_);
    EXPECT_TRUE(notifier.isAuthorized());
    const DesktopNotification critical{"Free disk space is low", "a&b <i>x</i>: 2.4 GB free", "tarnwick.alert.disk",
                                       DesktopNotification::Urgency::critical, true};
    const DesktopNotification info{"Your Mac is on battery", "Battery at 57%.", "tarnwick.alert.onBattery",
                                   DesktopNotification::Urgency::normal, false};
    EXPECT_EQ(post(notifier, critical), std::nullopt);
    EXPECT_EQ(post(notifier, info), std::nullopt);

    const auto calls = mock_->methodCalls(kPath, "Notify");
    ASSERT_EQ(calls.size(), 2);
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    EXPECT_EQ(calls[0][0].toString(), "Tarnwick");
    EXPECT_EQ(calls[0][1].toUInt(), 0u);  // never replaces an earlier one
    EXPECT_EQ(calls[1][1].toUInt(), 0u);
    EXPECT_EQ(calls[0][3].toString(), "Free disk space is low");
    EXPECT_EQ(calls[0][4].toString(), "a&amp;b &lt;i&gt;x&lt;/i&gt;: 2.4 GB free");
    const auto hints = qdbus_cast<QVariantMap>(calls[0][6]);
    EXPECT_EQ(hints.value("urgency").toInt(), 2);
    EXPECT_EQ(hints.value("sound-name").toString(), "message-new-instant");
    EXPECT_EQ(hints.value("x-tarnwick-thread").toString(), "tarnwick.alert.disk");
    EXPECT_EQ(hints.value("desktop-entry").toString(), "app.tarnwick.Tarnwick");
    const auto quiet = qdbus_cast<QVariantMap>(calls[1][6]);
    EXPECT_EQ(quiet.value("urgency").toInt(), 1);
    EXPECT_TRUE(quiet.value("suppress-sound").toBool());
    EXPECT_FALSE(quiet.contains("sound-name"));
}

TEST_F(FreedesktopNotifierTest, PlainTextServiceGetsTheBodyAsItIs) {
    startDaemon(R"({"capabilities": "body icon-static"})");
    FreedesktopNotifier notifier(*client_);
    EXPECT_EQ(post(notifier, {"T", "a&b <c>", "t", DesktopNotification::Urgency::normal, true}), std::nullopt);
    const auto calls = mock_->methodCalls(kPath, "Notify");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0][4].toString(), "a&b <c>");
}

TEST_F(FreedesktopNotifierTest, RefusalAndAbsentServiceAreReported) {
    startDaemon();
    ASSERT_TRUE(mock_->addMethods(kPath, FreedesktopNotifier::kService,
                                  {{"Notify", "susssasa{sv}i", "u",
                                    "raise dbus.exceptions.DBusException('too many notifications', "
                                    "name='org.freedesktop.Notifications.Error.Full')"}}));
    FreedesktopNotifier notifier(*client_);
    EXPECT_EQ(post(notifier, {"T", "B", "t", DesktopNotification::Urgency::normal, false}), "too many notifications");

    mock_.reset();
    EXPECT_TRUE(test::waitUntil([&] { return !notifier.isAuthorized(); }, 5000));
    EXPECT_TRUE(post(notifier, {"T", "B", "t", DesktopNotification::Urgency::normal, false}).has_value());
}

// The settings page asks this while it is on screen: the answer comes from
// the event loop, never from inside the call.
TEST_F(FreedesktopNotifierTest, TheCheckForAServiceDoesNotWaitForTheBus) {
    FreedesktopNotifier notifier(*client_);
    auto check = [&notifier] {
        auto answer = std::make_shared<std::optional<bool>>();
        notifier.checkAuthorized([answer](bool a) { *answer = a; });
        EXPECT_FALSE(answer->has_value()) << "answered inside the call";
        EXPECT_TRUE(test::waitUntil([&] { return answer->has_value(); }, 10000));
        return answer->value_or(false);
    };
    EXPECT_FALSE(check()) << "no notification service";
    // A service that owns the name but would hang on any call: owning is enough.
    test::SilentService hung(bus_->address(), {FreedesktopNotifier::kService});
    ASSERT_TRUE(hung.ok());
    EXPECT_TRUE(check());
    EXPECT_EQ(hung.callsReceived(), 0) << "nothing asked of the service itself";
}

}  // namespace
}  // namespace tarnwick
