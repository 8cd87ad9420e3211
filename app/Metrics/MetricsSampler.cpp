#include "Metrics/MetricsSampler.h"

#include "Logging/AppLog.h"

namespace tarnwick {

void MetricsSampler::start() {
    if (started_) return;
    started_ = true;
    AppLog::write("metrics: unavailable, no samples are taken");
}

}  // namespace tarnwick
