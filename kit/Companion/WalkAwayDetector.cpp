#include "WalkAwayDetector.h"

#include <algorithm>

namespace tarnwick {

WalkAwayConfiguration::WalkAwayConfiguration(bool enabled, WalkAwayThresholds thresholds, double delay,
                                             double lostDelay, bool holdWhileActive, double activityWindow,
                                             int windowSize, int minimumSamples, double staleAfter, double confirmNear,
                                             double maxTickGap, double wakeGrace, int awayStreak,
                                             double maxActivityHoldWithoutLink)
    : enabled(enabled),
      thresholds(thresholds),
      delay(delay),
      lostDelay(lostDelay),
      holdWhileActive(holdWhileActive),
      activityWindow(activityWindow),
      windowSize(std::max(windowSize, 1)),
      minimumSamples(std::max(std::min(windowSize, minimumSamples), 1)),
      staleAfter(staleAfter),
      confirmNear(confirmNear),
      maxTickGap(maxTickGap),
      wakeGrace(wakeGrace),
      awayStreak(std::max(awayStreak, 1)),
      maxActivityHoldWithoutLink(maxActivityHoldWithoutLink) {}

bool countsAsAway(WalkAwaySignal signal) {
    return signal != WalkAwaySignal::near && signal != WalkAwaySignal::measuring;
}

WalkAwayDetector::WalkAwayDetector(WalkAwayConfiguration configuration)
    : configuration_(configuration),
      status_{
          WalkAwaySignal::disconnected,
          configuration.enabled ? WalkAwayState{WalkAwayState::WaitingForPhone{}} : WalkAwayState{WalkAwayState::Off{}},
          std::nullopt, std::nullopt} {}

void WalkAwayDetector::setConfiguration(const WalkAwayConfiguration& configuration) {
    const bool newThresholds = !(configuration.thresholds == configuration_.thresholds);
    configuration_ = configuration;
    if (!configuration_.enabled) reset();
    if (newThresholds) zone_.reset();
}

void WalkAwayDetector::reset() {
    armed_ = false;
    awaySince_.reset();
    sawWeakSignal_ = false;
    nearSince_.reset();
    streak_ = 0;
}

void WalkAwayDetector::bluetoothChanged(BluetoothState state) {
    bluetooth_ = state;
    if (state != BluetoothState::on) linkDown();
}

void WalkAwayDetector::linkUp(double at) {
    if (linkUpAt_) return;
    linkUpAt_ = at;
    samples_.clear();
    lastSampleAt_.reset();
    zone_.reset();
}

void WalkAwayDetector::linkDown() {
    linkUpAt_.reset();
    samples_.clear();
    lastSampleAt_.reset();
    zone_.reset();
}

void WalkAwayDetector::report(std::optional<std::int64_t> rssi, double at) {
    if (!linkUpAt_ || !rssi || *rssi < -127 || *rssi > -1) return;
    samples_.push_back({*rssi, at});
    const auto keep = static_cast<std::size_t>(configuration_.windowSize);
    if (samples_.size() > keep) samples_.erase(samples_.begin(), samples_.end() - static_cast<std::ptrdiff_t>(keep));
    lastSampleAt_ = at;
}

WalkAwayDetector::Signal WalkAwayDetector::currentSignal(double at) {
    if (bluetooth_ == BluetoothState::off) return {WalkAwaySignal::bluetoothOff, std::nullopt};
    if (bluetooth_ == BluetoothState::unavailable) return {WalkAwaySignal::bluetoothUnavailable, std::nullopt};
    if (!linkUpAt_) return {WalkAwaySignal::disconnected, std::nullopt};
    const double age = at - lastSampleAt_.value_or(*linkUpAt_);
    if (age > configuration_.staleAfter) return {WalkAwaySignal::silent, std::nullopt};
    if (samples_.size() < static_cast<std::size_t>(configuration_.minimumSamples))
        return {WalkAwaySignal::measuring, std::nullopt};
    std::vector<std::int64_t> readings;
    readings.reserve(samples_.size());
    for (const auto& s : samples_) readings.push_back(s.rssi);
    const std::int64_t m = *WalkAwayCalibration::median(std::move(readings));
    // Hysteresis: from the away side the phone must reach `near` to come
    // back; from the near side (or unknown) it must drop below `away`.
    const std::int64_t threshold = zone_ == false ? configuration_.thresholds.near : configuration_.thresholds.away;
    zone_ = m >= threshold;
    return {m >= threshold ? WalkAwaySignal::near : WalkAwaySignal::away, m};
}

void WalkAwayDetector::finish(WalkAwaySignal signal, WalkAwayState state, std::optional<std::int64_t> smoothed) {
    std::optional<std::int64_t> last;
    if (linkUpAt_ && lastSampleAt_ && !samples_.empty()) last = samples_.back().rssi;
    status_ = WalkAwayStatus{signal, state, smoothed, last};
}

WalkAwayDetector::Decision WalkAwayDetector::tick(double at, double idle, bool paired, bool locked) {
    const WalkAwayConfiguration& c = configuration_;

    // A long gap between ticks means the Mac slept: what was measured before
    // says nothing about now.
    if (lastTick_ && at - *lastTick_ > c.maxTickGap) {
        samples_.clear();
        zone_.reset();
        if (linkUpAt_) {
            linkUpAt_ = at;
            lastSampleAt_.reset();
        }
        if (awaySince_) awaySince_ = at;
        sawWeakSignal_ = false;
        nearSince_.reset();
        streak_ = 0;
        graceUntil_ = at + c.wakeGrace;
    }
    lastTick_ = at;

    auto [signal, smoothed] = currentSignal(at);

    if (graceUntil_) {
        const bool inGrace = at < *graceUntil_;
        if (inGrace && (signal == WalkAwaySignal::silent || signal == WalkAwaySignal::disconnected)) {
            signal = WalkAwaySignal::measuring;
        } else if (inGrace && (signal == WalkAwaySignal::measuring || signal == WalkAwaySignal::bluetoothOff ||
                               signal == WalkAwaySignal::bluetoothUnavailable)) {
        } else {
            graceUntil_.reset();
        }
    }

    streak_ = countsAsAway(signal) ? streak_ + 1 : 0;

    if (!c.enabled) {
        finish(signal, {WalkAwayState::Off{}}, smoothed);
        return Decision::none;
    }
    if (!paired) {
        reset();
        finish(signal, {WalkAwayState::NotPaired{}}, smoothed);
        return Decision::none;
    }
    if (locked) {
        reset();
        finish(signal, {WalkAwayState::Locked{}}, smoothed);
        return Decision::none;
    }

    bool mayLock = false;
    if (signal == WalkAwaySignal::near) {
        armed_ = true;
        if (!nearSince_) nearSince_ = at;
        if (awaySince_ && at - *nearSince_ >= c.confirmNear) {
            awaySince_.reset();
            sawWeakSignal_ = false;
        }
    } else {
        nearSince_.reset();
        if (!armed_) {
            finish(signal, {WalkAwayState::WaitingForPhone{}}, smoothed);
            return Decision::none;
        }
        if (countsAsAway(signal)) {
            if (!awaySince_) {
                if (signal == WalkAwaySignal::silent) {
                    // Dated back towards the last sign of the phone, by at
                    // most the time it took to call it silent.
                    const double r = lastSampleAt_ ? *lastSampleAt_ : linkUpAt_ ? *linkUpAt_ : at;
                    awaySince_ = std::max(at - c.staleAfter, std::min(r, at));
                } else {
                    awaySince_ = at;
                }
            }
            if (signal == WalkAwaySignal::away) sawWeakSignal_ = true;
            mayLock = true;
        }
    }

    if (!awaySince_) {
        finish(signal, {WalkAwayState::Watching{}}, smoothed);
        return Decision::none;
    }
    const double lockAt = *awaySince_ + (sawWeakSignal_ ? c.delay : std::max(c.delay, c.lostDelay));
    if (mayLock && at >= lockAt && streak_ >= c.awayStreak) {
        const bool active = c.holdWhileActive && idle < c.activityWindow;
        if (active && (signal == WalkAwaySignal::away || at < lockAt + c.maxActivityHoldWithoutLink)) {
            finish(signal, {WalkAwayState::HeldByActivity{}}, smoothed);
            return Decision::none;
        }
        reset();
        finish(signal, {WalkAwayState::Locked{}}, smoothed);
        return Decision::lock;
    }
    finish(signal, {WalkAwayState::CountingDown{lockAt}}, smoothed);
    return Decision::none;
}

}  // namespace tarnwick
