#pragma once
// The system metrics sampler, as the shell sees it: started once at launch.
// Until the metrics readers come, it takes no samples and says so.

namespace tarnwick {

class MetricsSampler {
public:
    // A second call does nothing.
    void start();
    bool isStarted() const { return started_; }

private:
    bool started_ = false;
};

}  // namespace tarnwick
