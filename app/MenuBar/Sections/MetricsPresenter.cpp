#include "MenuBar/Sections/MetricsPresenter.h"

#include <cmath>

namespace tarnwick::MetricsPresenter {

namespace {
constexpr const char* kDash = "\xE2\x80\x93";  // –
}  // namespace

std::string thermalName(ThermalLevel level) {
    switch (level) {
        case ThermalLevel::nominal:
            return "Normal";
        case ThermalLevel::fair:
            return "Warm";
        case ThermalLevel::serious:
            return "Hot";
        case ThermalLevel::critical:
            return "Very hot";
    }
    return "Normal";
}

TemperatureTile temperature(const MetricsSnapshot& snapshot) {
    TemperatureTile t;
    t.status = thermalName(snapshot.thermal);
    t.warning = snapshot.thermal != ThermalLevel::nominal;
    t.symbol = t.warning ? "exclamationmark.triangle" : "checkmark.circle";
    // The sampler only keeps plausible readings; a value that is not finite
    // is treated as none all the same rather than converted.
    if (snapshot.temperatureC && std::isfinite(*snapshot.temperatureC)) {
        const auto degrees = std::to_string(static_cast<long long>(std::round(*snapshot.temperatureC)));
        t.title = "Temperature";
        t.value = degrees +
                  "\xC2\xB0"
                  "C";
        t.spoken = degrees + " degrees, " + t.status;
    } else {
        t.title = "Thermal state";
        t.value = t.status;
        t.spoken = t.status;
    }
    return t;
}

Section make(const MetricsSnapshot& latest, std::vector<double> cpuHistory, std::vector<double> gpuHistory,
             std::vector<double> memoryHistory) {
    Section s;
    const std::string cpu = MetricsFormat::percent(latest.cpu);
    s.cpu = {"CPU", cpu, "", cpu, std::move(cpuHistory)};
    const std::string gpu = MetricsFormat::percent(latest.gpu);
    s.gpu = {"GPU", gpu, "", latest.gpu ? gpu : "not available", std::move(gpuHistory)};
    s.memory.title = "Memory";
    s.memory.history = std::move(memoryHistory);
    if (latest.memoryTotal == 0) {
        s.memory.value = kDash;
        s.memory.spoken = "not available";
    } else {
        const std::string used = MetricsFormat::gigabytes(latest.memoryUsed, 1);
        const std::string total = MetricsFormat::gigabytes(latest.memoryTotal, 0);
        s.memory.value = used;
        s.memory.valueSuffix = " / " + total + " GB";
        s.memory.spoken = used + " of " + total + " gigabytes used";
    }
    s.temperature = temperature(latest);
    return s;
}

}  // namespace tarnwick::MetricsPresenter
