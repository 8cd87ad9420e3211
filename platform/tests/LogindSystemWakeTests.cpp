#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>

#include "ChildProcesses.h"
#include "QtTestApplication.h"
#include "TempFolder.h"
#include "linux/LogindSystemWake.h"

namespace tarnwick {
namespace {

QDBusMessage prepareForSleep(bool sleeping) {
    auto m = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    m << sleeping;
    return m;
}

TEST(LogindSystemWake, OnlyTheSessionManagersWakeUpCounts) {
    test::ensureQtApplication();
    test::TempFolder tmp;
    test::PrivateBus bus(tmp.path());
    if (!bus.start()) GTEST_SKIP() << "dbus-daemon could not be started";
    const auto address = QString::fromStdString(bus.address());
    {
        auto logind = QDBusConnection::connectToBus(address, "wake-logind");
        auto impostor = QDBusConnection::connectToBus(address, "wake-impostor");
        auto monitor = QDBusConnection::connectToBus(address, "wake-monitor");
        ASSERT_TRUE(logind.isConnected() && impostor.isConnected() && monitor.isConnected());
        ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));

        LogindSystemWake wake(monitor);
        int wakes = 0;
        wake.observe([&] { ++wakes; });
        monitor.interface()->serviceOwner("org.freedesktop.DBus");  // the match rule is in place

        impostor.send(prepareForSleep(false));
        logind.send(prepareForSleep(true));  // going to sleep is not waking
        impostor.interface()->serviceOwner("org.freedesktop.DBus");
        logind.send(prepareForSleep(false));
        QDeadlineTimer deadline(10000);
        while (wakes == 0 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        // Everything sent has reached the monitor and been handed out.
        logind.interface()->serviceOwner("org.freedesktop.DBus");
        monitor.interface()->serviceOwner("org.freedesktop.DBus");
        QCoreApplication::processEvents();
        EXPECT_EQ(wakes, 1);
    }
    for (const char* name : {"wake-logind", "wake-impostor", "wake-monitor"}) QDBusConnection::disconnectFromBus(name);
}

}  // namespace
}  // namespace tarnwick
