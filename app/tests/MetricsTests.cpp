// The metrics model (ring buffer, texts, battery, GPU and die-temperature
// computations) and the sampler, on fixture trees of real machines and on a
// reader set by hand.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <atomic>

#include "Metrics/MetricsSampler.h"
#include "linux/LinuxSystemMetrics.h"
#include "memory/MemorySystemMetrics.h"

namespace tarnwick {
namespace {

using Date = MetricsSnapshot::Date;

TEST(RingBuffer, KeepsTheLastValuesOldestFirst) {
    RingBuffer<double> ring(28);
    std::vector<double> expected;
    for (int i = 1; i <= 30; ++i) ring.append(i);
    for (int i = 3; i <= 30; ++i) expected.push_back(i);
    EXPECT_EQ(ring.elements(), expected);

    RingBuffer<double> other(28);  // the same values, laid out from slot 0
    for (double v : expected) other.append(v);
    EXPECT_EQ(ring, other);
    RingBuffer<double> shorter(3);
    shorter.append(1);
    EXPECT_EQ(shorter.elements(), std::vector<double>{1});
}

TEST(MetricsFormat, Texts) {
    EXPECT_EQ(MetricsFormat::percent(std::nullopt), "\xE2\x80\x93");
    EXPECT_EQ(MetricsFormat::percent(1.0), "100%");
    EXPECT_EQ(MetricsFormat::percent(0.456), "46%");
    EXPECT_EQ(MetricsFormat::percent(0.005), "1%");  // halves away from zero
    EXPECT_EQ(MetricsFormat::gigabytes(8'589'934'592, 1), "8.0");
    EXPECT_EQ(MetricsFormat::gigabytes(0, 0), "0");
}

TEST(BatteryStatus, FromPowerSourceDescriptions) {
    const PowerSourceDescription battery = {{"Type", "InternalBattery"},
                                            {"Current Capacity", 57},
                                            {"Max Capacity", 100},
                                            {"Is Charging", false},
                                            {"Power Source State", "Battery Power"},
                                            {"Time to Empty", 211}};
    auto with = [&](const char* key, nlohmann::json value) {
        auto d = battery;
        d[key] = std::move(value);
        return d;
    };
    auto s = BatteryStatus::fromPowerSourceDescription(battery);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->percent(), 57);
    EXPECT_EQ(s->source, BatteryStatus::PowerSource::battery);
    EXPECT_EQ(s->minutesRemaining, 211);

    EXPECT_FALSE(BatteryStatus::fromPowerSourceDescription(with("Type", "UPS")));
    EXPECT_FALSE(BatteryStatus::fromPowerSourceDescription(with("Max Capacity", 0)));
    EXPECT_FALSE(BatteryStatus::fromPowerSourceDescription(with("Is Present", false)));
    EXPECT_FALSE(BatteryStatus::fromPowerSourceDescription(with("Current Capacity", "57")));
    EXPECT_TRUE(BatteryStatus::fromPowerSourceDescription(with("Is Present", "no")));  // not a Bool: passes
    EXPECT_EQ(BatteryStatus::fromPowerSourceDescription(with("Time to Empty", -1))->minutesRemaining, std::nullopt);
    EXPECT_EQ(BatteryStatus::fromPowerSourceDescription(with("Time to Empty", 0))->minutesRemaining, std::nullopt);
    EXPECT_EQ(BatteryStatus::fromPowerSourceDescription(with("Power Source State", "AC Power"))->source,
              BatteryStatus::PowerSource::ac);
    EXPECT_EQ(BatteryStatus::fromPowerSourceDescription(with("Current Capacity", 150))->level, 1.0);
    auto charging = with("Is Charging", true);
    charging["Time to Full Charge"] = 42;
    EXPECT_EQ(BatteryStatus::fromPowerSourceDescription(charging)->minutesRemaining, 42);
    EXPECT_EQ(batteryFromPowerSources({with("Type", "UPS"), battery}), s);
}

TEST(GPUStatistics, BusiestGpuFromTheFirstNumericKey) {
    using J = nlohmann::json;
    EXPECT_EQ(GPUStatistics::utilization({J{{"Device Utilization %", "busy"}, {"GPU Activity(%)", 37}}}), 0.37);
    EXPECT_EQ(GPUStatistics::utilization({J{{"Renderer Utilization %", 250}}}), 1.0);
    EXPECT_EQ(GPUStatistics::utilization({J{{"Device Utilization %", 20}}, J{{"Device Utilization %", 70}}}), 0.7);
    EXPECT_EQ(GPUStatistics::utilization({J{{"Device Utilization %", -3}}}), 0.0);
    EXPECT_EQ(GPUStatistics::utilization({J{{"Other", 5}}}), std::nullopt);
    EXPECT_EQ(GPUStatistics::utilization({}), std::nullopt);
}

TEST(DieTemperature, AveragesPlausibleReadings) {
    EXPECT_EQ(DieTemperature::average({0, 151, -5}), std::nullopt);
    EXPECT_EQ(DieTemperature::average({40, 50}), 45.0);
    EXPECT_EQ(DieTemperature::average({40, 150, 50}), 45.0);
}

TEST(MetricsSampleTaker, MemoryUsedNeverUnderflows) {
    MemorySystemMetrics reader;
    reader.pages = MemoryPages{10, 25, 3, 2};
    reader.bytesPerPage = 1;  // a page size below 2 counts as 1
    MetricsSampleTaker taker(reader);
    EXPECT_EQ(taker.take(Date{}).memoryUsed, 5u);
    reader.pages = MemoryPages{UINT64_MAX, 0, UINT64_MAX, 0};
    reader.bytesPerPage = 4096;
    EXPECT_EQ(taker.take(Date{}).memoryUsed, UINT64_MAX);
}

class SamplerTest : public ::testing::Test {
protected:
    static bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 5000); }
};

TEST_F(SamplerTest, LaptopTreeGivesThePanelItsTexts) {
    MetricsSampler sampler(std::make_unique<LinuxSystemMetrics>(std::string(TARNWICK_METRICS_FIXTURES) + "/laptop"));
    sampler.start();
    ASSERT_TRUE(waitFor([&] { return sampler.latest().date != Date::min(); }));
    const auto& s = sampler.latest();
    EXPECT_EQ(MetricsFormat::gigabytes(s.memoryUsed, 1) + " / " + MetricsFormat::gigabytes(s.memoryTotal, 0) + " GB",
              "12.0 / 16 GB");
    EXPECT_EQ(MetricsFormat::percent(s.cpu), "\xE2\x80\x93");  // the fixture's counters never move
    EXPECT_EQ(MetricsFormat::percent(s.gpu), "\xE2\x80\x93");
    ASSERT_TRUE(s.battery);
    EXPECT_EQ(s.battery->percent(), 57);
    EXPECT_EQ(s.battery->source, BatteryStatus::PowerSource::battery);
    EXPECT_EQ(s.battery->minutesRemaining, 211);
    EXPECT_EQ(s.temperatureC, 48.0);
    EXPECT_EQ(s.thermal, ThermalLevel::fair);
    EXPECT_EQ(s.memoryPressure, MemoryPressure::warning);
    EXPECT_TRUE(sampler.cpuHistory().elements().empty());
    EXPECT_TRUE(sampler.gpuHistory().elements().empty());
    ASSERT_EQ(sampler.memoryHistory().elements().size(), 1u);

    // The histories keep the last 28 samples.
    QSignalSpy changed(&sampler, &MetricsSampler::changed);
    for (int i = 1; i <= 30; ++i) {
        sampler.sample();
        ASSERT_TRUE(waitFor([&] { return changed.count() == i; }));
    }
    EXPECT_EQ(sampler.memoryHistory().elements(), std::vector<double>(28, 12.0 * (1 << 30) / (16305776.0 * 1024)));
}

TEST_F(SamplerTest, DesktopTreeHasGpuAndNoBattery) {
    MetricsSampler sampler(std::make_unique<LinuxSystemMetrics>(std::string(TARNWICK_METRICS_FIXTURES) + "/desktop"));
    sampler.start();
    ASSERT_TRUE(waitFor([&] { return sampler.latest().date != Date::min(); }));
    EXPECT_EQ(MetricsFormat::percent(sampler.latest().gpu), "37%");
    EXPECT_EQ(sampler.latest().battery, std::nullopt);  // a UPS is not the machine's battery
    EXPECT_EQ(sampler.latest().temperatureC, 58.375);
    EXPECT_EQ(sampler.gpuHistory().elements(), std::vector<double>{0.37});
}

TEST_F(SamplerTest, PanelOpeningSamplesAtOnceAndSwitchesTheInterval) {
    auto owned = std::make_unique<MemorySystemMetrics>();
    auto& reader = *owned;
    reader.ticks = CPUTicks{10, 10, 10, 10};
    MetricsSampler sampler(std::move(owned));
    QSignalSpy changed(&sampler, &MetricsSampler::changed);

    sampler.setWatched(true);  // before start: only the flag
    sampler.setWatched(false);
    EXPECT_EQ(sampler.interval(), 0);
    EXPECT_EQ(reader.reads, 0);

    sampler.start();
    ASSERT_TRUE(waitFor([&] { return changed.count() == 1; }));
    EXPECT_EQ(reader.reads, 2);                     // the baseline and the first sample
    EXPECT_EQ(sampler.latest().cpu, std::nullopt);  // no tick elapsed since the baseline
    EXPECT_EQ(sampler.interval(), 10000);

    reader.ticks = CPUTicks{20, 10, 20, 10};
    sampler.setWatched(true);
    ASSERT_TRUE(waitFor([&] { return changed.count() == 2; }));
    EXPECT_EQ(sampler.interval(), 1000);
    EXPECT_EQ(sampler.latest().cpu, 0.5);

    sampler.setWatched(true);  // the same value: nothing
    sampler.setWatched(false);
    EXPECT_EQ(sampler.interval(), 10000);
    QTest::qWait(100);
    EXPECT_EQ(changed.count(), 2);  // closing takes no sample

    // A failed CPU read keeps the previous share, which enters the history again.
    reader.ticks.reset();
    sampler.sample();
    ASSERT_TRUE(waitFor([&] { return changed.count() == 3; }));
    EXPECT_EQ(sampler.latest().cpu, 0.5);
    EXPECT_EQ(sampler.cpuHistory().elements(), (std::vector<double>{0.5, 0.5}));
    EXPECT_TRUE(sampler.memoryHistory().elements().empty());  // no physical memory known
}

}  // namespace
}  // namespace tarnwick
