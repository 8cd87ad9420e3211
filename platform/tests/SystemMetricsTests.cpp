// The kernel-file readers against fixture trees of a laptop (battery, Intel
// sensors, no GPU statistics) and a desktop (AMD, two GPUs, a UPS, no battery),
// a tree with nothing in it, and this machine's own files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "linux/LinuxSystemMetrics.h"

namespace tarnwick {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(TARNWICK_FIXTURES) / "metrics";

TEST(CPUTicks, UsageBetweenTwoReadings) {
    struct Case {
        CPUTicks previous, current;
        std::optional<double> usage;
    };
    const Case cases[] = {
        {{10, 10, 10, 10}, {10, 10, 10, 10}, std::nullopt},  // no tick elapsed
        {{10, 10, 10, 10}, {20, 10, 9, 10}, std::nullopt},   // idle went backwards
        {{10, 10, 10, 10}, {20, 20, 10, 10}, 1.0},           // all busy
        {{10, 10, 10, 10}, {15, 10, 20, 15}, 0.5},
        {{0, 0, 0, 0}, {0, 0, 40, 0}, 0.0},
        // Counters near the top of the range: only the differences count.
        {{UINT64_MAX - 5, UINT64_MAX - 5, UINT64_MAX - 5, 0}, {UINT64_MAX - 4, UINT64_MAX - 4, UINT64_MAX - 3, 0}, 0.5},
    };
    for (const auto& c : cases) EXPECT_EQ(c.current.usage(c.previous), c.usage);
}

TEST(LinuxSystemMetrics, PressureLevelsFromTheTenSecondAverages) {
    const auto psi = [](const char* some, const char* full) {
        return std::string("some avg10=") + some + " avg60=0.00 avg300=0.00 total=1\n" +
               (full ? std::string("full avg10=") + full + " avg60=0.00 avg300=0.00 total=1\n" : "");
    };
    struct Case {
        std::string text;
        std::optional<MemoryPressure> level;
    };
    const Case cases[] = {
        {psi("0.00", "0.00"), MemoryPressure::normal},
        {psi("9.99", "9.99"), MemoryPressure::normal},
        {psi("10.00", "2.00"), MemoryPressure::warning},
        {psi("35.10", "10.00"), MemoryPressure::critical},
        {psi("12.00", nullptr), MemoryPressure::warning},  // a kernel without the full line
        {"", std::nullopt},                                // no PSI in this kernel
        {"some avg10=nan avg60=0\n", std::nullopt},
        {"garbage\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LinuxSystemMetrics::parsePressure(c.text), c.level) << c.text;
}

TEST(LinuxSystemMetrics, StatFirstLineMapsKernelStatesToFourCounters) {
    // user nice system idle iowait irq softirq steal
    EXPECT_EQ(LinuxSystemMetrics::parseStat("cpu  100 7 20 300 5 2 3 9 0 0\ncpu0 1 2 3 4\n"),
              (CPUTicks{100, 25, 305, 7}));
    EXPECT_EQ(LinuxSystemMetrics::parseStat("cpu  100 7 20 300\n"), (CPUTicks{100, 20, 300, 7}));
    EXPECT_EQ(LinuxSystemMetrics::parseStat("cpu0 1 2 3 4\n"), std::nullopt);
    EXPECT_EQ(LinuxSystemMetrics::parseStat("cpu  1 2\n"), std::nullopt);
    EXPECT_EQ(LinuxSystemMetrics::parseStat(""), std::nullopt);
}

TEST(LinuxSystemMetrics, LaptopTree) {
    LinuxSystemMetrics m(kFixtures / "laptop");
    EXPECT_EQ(m.cpuTicks(), (CPUTicks{1504479, 212273 + 0 + 1191, 630085 + 8250, 1200}));  // steal left out
    auto pages = m.memoryPages();
    ASSERT_TRUE(pages);
    const std::uint64_t used = (pages->internal - pages->purgeable + pages->wired + pages->compressed) * m.pageSize();
    EXPECT_EQ(used, 12ull << 30);
    EXPECT_EQ(m.physicalMemory(), 16305776ull * 1024);
    EXPECT_EQ(m.memoryPressure(), MemoryPressure::warning);
    // 88 °C is within 10 °C of the CPU zone's passive trip point (95 °C); the
    // disabled trips (0) count for nothing.
    EXPECT_EQ(m.thermalLevel(), ThermalLevel::fair);
    EXPECT_EQ(m.dieTemperatures(), (std::vector<double>{48, 50, 46}));  // coretemp only, not nvme or acpitz
    EXPECT_TRUE(m.acceleratorStatistics().empty());                     // i915 has no busy figure

    auto sources = m.powerSources();  // the mouse's battery is not the machine's
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["Type"], "InternalBattery");
    EXPECT_EQ(sources[0]["Is Present"], true);
    EXPECT_EQ(sources[0]["Current Capacity"], 57);
    EXPECT_EQ(sources[0]["Max Capacity"], 100);
    EXPECT_EQ(sources[0]["Is Charging"], false);
    EXPECT_EQ(sources[0]["Power Source State"], "Battery Power");
    EXPECT_EQ(sources[0]["Time to Empty"], 211);  // 29.72 Wh at 8.45 W
}

TEST(LinuxSystemMetrics, DesktopTree) {
    LinuxSystemMetrics m(kFixtures / "desktop");
    EXPECT_TRUE(m.cpuTicks());
    EXPECT_EQ(m.memoryPressure(), MemoryPressure::normal);
    EXPECT_EQ(m.thermalLevel(), ThermalLevel::nominal);
    EXPECT_EQ(m.dieTemperatures(), (std::vector<double>{61.25, 55.5}));  // k10temp, not amdgpu
    auto gpus = m.acceleratorStatistics();
    ASSERT_EQ(gpus.size(), 2u);  // the connector and the render node are no cards
    EXPECT_EQ(gpus[0]["Device Utilization %"], 37);
    EXPECT_EQ(gpus[1]["Device Utilization %"], 12);
    auto sources = m.powerSources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["Type"], "UPS");
}

TEST(LinuxSystemMetrics, EmptyTreeReadsNothingAndDoesNotFail) {
    LinuxSystemMetrics m(kFixtures / "no-such-tree");
    EXPECT_EQ(m.cpuTicks(), std::nullopt);
    EXPECT_EQ(m.memoryPages(), std::nullopt);
    EXPECT_EQ(m.physicalMemory(), 0u);
    EXPECT_EQ(m.memoryPressure(), std::nullopt);
    EXPECT_EQ(m.thermalLevel(), ThermalLevel::nominal);
    EXPECT_TRUE(m.dieTemperatures().empty());
    EXPECT_TRUE(m.acceleratorStatistics().empty());
    EXPECT_TRUE(m.powerSources().empty());
}

TEST(LinuxSystemMetrics, PowerSupplyDescriptions) {
    const auto charging = LinuxSystemMetrics::describePowerSupply(
        "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Charging\nPOWER_SUPPLY_CHARGE_NOW=2000000\n"
        "POWER_SUPPLY_CHARGE_FULL=4000000\nPOWER_SUPPLY_CURRENT_NOW=1000000\n",
        false);
    ASSERT_TRUE(charging);
    EXPECT_EQ((*charging)["Current Capacity"], 2000000);
    EXPECT_EQ((*charging)["Max Capacity"], 4000000);
    EXPECT_EQ((*charging)["Is Charging"], true);
    EXPECT_EQ((*charging)["Power Source State"], "AC Power");
    EXPECT_EQ((*charging)["Time to Full Charge"], 120);

    const auto pluggedFull = LinuxSystemMetrics::describePowerSupply(
        "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Not charging\nPOWER_SUPPLY_CAPACITY=80\n", false);
    EXPECT_EQ((*pluggedFull)["Power Source State"], "AC Power");
    EXPECT_EQ((*pluggedFull)["Time to Empty"], -1);  // still estimating

    const auto removed = LinuxSystemMetrics::describePowerSupply(
        "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_PRESENT=0\nPOWER_SUPPLY_STATUS=Unknown\n", true);
    EXPECT_EQ((*removed)["Is Present"], false);
    EXPECT_EQ((*removed)["Power Source State"], "AC Power");  // the mains adapter is online

    EXPECT_EQ(LinuxSystemMetrics::describePowerSupply("POWER_SUPPLY_TYPE=Mains\nPOWER_SUPPLY_ONLINE=1\n", false),
              std::nullopt);
    EXPECT_EQ(LinuxSystemMetrics::describePowerSupply("", false), std::nullopt);
}

TEST(LinuxSystemMetrics, ThisMachine) {
    LinuxSystemMetrics m;
    if (!std::filesystem::exists("/proc/stat")) GTEST_SKIP() << "no /proc";
    auto first = m.cpuTicks();
    ASSERT_TRUE(first);
    auto second = m.cpuTicks();
    ASSERT_TRUE(second);
    EXPECT_GE(second->idle + second->user, first->idle + first->user);
    EXPECT_GT(m.physicalMemory(), 0u);
    EXPECT_TRUE(m.memoryPages());
    for (int i = 0; i < 3; ++i) {
        m.powerSources();
        m.dieTemperatures();
        m.thermalLevel();
        m.memoryPressure();
    }
}

}  // namespace
}  // namespace tarnwick
