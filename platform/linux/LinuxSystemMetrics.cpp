#include "linux/LinuxSystemMetrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Big enough for the first line of /proc/stat, all of /proc/meminfo and a
// uevent file; what lies beyond is not needed.
constexpr std::size_t kBufferSize = 8192;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

template <typename T>
std::optional<T> number(std::string_view s) {
    s = trim(s);
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end == s.data()) return std::nullopt;
    return value;
}

// The next line of `text`, consumed.
std::string_view nextLine(std::string_view& text) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    return line;
}

std::string readSmall(const fs::path& path) {
    char buffer[256];
    KernelFile file(path);
    return std::string(trim(file.read(buffer, sizeof buffer)));
}

std::optional<double> millidegrees(std::string_view text) {
    auto v = number<std::int64_t>(text);
    if (!v) return std::nullopt;
    return static_cast<double>(*v) / 1000.0;
}

// Entries of `folder` whose names start with `prefix`, in name order so that
// discovery is the same on every run.
std::vector<fs::path> entries(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

KernelFile::KernelFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

KernelFile& KernelFile::operator=(KernelFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

KernelFile::~KernelFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string_view KernelFile::read(char* buffer, std::size_t size) const {
    if (fd_ < 0) return {};
    std::size_t filled = 0;
    // A read from offset 0 makes the kernel generate the file afresh.
    while (filled < size) {
        const ssize_t n = ::pread(fd_, buffer + filled, size - filled, static_cast<off_t>(filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return {buffer, filled};
}

LinuxSystemMetrics::LinuxSystemMetrics(fs::path root)
    : root_(std::move(root)), pageSize_(static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_PAGESIZE)))) {}

void LinuxSystemMetrics::discover() {
    // Once, on the first reading: the folder scans below take tens of
    // milliseconds on some machines, and the reader is made at start-up on
    // the GUI thread but read on the sampler's worker.
    if (discovered_) return;
    discovered_ = true;
    stat_ = KernelFile(root_ / "proc/stat");
    meminfo_ = KernelFile(root_ / "proc/meminfo");
    pressure_ = KernelFile(root_ / "proc/pressure/memory");
    {
        char buffer[kBufferSize];
        std::string_view text = meminfo_.read(buffer, sizeof buffer);
        while (!text.empty()) {
            std::string_view line = nextLine(text);
            if (line.starts_with("MemTotal:")) {
                if (auto kb = number<std::uint64_t>(line.substr(9)); kb && *kb <= UINT64_MAX / 1024)
                    physicalMemory_ = *kb * 1024;
                break;
            }
        }
    }

    for (const auto& card : entries(root_ / "sys/class/drm", "card")) {
        if (!isDigits(card.filename().string().substr(4))) continue;  // card0-DP-1 is a connector
        KernelFile busy(card / "device/gpu_busy_percent");
        if (busy.isOpen()) gpus_.push_back(std::move(busy));
    }

    // Die sensors: the CPU package's own hwmon drivers.
    static const char* const kDieDrivers[] = {"coretemp", "k10temp", "zenpower", "cpu_thermal"};
    for (const auto& hwmon : entries(root_ / "sys/class/hwmon", "hwmon")) {
        const std::string name = readSmall(hwmon / "name");
        if (std::find(std::begin(kDieDrivers), std::end(kDieDrivers), name) == std::end(kDieDrivers)) continue;
        for (const auto& input : entries(hwmon, "temp")) {
            if (!input.filename().string().ends_with("_input")) continue;
            KernelFile file(input);
            if (file.isOpen()) dieSensors_.push_back(std::move(file));
        }
    }

    for (const auto& zonePath : entries(root_ / "sys/class/thermal", "thermal_zone")) {
        Zone zone{KernelFile(zonePath / "temp"), std::nullopt, std::nullopt};
        if (!zone.temp.isOpen()) continue;
        const std::string type = readSmall(zonePath / "type");
        for (int i = 0; i < 32; ++i) {
            const std::string tripType = readSmall(zonePath / ("trip_point_" + std::to_string(i) + "_type"));
            if (tripType.empty()) break;
            auto at = millidegrees(readSmall(zonePath / ("trip_point_" + std::to_string(i) + "_temp")));
            if (!at || *at <= 0) continue;  // disabled trip points read 0 or less
            const bool passive = tripType == "passive", hot = tripType == "hot" || tripType == "critical";
            if (!passive && !hot) continue;
            auto& slot = passive ? zone.passive : zone.hot;
            if (!slot || *at < *slot) slot = at;
        }
        // Without hwmon die sensors, the package zone is the die's reading.
        if (dieSensors_.empty() && (type == "x86_pkg_temp" || type == "cpu-thermal" || type == "cpu_thermal")) {
            KernelFile die(zonePath / "temp");
            if (die.isOpen()) dieSensors_.push_back(std::move(die));
        }
        zones_.push_back(std::move(zone));
    }
}

std::optional<CPUTicks> LinuxSystemMetrics::parseStat(std::string_view text) {
    std::string_view line = nextLine(text);
    if (!line.starts_with("cpu ")) return std::nullopt;
    line.remove_prefix(4);
    // user nice system idle iowait irq softirq steal guest guest_nice; guest
    // time is already counted in user and nice, and steal is nobody's here.
    std::uint64_t f[7] = {};
    for (int i = 0; i < 7; ++i) {
        line = trim(line);
        const auto sp = line.find(' ');
        auto v = number<std::uint64_t>(line.substr(0, sp));
        if (!v) {
            if (i < 4) return std::nullopt;  // older kernels stop after idle
            break;
        }
        f[i] = *v;
        line.remove_prefix(sp == std::string_view::npos ? line.size() : sp);
    }
    return CPUTicks{f[0], f[2] + f[5] + f[6], f[3] + f[4], f[1]};
}

std::optional<MemoryPages> LinuxSystemMetrics::parseMeminfo(std::string_view text, std::uint64_t pageSize) {
    std::map<std::string_view, std::uint64_t> kb;
    while (!text.empty()) {
        std::string_view line = nextLine(text);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = trim(line.substr(colon + 1));
        if (value.ends_with(" kB")) value.remove_suffix(3);
        if (auto v = number<std::uint64_t>(value)) kb[line.substr(0, colon)] = *v;
    }
    if (!kb.contains("AnonPages")) return std::nullopt;
    const auto pages = [&](std::initializer_list<std::string_view> keys) {
        std::uint64_t sum = 0;
        for (auto k : keys) {
            auto it = kb.find(k);
            if (it == kb.end()) continue;
            // Saturating: a corrupt line must not wrap to a small figure.
            const std::uint64_t bytes = it->second > UINT64_MAX / 1024 ? UINT64_MAX : it->second * 1024;
            const std::uint64_t p = bytes / std::max<std::uint64_t>(pageSize, 1);
            sum = sum > UINT64_MAX - p ? UINT64_MAX : sum + p;
        }
        return sum;
    };
    // App memory is anonymous memory and shared memory (tmpfs); what cannot be
    // paged out is the kernel's own; compressed is the zswap pool.
    return MemoryPages{pages({"AnonPages", "Shmem"}), 0, pages({"SUnreclaim", "KernelStack", "PageTables"}),
                       pages({"Zswap"})};
}

std::optional<MemoryPressure> LinuxSystemMetrics::parsePressure(std::string_view text) {
    std::optional<double> some, full;
    while (!text.empty()) {
        std::string_view line = nextLine(text);
        const bool isSome = line.starts_with("some "), isFull = line.starts_with("full ");
        if (!isSome && !isFull) continue;
        const auto at = line.find("avg10=");
        if (at == std::string_view::npos) continue;
        std::string_view rest = line.substr(at + 6);
        rest = rest.substr(0, rest.find(' '));
        auto v = number<double>(rest);
        if (!v || !std::isfinite(*v)) continue;
        (isSome ? some : full) = *v;
    }
    if (!some) return std::nullopt;
    // Shares of the last 10 s. Every runnable task stalled on memory for a
    // tenth of the time is thrashing; some task stalled that long means the
    // system is reclaiming hard and apps feel it.
    if (full && *full >= 10.0) return MemoryPressure::critical;
    if (*some >= 10.0) return MemoryPressure::warning;
    return MemoryPressure::normal;
}

std::optional<CPUTicks> LinuxSystemMetrics::cpuTicks() {
    discover();
    char buffer[kBufferSize];
    // Only the first line is needed; the per-CPU lines after it can be long.
    return parseStat(stat_.read(buffer, 512));
}

std::vector<AcceleratorStatistics> LinuxSystemMetrics::acceleratorStatistics() {
    discover();
    std::vector<AcceleratorStatistics> out;
    char buffer[64];
    for (const auto& gpu : gpus_) {
        if (auto busy = number<std::int64_t>(gpu.read(buffer, sizeof buffer)))
            out.push_back({{"Device Utilization %", *busy}});
    }
    return out;
}

std::optional<MemoryPages> LinuxSystemMetrics::memoryPages() {
    discover();
    char buffer[kBufferSize];
    return parseMeminfo(meminfo_.read(buffer, sizeof buffer), pageSize_);
}

std::optional<MemoryPressure> LinuxSystemMetrics::memoryPressure() {
    discover();
    char buffer[256];
    return parsePressure(pressure_.read(buffer, sizeof buffer));
}

ThermalLevel LinuxSystemMetrics::thermalLevel() {
    discover();
    ThermalLevel level = ThermalLevel::nominal;
    char buffer[64];
    for (const auto& zone : zones_) {
        auto t = millidegrees(zone.temp.read(buffer, sizeof buffer));
        if (!t) continue;
        ThermalLevel here = ThermalLevel::nominal;
        if (zone.hot && *t >= *zone.hot)
            here = ThermalLevel::critical;
        else if (zone.passive && *t >= *zone.passive)
            here = ThermalLevel::serious;  // the kernel throttles from here on
        else if (zone.passive && *t >= *zone.passive - 10.0)
            here = ThermalLevel::fair;
        level = std::max(level, here);
    }
    return level;
}

std::vector<double> LinuxSystemMetrics::dieTemperatures() {
    discover();
    std::vector<double> out;
    char buffer[64];
    for (const auto& sensor : dieSensors_)
        if (auto t = millidegrees(sensor.read(buffer, sizeof buffer))) out.push_back(*t);
    return out;
}

void LinuxSystemMetrics::discoverPowerSupplies() {
    batteries_.clear();
    externals_.clear();
    for (const auto& supply : entries(root_ / "sys/class/power_supply", "")) {
        const std::string type = readSmall(supply / "type");
        if (type == "Battery" || type == "UPS") {
            KernelFile uevent(supply / "uevent");
            if (uevent.isOpen()) batteries_.push_back(std::move(uevent));
        } else if (type == "Mains" || type.starts_with("USB")) {
            KernelFile online(supply / "online");
            if (online.isOpen()) externals_.push_back(std::move(online));
        }
    }
}

std::vector<PowerSourceDescription> LinuxSystemMetrics::powerSources() {
    if (powerReads_++ % kPowerRescan == 0) discoverPowerSupplies();
    std::vector<PowerSourceDescription> out;
    char buffer[kBufferSize];
    bool externalOnline = false;
    for (const auto& online : externals_) externalOnline |= number<int>(online.read(buffer, 16)).value_or(0) == 1;
    for (const auto& battery : batteries_) {
        if (auto d = describePowerSupply(battery.read(buffer, sizeof buffer), externalOnline))
            out.push_back(std::move(*d));
    }
    return out;
}

std::optional<PowerSourceDescription> LinuxSystemMetrics::describePowerSupply(std::string_view uevent,
                                                                              bool externalOnline) {
    std::map<std::string_view, std::string_view> keys;
    while (!uevent.empty()) {
        std::string_view line = nextLine(uevent);
        if (!line.starts_with("POWER_SUPPLY_")) continue;
        line.remove_prefix(13);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const auto get = [&](std::string_view key) -> std::optional<std::string_view> {
        auto it = keys.find(key);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    };
    const auto num = [&](std::string_view key) -> std::optional<std::int64_t> {
        auto v = get(key);
        return v ? number<std::int64_t>(*v) : std::nullopt;
    };

    const std::string_view type = get("TYPE").value_or("");
    PowerSourceDescription d = PowerSourceDescription::object();
    if (type == "Battery") {
        // A wireless mouse or a headset reports its battery with device scope.
        if (get("SCOPE") == "Device") return std::nullopt;
        d["Type"] = "InternalBattery";
    } else if (type == "UPS") {
        d["Type"] = "UPS";
    } else {
        return std::nullopt;
    }
    if (auto present = num("PRESENT")) d["Is Present"] = *present != 0;

    const auto energyNow = num("ENERGY_NOW"), energyFull = num("ENERGY_FULL");
    const auto chargeNow = num("CHARGE_NOW"), chargeFull = num("CHARGE_FULL");
    if (auto capacity = num("CAPACITY")) {
        d["Current Capacity"] = *capacity;
        d["Max Capacity"] = 100;
    } else if (energyNow && energyFull) {
        d["Current Capacity"] = *energyNow;
        d["Max Capacity"] = *energyFull;
    } else if (chargeNow && chargeFull) {
        d["Current Capacity"] = *chargeNow;
        d["Max Capacity"] = *chargeFull;
    }

    const std::string_view status = get("STATUS").value_or("");
    const bool charging = status == "Charging";
    d["Is Charging"] = charging;
    const bool onMains = externalOnline || charging || status == "Full" || status == "Not charging";
    d["Power Source State"] = onMains ? "AC Power" : "Battery Power";

    // Minutes; the kernel gives seconds, or the rate to derive them from.
    const auto minutes = [](double hours) -> std::int64_t {
        return std::isfinite(hours) && hours >= 0 && hours < 1e6 ? static_cast<std::int64_t>(hours * 60) : -1;
    };
    const auto rate = num("POWER_NOW") ? num("POWER_NOW") : num("CURRENT_NOW");
    const auto now = energyNow ? energyNow : chargeNow;
    const auto full = energyFull ? energyFull : chargeFull;
    std::int64_t toEmpty = -1, toFull = -1;
    if (auto s = num("TIME_TO_EMPTY_NOW"))
        toEmpty = *s / 60;
    else if (rate && *rate > 0 && now)
        toEmpty = minutes(static_cast<double>(*now) / static_cast<double>(*rate));
    if (auto s = num("TIME_TO_FULL_NOW"))
        toFull = *s / 60;
    else if (rate && *rate > 0 && now && full && *full >= *now)
        toFull = minutes(static_cast<double>(*full - *now) / static_cast<double>(*rate));
    d["Time to Empty"] = toEmpty;
    d["Time to Full Charge"] = toFull;
    return d;
}

}  // namespace tarnwick
