#include "Metrics/MetricsSampler.h"

#include "Logging/AppLog.h"

namespace tarnwick {

MetricsSampler::MetricsSampler(std::unique_ptr<SystemMetricsReader> reader, Clock now)
    : reader_(std::move(reader)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      taker_(*reader_) {
    connect(&timer_, &QTimer::timeout, this, &MetricsSampler::sample);
}

MetricsSampler::~MetricsSampler() {
    worker_.request_stop();
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void MetricsSampler::start() {
    if (started_) return;
    started_ = true;
    worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
    {
        std::lock_guard lock(mutex_);
        wantsBaseline_ = true;
    }
    sample();
    schedule();
    AppLog::write("metrics: sampling started");
}

void MetricsSampler::setWatched(bool watched) {
    if (watched == watched_) return;
    watched_ = watched;
    if (!started_) return;
    if (watched) sample();
    schedule();
}

void MetricsSampler::sample() {
    if (!started_) return;
    {
        std::lock_guard lock(mutex_);
        // One sample under way and one waiting is enough: later requests
        // would read the same files at the same moment.
        if (pending_ >= 2) return;
        ++pending_;
    }
    wake_.notify_all();
}

void MetricsSampler::schedule() {
    if (!started_) return;
    timer_.stop();
    // 1 s within 0.1 s while the panel is open; 10 s within 1 s otherwise,
    // which a coarse timer allows (it may move a firing by 5 %).
    timer_.setTimerType(watched_ ? Qt::PreciseTimer : Qt::CoarseTimer);
    timer_.start(watched_ ? 1000 : 10000);
}

void MetricsSampler::record(const MetricsSnapshot& snapshot) {
    history_.record(snapshot);
    emit changed();
}

void MetricsSampler::work(std::stop_token stop) {
    for (;;) {
        bool baseline = false;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [this] { return pending_ > 0; })) return;
            baseline = std::exchange(wantsBaseline_, false);
        }
        if (baseline) taker_.begin();
        const MetricsSnapshot snapshot = taker_.take(now_());
        // Dropped by Qt if the sampler is gone by the time it would run.
        QMetaObject::invokeMethod(
            this, [this, snapshot] { record(snapshot); }, Qt::QueuedConnection);
        std::lock_guard lock(mutex_);
        --pending_;
    }
}

}  // namespace tarnwick
