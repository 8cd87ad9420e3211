#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <fstream>

#include "ChildProcesses.h"
#include "DbusMock.h"
#include "EventLoopWait.h"
#include "PowerReadings.h"
#include "QtTestApplication.h"
#include "TempFolder.h"
#include "linux/ScreenSaverPowerAssertions.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using T = StatusMetrics::Thermal;

void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

TEST(PowerReadings, Battery) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        std::optional<BatteryReading> expected;
    } cases[] = {
        {"no battery", {{"AC/type", "Mains"}, {"AC/online", "1"}}, std::nullopt},
        {"discharging, mains offline",
         {{"BAT0/type", "Battery"},
          {"BAT0/capacity", "15"},
          {"BAT0/status", "Discharging"},
          {"AC/type", "Mains"},
          {"AC/online", "0"}},
         BatteryReading{0.15, true}},
        {"on mains",
         {{"BAT0/type", "Battery"},
          {"BAT0/capacity", "80"},
          {"BAT0/status", "Discharging"},
          {"AC/type", "Mains"},
          {"AC/online", "1"}},
         BatteryReading{0.8, false}},
        {"charging without a mains entry",
         {{"BAT0/type", "Battery"}, {"BAT0/capacity", "50"}, {"BAT0/status", "Charging"}},
         BatteryReading{0.5, false}},
        {"energy counters and a mouse",
         {{"BAT1/type", "Battery"},
          {"BAT1/energy_now", "25"},
          {"BAT1/energy_full", "100"},
          {"BAT1/status", "Discharging"},
          {"hid-mouse/type", "Battery"},
          {"hid-mouse/scope", "Device"},
          {"hid-mouse/capacity", "100"}},
         BatteryReading{0.25, true}},
        {"garbage capacity", {{"BAT0/type", "Battery"}, {"BAT0/capacity", "12abc"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempFolder root;
        for (const auto& [file, text] : c.files) put(root.path() / file, text);
        EXPECT_EQ(readBattery(root.path()), c.expected) << c.name;
    }
}

TEST(PowerReadings, ThermalFromTripPoints) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        T expected;
    } cases[] = {
        {"no zones", {}, T::nominal},
        {"cool",
         {{"thermal_zone0/temp", "45000"},
          {"thermal_zone0/trip_point_0_type", "passive"},
          {"thermal_zone0/trip_point_0_temp", "85000"},
          {"thermal_zone0/trip_point_1_type", "critical"},
          {"thermal_zone0/trip_point_1_temp", "105000"}},
         T::nominal},
        {"passive reached",
         {{"thermal_zone0/temp", "86000"},
          {"thermal_zone0/trip_point_0_type", "passive"},
          {"thermal_zone0/trip_point_0_temp", "85000"}},
         T::fair},
        {"worst zone wins",
         {{"thermal_zone0/temp", "86000"},
          {"thermal_zone0/trip_point_0_type", "passive"},
          {"thermal_zone0/trip_point_0_temp", "85000"},
          {"thermal_zone1/temp", "99000"},
          {"thermal_zone1/trip_point_0_type", "hot"},
          {"thermal_zone1/trip_point_0_temp", "95000"}},
         T::serious},
        {"critical",
         {{"thermal_zone3/temp", "120000"},
          {"thermal_zone3/trip_point_0_type", "critical"},
          {"thermal_zone3/trip_point_0_temp", "110000"}},
         T::critical},
        {"unset trip point",
         {{"thermal_zone0/temp", "50000"},
          {"thermal_zone0/trip_point_0_type", "critical"},
          {"thermal_zone0/trip_point_0_temp", "0"}},
         T::nominal},
    };
    for (const auto& c : cases) {
        test::TempFolder root;
        for (const auto& [file, text] : c.files) put(root.path() / file, text);
        EXPECT_EQ(readThermal(root.path()), c.expected) << c.name;
    }
}

TEST(ScreenSaverPowerAssertions, InhibitsAndGivesBackTheCookie) {
    test::ensureQtApplication();
    test::TempFolder tmp;
    test::PrivateBus bus(tmp.path());
    if (!bus.start()) GTEST_SKIP() << "dbus-daemon could not be started";
    test::DbusMock mock;
    const QString path = "/org/freedesktop/ScreenSaver";
    ASSERT_TRUE(mock.start(bus.address(), ScreenSaverPowerAssertions::kService, path, "org.freedesktop.ScreenSaver"));
    ASSERT_TRUE(mock.addMethods(
        path, "org.freedesktop.ScreenSaver",
        {{"Inhibit", "ss", "u", "ret = 4242"}, {"UnInhibit", "u", "", "assert args[0] == 4242, args"}}));
    auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "screensaver-client");
    {
        ScreenSaverPowerAssertions power(connection);
        EXPECT_EQ(power.create("PreventSystemSleep", "x").status, -1);  // not ours to give
        std::optional<PowerAssertions::Result> result;
        power.createAsync(PowerAssertions::kPreventUserIdleDisplaySleep, "Tarnwick screen is active",
                          [&](PowerAssertions::Result r) { result = r; });
        ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result->status, 0);
        EXPECT_NE(result->id, 0u);
        power.release(result->id);
        EXPECT_TRUE(test::waitUntil([&] { return mock.calls(path, "UnInhibit") == 1; }));
        power.release(result->id);  // already given back
    }
    QDBusConnection::disconnectFromBus("screensaver-client");
    EXPECT_EQ(mock.calls(path, "Inhibit"), 1);
}

}  // namespace
}  // namespace tarnwick
