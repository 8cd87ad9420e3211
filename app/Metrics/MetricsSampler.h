#pragma once
// The machine's metrics for the panel, the alert monitor and the phone: one
// snapshot every 10 s, every second while the panel is open, with the last 28
// CPU, GPU and memory shares for the sparklines.
//
// The readers run on a worker thread of the sampler's own (a battery read can
// stall on the firmware for tens of milliseconds); each snapshot is handed
// back to the GUI thread, where it becomes `latest` and `changed` is emitted.
// Requests made while a sample is under way are merged into one more sample.
// Everything but the worker runs on the GUI thread.

#include <QObject>
#include <QTimer>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Metrics/MetricsSampling.h"

namespace tarnwick {

class MetricsSampler : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<MetricsSnapshot::Date()>;

    explicit MetricsSampler(std::unique_ptr<SystemMetricsReader> reader, Clock now = {});
    ~MetricsSampler() override;

    // Reads the baseline, samples once and starts the timer; a second call
    // does nothing.
    void start();
    bool isStarted() const { return started_; }

    // The panel is open. Becoming watched samples at once; either change
    // reschedules. Setting the current value does nothing.
    void setWatched(bool watched);
    bool isWatched() const { return watched_; }

    // Asks the worker for one sample now.
    void sample();

    const MetricsSnapshot& latest() const { return history_.latest; }
    const RingBuffer<double>& cpuHistory() const { return history_.cpu; }
    const RingBuffer<double>& gpuHistory() const { return history_.gpu; }
    const RingBuffer<double>& memoryHistory() const { return history_.memory; }
    // The timer's interval in milliseconds; 0 before start.
    int interval() const { return timer_.isActive() ? timer_.interval() : 0; }

signals:
    void changed();

private:
    void schedule();
    void record(const MetricsSnapshot& snapshot);
    void work(std::stop_token stop);

    std::unique_ptr<SystemMetricsReader> reader_;
    Clock now_;
    MetricsSampleTaker taker_;
    MetricsHistory history_;
    QTimer timer_;
    bool watched_ = false;
    bool started_ = false;

    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool wantsBaseline_ = false;
    int pending_ = 0;
    std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace tarnwick
