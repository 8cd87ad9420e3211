#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>

#include "HelperTestSupport.h"
#include "Power/IdleSleepGuard.h"
#include "TempDataHome.h"
#include "linux/LogindPowerAssertions.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// How many idle block inhibitors logind lists.
int idleInhibitors() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return -1;
    sd_bus_message* reply = nullptr;
    int count = -1;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", nullptr, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        count = 0;
        const char *what, *who, *why, *mode;
        std::uint32_t uid, pid;
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
            if (std::string(what) == "idle" && std::string(mode) == "block") ++count;
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return count;
}

bool spinUntil(const std::function<bool()>& condition) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > 5000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

class IdleSleepGuardLogind : public TempDataHome {};

}  // namespace

// While locked the machine holds exactly one idle inhibitor, listed by logind.
TEST_F(IdleSleepGuardLogind, OneInhibitorWhileLocked) {
    TempFolder dir;
    LogindStandIn logind(dir.path());
    ASSERT_TRUE(logind.ready());
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(logind.address()), "guard-logind");
    {
        LogindPowerAssertions power(bus);
        IdleSleepGuard guard(power);
        guard.begin();
        guard.begin();  // a second lock trigger while locked
        ASSERT_TRUE(spinUntil([&] { return guard.active(); }));
        EXPECT_EQ(idleInhibitors(), 1);
        guard.end();
        EXPECT_TRUE(spinUntil([] { return idleInhibitors() == 0; }));
    }
    QDBusConnection::disconnectFromBus("guard-logind");
}
