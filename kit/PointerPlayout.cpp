#include "PointerPlayout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "RemoteInputGate.h"

namespace tarnwick {

void PointerPlayout::add(const std::vector<PointerEvent>& events, double sentAt, double now) {
    if (events.empty()) return;
    const double offset = now - sentAt;
    if (!bestOffset_ || offset > *bestOffset_ + 30 || !std::isfinite(*bestOffset_)) {
        bestOffset_ = offset;
        bestAt_ = now;
    } else {
        const double allowed = *bestOffset_ + std::max(now - bestAt_ - 5, 0.0) * 0.002;
        if (offset < allowed) {
            bestOffset_ = offset;
            bestAt_ = now;
        } else {
            bestOffset_ = allowed;
        }
    }
    double late = std::max(offset - *bestOffset_, 0.0);
    if (!std::isfinite(late)) late = 0;
    lateness_.push_back(late);
    while (lateness_.size() > 120) lateness_.pop_front();
    sorted_.assign(lateness_.begin(), lateness_.end());
    std::sort(sorted_.begin(), sorted_.end());
    const double p90 = sorted_[std::min(sorted_.size() - 1, std::size_t(double(sorted_.size()) * 0.9))];
    const double target = std::min(std::max(minDelay_, p90 + 0.004), maxDelay_);
    if (delay_ < target)
        delay_ = target;
    else if (target < delay_ - 0.008)
        delay_ = 0.98 * delay_ + 0.02 * target;
    double playAt = sentAt + *bestOffset_ + delay_;
    if (!std::isfinite(playAt)) playAt = now + delay_;
    playAt = std::max(playAt, lastAt_);
    playAt = std::min(playAt, now + maxDelay_);
    lastAt_ = playAt;
    for (const auto& e : events) queue_.push_back({playAt, e});
    bound();
}

void PointerPlayout::bound() {
    if (queue_.size() <= kMaxQueued) return;
    std::size_t excess = queue_.size() - kMaxQueued;
    // Motion only: a lost move is a small jump, a lost button-up a stuck button.
    for (auto it = queue_.begin(); it != queue_.end() && excess > 0;) {
        if (isMotionOnly(it->event)) {
            it = queue_.erase(it);
            --excess;
        } else {
            ++it;
        }
    }
    while (excess-- > 0) queue_.pop_front();
}

std::vector<PointerEvent> PointerPlayout::due(double now) {
    std::size_t n = 0;
    while (n < queue_.size() && queue_[n].at <= now) ++n;
    if (n == 0) return {};
    batcher_.clear();
    for (std::size_t i = 0; i < n; ++i) batcher_.append(queue_[i].event);
    queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
    // One flush carries at most 64 events; the events have already left the
    // queue, so every flush is taken or the rest would be lost.
    std::vector<PointerEvent> out;
    while (auto batch = batcher_.flush(0)) out.insert(out.end(), batch->events.begin(), batch->events.end());
    return out;
}

std::vector<PointerEvent> PointerPlayout::drain() {
    std::vector<PointerEvent> out;
    out.reserve(queue_.size());
    for (const auto& e : queue_) out.push_back(e.event);
    queue_.clear();
    return out;
}

void PointerSmoother::add(double dx, double dy, double at) {
    if (lastArrival_) {
        const double gap = at - *lastArrival_;
        if (gap < 0.2) {
            const double g = std::min(gap, maxWindow_);
            jitter_ = 0.8 * jitter_ + 0.2 * std::abs(g - meanGap_);
            meanGap_ = 0.8 * meanGap_ + 0.2 * g;
        }
    }
    lastArrival_ = at;
    pending_.dx += dx;
    pending_.dy += dy;
}

bool PointerSmoother::isIdle() const {
    return std::abs(pending_.dx) < 0.01 && std::abs(pending_.dy) < 0.01;
}

double PointerSmoother::window() const {
    return std::min(std::max(minWindow_, meanGap_ + jitter_), maxWindow_);
}

std::optional<PointerSmoother::Motion> PointerSmoother::tick(double now) {
    const double elapsed = lastTick_ ? std::clamp(now - *lastTick_, 0.0, maxWindow_) : minWindow_;
    lastTick_ = now;
    if (isIdle()) {
        pending_ = {0, 0};
        return std::nullopt;
    }
    double f = std::min(elapsed / window(), 1.0);
    if (lastArrival_ && now - *lastArrival_ > 2 * window()) f = 1;
    Motion out{pending_.dx * f, pending_.dy * f};
    if (std::abs(pending_.dx - out.dx) < 0.25 && std::abs(pending_.dy - out.dy) < 0.25) out = pending_;
    pending_.dx -= out.dx;
    pending_.dy -= out.dy;
    return out;
}

std::optional<PointerSmoother::Motion> PointerSmoother::flush() {
    if (isIdle()) return std::nullopt;
    const Motion out = pending_;
    pending_ = {0, 0};
    return out;
}

void InputRateMeter::batch(double at, std::optional<double> lateness) {
    if (!windowStart_) windowStart_ = at;
    ++batches_;
    if (lastBatch_ && at - *lastBatch_ < 0.5 && gaps_.size() < kMaxSamples) gaps_.push_back(at - *lastBatch_);
    lastBatch_ = at;
    if (lateness && lateness_.size() < kMaxSamples) lateness_.push_back(*lateness);
}

std::optional<InputRateMeter::Report> InputRateMeter::report(double now) {
    if (!windowStart_ || now - *windowStart_ < interval_ || batches_ < 2) return std::nullopt;
    const double elapsed = now - *windowStart_;
    std::sort(gaps_.begin(), gaps_.end());
    std::sort(lateness_.begin(), lateness_.end());
    auto pct = [](const std::vector<double>& v, double p) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
    };
    Report r{double(batches_) / elapsed,
             double(posted_) / elapsed,
             pct(gaps_, 0.5),
             pct(gaps_, 0.95),
             gaps_.empty() ? 0.0 : gaps_.back(),
             lateness_.empty() ? std::nullopt : std::optional(pct(lateness_, 0.95))};
    windowStart_.reset();
    batches_ = posted_ = 0;
    gaps_.clear();
    lateness_.clear();
    return r;
}

std::string InputRateMeter::Report::line() const {
    char buf[160];
    (void)std::snprintf(buf, sizeof buf, "in %.0f Hz (gap p50 %.1f, p95 %.1f, max %.1f ms), out %.0f Hz", batchHz,
                        gapP50 * 1000, gapP95 * 1000, gapMax * 1000, outputHz);
    std::string s = buf;
    if (latenessP95) {
        (void)std::snprintf(buf, sizeof buf, ", late p95 %.1f ms", *latenessP95 * 1000);
        s += buf;
    }
    return s;
}

}  // namespace tarnwick
