#include "Metrics/MetricsSampler.h"

#include "Logging/AppLog.h"

namespace tarnwick {

MetricsSampler& MetricsSampler::shared() {
    static MetricsSampler s;
    return s;
}

void MetricsSampler::start() {
    if (started_) return;
    started_ = true;
    AppLog::write("metrics: sampler started");
}

}  // namespace tarnwick
