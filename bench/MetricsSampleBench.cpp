// One full metrics sample (every reader, parsed into a snapshot) against the
// bare reads of the same kernel files (open, read, close) in the same run: on
// the laptop fixture tree, and on this machine's own /proc and /sys.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "Metrics/MetricsSampling.h"
#include "linux/LinuxSystemMetrics.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

const fs::path kLaptop = fs::path(TARNWICK_METRICS_FIXTURES) / "laptop";

// The files one sample reads, as the readers find them.
std::vector<fs::path> sampledFiles(const fs::path& root) {
    std::vector<fs::path> files;
    for (const char* f : {"proc/stat", "proc/meminfo", "proc/pressure/memory"})
        if (fs::exists(root / f)) files.push_back(root / f);
    std::error_code ec;
    const auto add = [&](const fs::path& folder, const std::string& prefix, const std::vector<std::string>& names) {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->path().filename().string().starts_with(prefix)) continue;
            for (const auto& n : names)
                if (fs::exists(it->path() / n)) files.push_back(it->path() / n);
        }
    };
    add(root / "sys/class/thermal", "thermal_zone", {"temp"});
    add(root / "sys/class/drm", "card", {"device/gpu_busy_percent"});
    add(root / "sys/class/power_supply", "", {"uevent"});
    for (fs::directory_iterator it(root / "sys/class/hwmon", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name;
        if (FILE* f = std::fopen((it->path() / "name").c_str(), "r")) {
            char buffer[64] = {};
            if (std::fgets(buffer, sizeof buffer, f)) name = buffer;
            std::fclose(f);
        }
        if (name != "coretemp\n" && name != "k10temp\n") continue;
        for (fs::directory_iterator t(it->path(), ec), tend; !ec && t != tend; t.increment(ec))
            if (t->path().filename().string().ends_with("_input")) files.push_back(t->path());
    }
    return files;
}

struct FullSample {
    LinuxSystemMetrics reader;
    MetricsSampleTaker taker{reader};
    MetricsHistory history;

    explicit FullSample(const fs::path& root) : reader(root) { taker.begin(); }
    void once() {
        history.record(taker.take(std::chrono::system_clock::now()));
        benchmark::DoNotOptimize(history.latest);
    }
};

bench::Measured fullSample(const std::string& name, const fs::path& root) {
    auto sample = std::make_shared<FullSample>(root);
    return {name, bench::eachIteration([sample] { sample->once(); })};
}

bench::Measured bareReads(const std::string& name, const fs::path& root) {
    return {name, bench::eachIteration([files = sampledFiles(root)] {
                char buffer[8192];
                for (const auto& f : files) {
                    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0) continue;
                    benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
                    ::close(fd);
                }
            })};
}

}  // namespace

int main() {
    bench::interleavedRatio(fullSample("LaptopFullSample", kLaptop), bareReads("LaptopBareReads", kLaptop), 2.0, true);
    bench::interleavedRatio(fullSample("MachineFullSample", "/"), bareReads("MachineBareReads", "/"), 2.0, true);
    return bench::exitStatus();
}
