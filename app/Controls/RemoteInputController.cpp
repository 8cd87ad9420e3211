#include "Controls/RemoteInputController.h"

#include <QGuiApplication>
#include <QScreen>
#include <cmath>
#include <ctime>

#include "Logging/AppLog.h"
#include "RemoteInputEngine.h"
#include "TextFocusSource.h"
#include "memory/MemoryRemoteInputEngine.h"

namespace tarnwick {
namespace {

double bootClock() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double primaryRefreshRate() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double rate = screen != nullptr ? screen->refreshRate() : 0;
    return rate >= 30 && rate <= 240 ? rate : 60;
}

bool isScrollMotion(ScrollPhase p) {
    return p == ScrollPhase::changed || p == ScrollPhase::momentum;
}

}  // namespace

RemoteInputController::RemoteInputController()
    : ownEngine_(std::make_unique<MemoryRemoteInputEngine>()),
      engine_(*ownEngine_),
      options_{},
      context_(std::make_unique<QObject>()),
      clock_(std::make_unique<QTimer>()) {
    if (!options_.uptime) options_.uptime = bootClock;
    engine_.isAllowed = [this] { return !isLocked(); };
    clock_->setTimerType(Qt::PreciseTimer);
    QObject::connect(clock_.get(), &QTimer::timeout, context_.get(), [this] { frame(now()); });
}

RemoteInputController::RemoteInputController(RemoteInputEngine& engine, Options options)
    : engine_(engine),
      options_(std::move(options)),
      context_(std::make_unique<QObject>()),
      clock_(std::make_unique<QTimer>()) {
    if (!options_.uptime) options_.uptime = bootClock;
    // Asked before every posted event, so a lock in the middle of a batch
    // stops it at once.
    engine_.isAllowed = [this] { return !isLocked(); };
    clock_->setTimerType(Qt::PreciseTimer);
    QObject::connect(clock_.get(), &QTimer::timeout, context_.get(), [this] { frame(now()); });
    if (options_.focus != nullptr) options_.focus->onReading = [this](const TextInputFocus& f) { focusRead(f); };
}

RemoteInputController::~RemoteInputController() {
    clock_->stop();
    if (options_.focus != nullptr) {
        options_.focus->stop();
        options_.focus->onReading = nullptr;
    }
    engine_.releaseAll();
    engine_.isAllowed = [] { return false; };
}

std::optional<RemoteInputGate::Refusal> RemoteInputController::refusal() {
    const bool locked = isLocked();
    const double t = now();
    if (t - trustedAt_.second > 1) trustedAt_ = {engine_.isAvailable(), t};
    return RemoteInputGate::refusal(locked, trustedAt_.first);
}

bool RemoteInputController::admit() {
    const auto verdict = refusal();
    if (verdict != lastRefusal_) {
        lastRefusal_ = verdict;
        AppLog::write(verdict ? "companion: trackpad input refused: " + std::string(RemoteInputGate::rawValue(*verdict))
                              : std::string("companion: trackpad input allowed"));
    }
    if (!verdict) return true;
    dropSmoothed();
    engine_.releaseAll();
    return false;
}

void RemoteInputController::handle(const PointerInput& input) {
    if (!admit()) return;
    const auto cleaned = RemoteInputGate::sanitized(input, 2000);
    if (!cleaned) return;
    const double t = now();
    if (t - natural_.second > 2) natural_ = {options_.naturalScrolling ? options_.naturalScrolling() : true, t};
    engine_.naturalScrolling = natural_.first;
    const auto events = stale_.filter(*cleaned, t);
    meter_.batch(t, stale_.lastLateness());
    playout_.add(events, double(cleaned->sentAtMillis) / 1000.0, t);
    idleSince_.reset();
    startClock();
}

void RemoteInputController::handle(const KeyboardInput& input) {
    if (!admit()) return;
    const auto cleaned = RemoteInputGate::sanitized(input);
    if (!cleaned) return;
    for (const auto& e : cleaned->events) engine_.apply(e);
    engine_.flush();
}

