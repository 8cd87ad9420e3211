// The tray item as a desktop sees it: registered over D-Bus with a stand-in
// status-notifier watcher on a private session bus, under a virtual X server.
// The test reads the item's tooltip from the bus and activates it the way a
// tray does, which opens the panel.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QPushButton>
#include <QTest>

#include "ChildProcesses.h"
#include "DbusMock.h"
#include "MenuBar/MenuBarController.h"
#include "MenuBar/PanelWindow.h"
#include "Metrics/MetricsSampler.h"
#include "Platform.h"
#include "Settings/AppSettings.h"
#include "TempFolder.h"
#include "memory/MemorySystemMetrics.h"

namespace tarnwick {
namespace {

test::PrivateBus* gBus = nullptr;

// Counts the item's change signals as a tray host would receive them.
class SignalCounter : public QObject {
    Q_OBJECT
public:
    int icons = 0, tooltips = 0;
public slots:
    void newIcon() { ++icons; }
    void newToolTip() { ++tooltips; }
};

QString tooltipTitle(const QDBusMessage& reply) {
    const auto arg = qvariant_cast<QDBusArgument>(qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant());
    QString iconName, title, text;
    arg.beginStructure();
    arg >> iconName;
    arg.beginArray();
    while (!arg.atEnd()) {
        arg.beginStructure();
        int w = 0, h = 0;
        QByteArray bytes;
        arg >> w >> h >> bytes;
        arg.endStructure();
    }
    arg.endArray();
    arg >> title >> text;
    arg.endStructure();
    return title + "|" + text;
}

TEST(TrayItem, RegistersWithTheWatcherAndOpensThePanelWhenActivated) {
    if (!gBus) GTEST_SKIP() << "no private bus or virtual display";
    test::DbusMock watcher;
    ASSERT_TRUE(watcher.start(gBus->address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                              "org.kde.StatusNotifierWatcher"));
    ASSERT_TRUE(watcher.addMethods("/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   {{"RegisterStatusNotifierItem", "s", "", "ret = None"},
                                    {"RegisterStatusNotifierHost", "s", "", "ret = None"}}));
    for (auto [name, value] : {std::pair<QString, QVariant>{"IsStatusNotifierHostRegistered", true},
                               std::pair<QString, QVariant>{"ProtocolVersion", 0},
                               std::pair<QString, QVariant>{"RegisteredStatusNotifierItems", QStringList()}}) {
        auto r = watcher.call("/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "AddProperty",
                              {"org.kde.StatusNotifierWatcher", name, QVariant::fromValue(QDBusVariant(value))});
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    }

    auto platform = makeMemoryPlatform();
    AppSettings settings(*platform->defaults, *platform->loginItem);
    MetricsSampler metrics(std::make_unique<MemorySystemMetrics>());
    StubAgentStatusProvider agents;
    StubCompanionStatusProvider phone;
    int locks = 0;
    PanelActions actions;
    actions.lockNow = [&] { ++locks; };
    MenuBarController bar(PanelState{}, settings, agents, phone, metrics, actions);

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !watcher.methodCalls("/StatusNotifierWatcher", "RegisterStatusNotifierItem").isEmpty(); }, 10000));
    const QString service =
        watcher.methodCalls("/StatusNotifierWatcher", "RegisterStatusNotifierItem").first().value(0).toString();
    // Qt registers either its bus name or the item's path.
    const QString itemService = service.startsWith('/') ? QDBusConnection::sessionBus().baseService() : service;
    const QString itemPath = service.startsWith('/') ? service : "/StatusNotifierItem";

    QDBusMessage get = QDBusMessage::createMethodCall(itemService, itemPath, "org.freedesktop.DBus.Properties", "Get");
    get << "org.kde.StatusNotifierItem"
        << "ToolTip";
    // Another connection, answered while this thread's event loop runs: the
    // item lives in this process.
    QDBusConnection reader = QDBusConnection::connectToBus(QString::fromStdString(gBus->address()), "tray-reader");
    QDBusPendingCall pending = reader.asyncCall(get);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, 10000));
    QDBusMessage reply = pending.reply();
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_TRUE(tooltipTitle(reply).contains("Tarnwick: Unlocked")) << tooltipTitle(reply).toStdString();

    QDBusMessage activate =
        QDBusMessage::createMethodCall(itemService, itemPath, "org.kde.StatusNotifierItem", "Activate");
    activate << 10 << 10;
    reader.asyncCall(activate);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar.isOpen(); }, 10000));

    QTest::mouseClick(bar.panel()->lockButton(), Qt::LeftButton);
    EXPECT_EQ(locks, 1);
    EXPECT_FALSE(bar.isOpen());

    // A refresh that changes neither the state nor the mark sends nothing on
    // the bus; the change after it is the first (and only) icon the host sees.
    SignalCounter counter;
    ASSERT_TRUE(
        reader.connect(itemService, itemPath, "org.kde.StatusNotifierItem", "NewIcon", &counter, SLOT(newIcon())));
    ASSERT_TRUE(reader.connect(itemService, itemPath, "org.kde.StatusNotifierItem", "NewToolTip", &counter,
                               SLOT(newToolTip())));
    // The match rules are in place once a round trip on the reader has ended.
    QDBusPendingCall sync = reader.asyncCall(get);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync.isFinished(); }, 10000));
    for (int i = 0; i < 3; ++i) bar.refreshIcon();
    agents.setAgents({AgentStatus{"claudeCode:1", "Claude Code", "tarnwick", AgentStatus::State::running, Date{},
                                  std::nullopt, std::nullopt, std::nullopt}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return counter.icons > 0 && counter.tooltips > 0; }, 10000));
    QDBusPendingCall sync2 = reader.asyncCall(get);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync2.isFinished(); }, 10000));
    EXPECT_EQ(counter.icons, 1);
    EXPECT_EQ(counter.tooltips, 1);
    QDBusConnection::disconnectFromBus("tray-reader");
}

}  // namespace
}  // namespace tarnwick

// Qt's D-Bus tray keeps its adaptors for the life of the process, and
// fontconfig its caches: neither is ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libQt6DBus.so\n";
}

#include "TrayTests.moc"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    tarnwick::test::TempFolder folder;
    tarnwick::test::PrivateBus bus(folder.path());
    tarnwick::test::VirtualDisplay display;
    const bool ready = bus.start() && display.start();
    if (ready) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        ::setenv("DISPLAY", display.name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_CURRENT_DESKTOP");
        tarnwick::gBus = &bus;
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
