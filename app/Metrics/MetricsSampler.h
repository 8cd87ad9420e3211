#pragma once
// The system metrics sampler, as the shell sees it: one process-wide sampler
// started once at launch. Sampling itself comes with the metrics readers.

namespace tarnwick {

class MetricsSampler {
public:
    static MetricsSampler& shared();
    // Once per process; a second call does nothing.
    void start();
    bool isStarted() const { return started_; }

private:
    bool started_ = false;
};

}  // namespace tarnwick