void RemoteInputController::postMoves(double dx, double dy) {
    engine_.apply(PointerEvent{PointerEvent::Move{dx, dy}});
    meter_.output(1);
}

void RemoteInputController::postScroll(double dx, double dy, ScrollPhase phase) {
    engine_.apply(PointerEvent{PointerEvent::Scroll{dx, dy, phase}});
    meter_.output(1);
}

void RemoteInputController::frame(double t) {
    play(playout_.due(t), t);
    if (auto m = moves_.tick(t)) postMoves(m->dx, m->dy);
    if (auto s = scrolls_.tick(t)) postScroll(s->dx, s->dy, scrollPhase_);
    engine_.flush();
    if (auto report = meter_.report(t)) {
        AppLog::write("companion: trackpad " + report->line() + ", playout " +
                      std::to_string(long(std::trunc(playout_.delay() * 1000))) + " ms, smoothing " +
                      std::to_string(long(std::trunc(moves_.window() * 1000))) + " ms");
    }
    if (playout_.isEmpty() && moves_.isIdle() && scrolls_.isIdle()) {
        if (!idleSince_)
            idleSince_ = t;
        else if (t - *idleSince_ > 0.5)
            clock_->stop();
    }
}

void RemoteInputController::play(const std::vector<PointerEvent>& events, double t) {
    for (const auto& e : events) {
        if (const auto* m = std::get_if<PointerEvent::Move>(&e.value)) {
            moves_.add(m->dx, m->dy, t);
            continue;
        }
        const auto* s = std::get_if<PointerEvent::Scroll>(&e.value);
        if (s != nullptr && isScrollMotion(s->phase) && (scrolls_.isIdle() || s->phase == scrollPhase_)) {
            scrollPhase_ = s->phase;
            scrolls_.add(s->dx, s->dy, t);
            continue;
        }
        // A discrete event: the motion received before it goes first, whole,
        // so that motion never overtakes a click.
        if (auto m = moves_.flush()) postMoves(m->dx, m->dy);
        if (auto held = scrolls_.flush()) postScroll(held->dx, held->dy, scrollPhase_);
        engine_.apply(e);
        meter_.output(1);
    }
}

void RemoteInputController::dropSmoothed() {
    (void)playout_.drain();
    moves_.clear();
    scrolls_.clear();
    clock_->stop();
}

void RemoteInputController::startClock() {
    if (clock_->isActive()) return;
    const double rate = options_.refreshRate ? options_.refreshRate() : primaryRefreshRate();
    clock_->start(std::max(1, int(std::lround(1000.0 / (rate > 0 ? rate : 60)))));
}

void RemoteInputController::setTrackpadActive(bool active) {
    if (active == active_) return;
    active_ = active;
    AppLog::write(active ? "companion: trackpad tab open" : "companion: trackpad tab closed");
    if (!active) {
        dropSmoothed();
        engine_.releaseAll();
        stale_.reset();
    }
    updateWatcher();
}

void RemoteInputController::lockStateChanged(bool locked) {
    if (locked) {
        dropSmoothed();
        engine_.releaseAll();
        stale_.reset();
    }
    updateWatcher();
}

RemoteInputStatus RemoteInputController::inputStatus() {
    const bool available = engine_.isAvailable();
    return {available, available && options_.focus != nullptr,
            options_.naturalScrolling ? options_.naturalScrolling() : true};
}

void RemoteInputController::updateWatcher() {
    if (options_.focus != nullptr && active_ && !isLocked()) {
        options_.focus->start();
        return;
    }
    if (options_.focus != nullptr) options_.focus->stop();
    if (auto value = debouncer_.reset(); value && publishFocus) publishFocus(*value);
}

void RemoteInputController::focusRead(const TextInputFocus& focus) {
    if (active_ && !isLocked()) {
        if (auto value = debouncer_.update(focus, now())) {
            AppLog::write(!value->focused ? "companion: text focus none"
                          : value->secure ? "companion: text focus password field"
                                          : "companion: text focus text field");
            if (publishFocus) publishFocus(*value);
        }
        return;
    }
    if (auto value = debouncer_.reset(); value && publishFocus) publishFocus(*value);
}

}  // namespace tarnwick
