#include "Companion/WalkAwayMonitor.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "Logging/AppLog.h"

namespace tarnwick {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
constexpr const char* kDash = "\u2013";

// A double as the log has always shown it: shortest form, with ".0" on a
// whole number.
std::string number(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc() ? end : buf);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

std::string strength(const std::optional<std::int64_t>& rssi) {
    return rssi ? std::to_string(*rssi) : kDash;
}

Date after(Date from, double seconds) {
    return from + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

std::int64_t wholeSeconds(Date date) {
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

}  // namespace

std::string describe(WalkAwaySignal signal) {
    switch (signal) {
        case WalkAwaySignal::near:
            return "near";
        case WalkAwaySignal::away:
            return "away";
        case WalkAwaySignal::measuring:
            return "measuring";
        case WalkAwaySignal::silent:
            return "silent";
        case WalkAwaySignal::disconnected:
            return "disconnected";
        case WalkAwaySignal::bluetoothOff:
            return "bluetoothOff";
        case WalkAwaySignal::bluetoothUnavailable:
            return "bluetoothUnavailable";
    }
    return "unknown";
}

std::string describe(const WalkAwayState& state) {
    using S = WalkAwayState;
    if (auto c = state.as<S::CountingDown>()) return "countingDown(lockAt: " + number(c->lockAt) + ")";
    if (state.as<S::Off>()) return "off";
    if (state.as<S::NotPaired>()) return "notPaired";
    if (state.as<S::Locked>()) return "locked";
    if (state.as<S::WaitingForPhone>()) return "waitingForPhone";
    if (state.as<S::Watching>()) return "watching";
    return "heldByActivity";
}

std::string describe(WalkAwayDetector::BluetoothState state) {
    switch (state) {
        case WalkAwayDetector::BluetoothState::on:
            return "on";
        case WalkAwayDetector::BluetoothState::off:
            return "off";
        case WalkAwayDetector::BluetoothState::unavailable:
            return "unavailable";
        case WalkAwayDetector::BluetoothState::unknown:
            return "unknown";
    }
    return "unknown";
}

double WalkAwayMonitor::bootTimeSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

WalkAwayMonitor::Clock WalkAwayMonitor::systemClock() {
    return {&WalkAwayMonitor::bootTimeSeconds, [] { return std::chrono::system_clock::now(); }};
}

WalkAwayMonitor::WalkAwayMonitor(WalkAwayConfiguration configuration, UserIdleTime& idle, SystemSounds& sounds,
                                 std::function<void(const std::string&)> log, Clock clock)
    : configuration_(configuration),
      idle_(idle),
      sounds_(sounds),
      log_(std::move(log)),
      clock_(std::move(clock)),
      clockStart_(clock_.monotonic()),
      detector_(configuration),
      status_(detector_.status()),
      lastProbeAt_(kMinusInfinity),
      lastSampleLogAt_(kMinusInfinity) {}

WalkAwayMonitor::~WalkAwayMonitor() = default;

void WalkAwayMonitor::log(const std::string& line) const {
    if (log_)
        log_(line);
    else
        AppLog::write(line);
}

void WalkAwayMonitor::changed() {
    if (onChange) onChange();
}

void WalkAwayMonitor::setConfiguration(const WalkAwayConfiguration& configuration) {
    if (configuration == configuration_) return;
    configuration_ = configuration;
    applyConfiguration();
    updateTicker();
}

void WalkAwayMonitor::start() {
    if (started_) return;
    started_ = true;
    ticker_ = std::make_unique<QTimer>();
    ticker_->setInterval(1000);
    ticker_->setTimerType(Qt::PreciseTimer);
    QObject::connect(ticker_.get(), &QTimer::timeout, ticker_.get(), [this] { tick(); });
    updateTicker();
}

bool WalkAwayMonitor::isTicking() const {
    return ticker_ && ticker_->isActive();
}

bool WalkAwayMonitor::hasWork() {
    return recording_ || (configuration_.enabled && isPaired()) || !bluetoothSessions().empty();
}

void WalkAwayMonitor::updateTicker() {
    if (!started_) return;
    const bool work = hasWork();
    if (work && !ticker_->isActive()) {
        ticker_->start();
    } else if (!work && ticker_->isActive()) {
        ticker_->stop();
        // The last word: the state the change left (off, not paired) is published.
        tick();
    }
}

double WalkAwayMonitor::idleSeconds() {
    // Unknown idle time holds nothing back: the lock is the safe side.
    return idle_.idleSeconds().value_or(std::numeric_limits<double>::max());
}

void WalkAwayMonitor::tick() {
    const double t = now();
    probeIfDue(t);
    finishRecordingIfDue(t);
    const bool locked = isLocked();
    const bool paired = isPaired();
    // Only a walk-away that could lock now asks whether the user is active.
    const bool couldLock = configuration_.enabled && paired && !locked;
    const double idle = couldLock ? idleSeconds() : std::numeric_limits<double>::max();
    const auto decision = detector_.tick(t, idle, paired, locked);
    publish(t);
    logSample(t);
    if (decision == WalkAwayDetector::Decision::lock) {
        log("walk-away: locking (signal " + describe(status_.signal) + ", rssi " + strength(status_.smoothedRSSI) +
            ")");
        lock();
    }
    if (ticker_ && ticker_->isActive() && !hasWork()) ticker_->stop();
}

void WalkAwayMonitor::probeIfDue(double t) {
    const double interval = recording_ ? 0.95 : configuration_.enabled ? 1.95 : 5.95;
    if (t - lastProbeAt_ < interval) return;
    const auto sessions = bluetoothSessions();
    if (sessions.empty()) return;
    lastProbeAt_ = t;
    const std::uint64_t seq = nextSequence_++;
    for (const auto& session : sessions) {
        auto& probe = probes_[session.identity];
        probe.sent = seq;
        if (session.send) session.send(Message{ProximityProbe{seq}});
    }
}

void WalkAwayMonitor::received(const ProximityReport& report, const Session& session) {
    if (session.transport != TransportKind::bluetooth) return;
    auto it = probes_.find(session.identity);
    if (it == probes_.end() || report.sequence <= it->second.answered || report.sequence > it->second.sent) return;
    it->second.answered = report.sequence;
    const auto rssi = report.validRSSI();
    const double t = now();
    detector_.report(rssi, t);
    if (rssi && recording_ && t >= recording_->from) recording_->samples.push_back(*rssi);
}

void WalkAwayMonitor::bluetoothSessionsChanged() {
    const auto sessions = bluetoothSessions();
    std::map<const void*, Probe> kept;
    for (const auto& s : sessions) {
        if (auto it = probes_.find(s.identity); it != probes_.end()) kept.insert(*it);
    }
    probes_ = std::move(kept);
    if (sessions.empty()) {
        detector_.linkDown();
    } else {
        detector_.linkUp(now());
        lastProbeAt_ = kMinusInfinity;
    }
    updateTicker();
}

void WalkAwayMonitor::bluetoothChanged(WalkAwayDetector::BluetoothState state) {
    detector_.bluetoothChanged(state);
    if (state != WalkAwayDetector::BluetoothState::on) probes_.clear();
    log("walk-away: mac bluetooth " + describe(state));
}

void WalkAwayMonitor::applyConfiguration() {
    WalkAwayConfiguration adjusted = configuration_;
    if (calibration_.as<WalkAwayCalibrationPhase::WalkingToSpot>() ||
        calibration_.as<WalkAwayCalibrationPhase::Recording>())
        adjusted.enabled = false;
    if (!adjusted.enabled) adjusted.staleAfter = std::max(adjusted.staleAfter, 18.0);
    detector_.setConfiguration(adjusted);
}

void WalkAwayMonitor::setCalibration(WalkAwayCalibrationPhase phase) {
    if (phase == calibration_) return;
    calibration_ = std::move(phase);
    changed();
}

void WalkAwayMonitor::recordCalibration() {
    if (bluetoothSessions().empty()) {
        recording_.reset();
        setCalibration({WalkAwayCalibrationPhase::Failed{noBluetoothMessage}});
        applyConfiguration();
        return;
    }
    const double t = now();
    recording_ = Recording{t + 10, t + 16, {}};
    setCalibration({WalkAwayCalibrationPhase::WalkingToSpot{after(clock_.wall(), 10)}});
    applyConfiguration();
    updateTicker();
}

void WalkAwayMonitor::cancelCalibration() {
    recording_.reset();
    setCalibration({WalkAwayCalibrationPhase::Idle{}});
    applyConfiguration();
    updateTicker();
}

void WalkAwayMonitor::finishRecordingIfDue(double t) {
    if (!recording_) return;
    if (calibration_.as<WalkAwayCalibrationPhase::WalkingToSpot>() && t >= recording_->from) {
        setCalibration({WalkAwayCalibrationPhase::Recording{after(clock_.wall(), recording_->until - t)}});
        lastProbeAt_ = kMinusInfinity;
        sounds_.play("Tink");
    }
    if (t < recording_->until) return;
    const auto samples = std::move(recording_->samples);
    recording_.reset();
    const auto result = WalkAwayCalibration::thresholds(samples);
    if (std::holds_alternative<WalkAwayCalibration::NotEnoughSamples>(result)) {
        setCalibration({WalkAwayCalibrationPhase::Failed{tooFewMessage}});
    } else if (auto close = std::get_if<WalkAwayCalibration::TooClose>(&result)) {
        setCalibration({WalkAwayCalibrationPhase::Failed{"That spot reads " + std::to_string(close->rssi) +
                                                         " dBm, as strong as your desk. Walk further away and try "
                                                         "again, or use Near."}});
    } else {
        const auto thresholds = std::get<WalkAwayThresholds>(result);
        log("walk-away: lock spot " + std::to_string(WalkAwayCalibration::median(samples).value_or(0)) +
            " dBm \u2192 away=" + std::to_string(thresholds.away) + " near=" + std::to_string(thresholds.near));
        setCalibration({WalkAwayCalibrationPhase::Finished{thresholds.away, thresholds.near}});
        onCalibrated(thresholds);
    }
    sounds_.play("Glass");
    applyConfiguration();
}

void WalkAwayMonitor::publish(double t) {
    bool any = false;
    const WalkAwayStatus s = detector_.status();
    if (s != status_) {
        status_ = s;
        any = true;
    }
    std::optional<Date> next;
    if (auto c = s.state.as<WalkAwayState::CountingDown>()) next = after(clock_.wall(), c->lockAt - t);
    if (next.has_value() != lockAt_.has_value() || (next && wholeSeconds(*next) != wholeSeconds(*lockAt_))) {
        lockAt_ = next;
        any = true;
    }
    if (!lastLoggedState_ || *lastLoggedState_ != s.state) {
        lastLoggedState_ = s.state;
        log("walk-away: " + describe(s.state) + " signal=" + describe(s.signal) + " rssi=" + strength(s.smoothedRSSI));
    }
    if (any) changed();
}

void WalkAwayMonitor::logSample(double t) {
    if (!configuration_.enabled || t - lastSampleLogAt_ < 10) return;
    lastSampleLogAt_ = t;
    log("walk-away: sample raw=" + strength(status_.lastRSSI) + " median=" + strength(status_.smoothedRSSI) + " away<" +
        std::to_string(configuration_.thresholds.away) + " near>=" + std::to_string(configuration_.thresholds.near) +
        " signal=" + describe(status_.signal) + " state=" + describe(status_.state) +
        " bt-sessions=" + std::to_string(bluetoothSessions().size()));
}

}  // namespace tarnwick
