#pragma once
// The system metrics read from the kernel's files under one root folder ("/"
// for this machine, a fixture tree in tests): /proc/stat, /proc/meminfo,
// /proc/pressure/memory, /sys/class/power_supply, hwmon and thermal zones, and
// DRM's gpu_busy_percent.
//
// How Linux figures become the levels the rest of the program knows:
// - memory pressure from PSI's ten-second averages: critical when every
//   runnable task was stalled on memory for at least 10 % of the time ("full"),
//   warning when some task was for at least 10 % ("some"), normal otherwise;
//   none on a kernel without PSI;
// - the thermal level, the highest over the thermal zones: critical at or
//   above a hot or critical trip point, serious at or above a passive one
//   (where the kernel starts to throttle), fair within 10 °C below it;
// - die temperatures from the CPU package's hwmon drivers (coretemp, k10temp,
//   zenpower, cpu_thermal), else from the package's thermal zone;
// - the battery of a power supply of type Battery that is not a peripheral's
//   (scope Device), described with the keys the metrics model reads; mains
//   or USB supplies online, or a battery charging or full, mean AC power.
//
// The sensor files are found once, at construction, and kept open: a sample
// then costs one positioned read per file into a fixed buffer. Power supplies
// come and go (a battery is hot-plugged), so their list is looked up again
// every kPowerRescan samples. One thread at a time.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SystemMetrics.h"

namespace tarnwick {

// An open file that is read again from its start on every read.
class KernelFile {
public:
    KernelFile() = default;
    explicit KernelFile(const std::filesystem::path& path);
    KernelFile(KernelFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    KernelFile& operator=(KernelFile&& other) noexcept;
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    ~KernelFile();

    bool isOpen() const { return fd_ >= 0; }
    // The file's first bytes (up to the buffer's size), or an empty view when
    // it cannot be read. The view lives until the next read into `buffer`.
    std::string_view read(char* buffer, std::size_t size) const;

private:
    int fd_ = -1;
};

class LinuxSystemMetrics final : public SystemMetricsReader {
public:
    static constexpr int kPowerRescan = 32;

    explicit LinuxSystemMetrics(std::filesystem::path root = "/");

    std::optional<CPUTicks> cpuTicks() override;
    std::vector<AcceleratorStatistics> acceleratorStatistics() override;
    std::optional<MemoryPages> memoryPages() override;
    std::uint64_t pageSize() override { return pageSize_; }
    std::uint64_t physicalMemory() override {
        discover();
        return physicalMemory_;
    }
    std::optional<MemoryPressure> memoryPressure() override;
    ThermalLevel thermalLevel() override;
    std::vector<double> dieTemperatures() override;
    std::vector<PowerSourceDescription> powerSources() override;

    // The pure parsers behind the readers.
    static std::optional<CPUTicks> parseStat(std::string_view text);
    static std::optional<MemoryPages> parseMeminfo(std::string_view text, std::uint64_t pageSize);
    static std::optional<MemoryPressure> parsePressure(std::string_view text);
    // One power supply's uevent text, with whether any mains or USB supply is
    // online; none for supplies that are no battery (mains, USB) or that
    // belong to a peripheral (a mouse's battery).
    static std::optional<PowerSourceDescription> describePowerSupply(std::string_view uevent, bool externalOnline);

private:
    struct Zone {
        KernelFile temp;
        std::optional<double> passive, hot;  // trip points in degrees Celsius
    };
    void discover();
    void discoverPowerSupplies();

    std::filesystem::path root_;
    std::uint64_t pageSize_;
    bool discovered_ = false;
    std::uint64_t physicalMemory_ = 0;
    KernelFile stat_, meminfo_, pressure_;
    std::vector<KernelFile> gpus_;
    std::vector<KernelFile> dieSensors_;
    std::vector<Zone> zones_;
    std::vector<KernelFile> batteries_;  // uevent files of battery and UPS supplies
    std::vector<KernelFile> externals_;  // "online" files of mains and USB supplies
    int powerReads_ = 0;
};

}  // namespace tarnwick
