#include "Power/KeepAwakeController.h"

#include <QGuiApplication>
#include <cmath>
#include <limits>

#include "Logging/AppLog.h"
#include "Power/SleepHelperClient.h"

namespace tarnwick {
namespace {

constexpr const char* kGraceKey = "keepAwake.grace";
constexpr const char* kSleepWhenDoneKey = "keepAwake.sleepWhenDone";
constexpr const char* kLastUntilKey = "keepAwake.lastUntil";
constexpr double kDefaultGrace = 120;
// A stored grace beyond this is not a setting anyone made on purpose.
constexpr double kLongestGrace = 7 * 24 * 3600;
constexpr double kLongestUntil = 100.0 * 366 * 24 * 3600;

KeepAwakeEngine::Settings storedSettings(const Defaults& defaults) {
    double grace = kDefaultGrace;
    if (auto g = defaults.number(kGraceKey); g && std::isfinite(*g) && *g >= 0 && *g <= kLongestGrace) grace = *g;
    return {grace, defaults.boolValue(kSleepWhenDoneKey).value_or(false), 60, 0.2};
}

}  // namespace

KeepAwakeController::KeepAwakeController(Defaults& defaults, PowerAssertions& power, SleepHelperClient& helper,
                                         UserIdleTime& idle, SystemSleep& sleep, Readings readings)
    : defaults_(defaults),
      power_(power),
      helper_(helper),
      idle_(idle),
      sleep_(sleep),
      readings_(std::move(readings)),
      engine_(storedSettings(defaults)) {
    QObject::connect(&timer_, &QTimer::timeout, context_.get(), [this] { tick(); });
    deadline_.setSingleShot(true);
    deadline_.setInterval(readings_.sleepDeadline);
    QObject::connect(&deadline_, &QTimer::timeout, context_.get(), [this] {
        if (!pendingSleep_.deadline()) return;
        AppLog::write("keep awake: helper did not answer; sleeping anyway");
        sleepNow();
    });
}

KeepAwakeController::~KeepAwakeController() {
    setAssertion(false);
}

KeepAwakeStatus KeepAwakeController::status() const {
    KeepAwakeStatus s = engine_.status(helper_.isReady());
    s.lidClosed = engine_.lidClosed() && helper_.sleepDisabled();
    return s;
}

Date KeepAwakeController::lastUntil() const {
    const Date now = readings_.now();
    if (auto text = defaults_.string(kLastUntilKey)) {
        if (auto date = iso8601::parse(*text); date && std::abs(secondsBetween(now, *date)) < kLongestUntil)
            return *date;
    }
    return addSeconds(now, 7200);
}

void KeepAwakeController::startUntil(Date end) {
    defaults_.setString(kLastUntilKey, iso8601::format(end));
    start(KeepAwakeMode::until(end));
}

bool KeepAwakeController::sleepDisabled() const {
    return helper_.sleepDisabled();
}

void KeepAwakeController::start() {
    std::weak_ptr<KeepAwakeController*> weak = self_;
    helper_.onChange = [weak] {
        if (auto self = weak.lock()) (*self)->helperChanged();
    };
    // The client logs the helper's state at launch once it is known.
    helper_.refresh();
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(app, &QGuiApplication::applicationStateChanged, context_.get(),
                         [this](Qt::ApplicationState s) {
                             if (s == Qt::ApplicationActive) helper_.refresh();
                         });
    }
}

void KeepAwakeController::start(const KeepAwakeMode& mode) {
    setNotice(std::nullopt);
    apply(engine_.start(mode, inputs()));
}

void KeepAwakeController::stop() {
    apply(engine_.stop());
}

void KeepAwakeController::toggle(const KeepAwakeMode& mode) {
    if (engine_.mode() == mode) {
        stop();
    } else {
        start(mode);
    }
}

void KeepAwakeController::handle(const KeepAwakeCommand& command) {
    std::visit(
        [this](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, KeepAwakeCommand::Start>) start(c.mode);
            if constexpr (std::is_same_v<C, KeepAwakeCommand::Stop>) stop();
            if constexpr (std::is_same_v<C, KeepAwakeCommand::CancelSleep>) cancelSleep();
            if constexpr (std::is_same_v<C, KeepAwakeCommand::SetLidClosed>) setLidClosed(c.enabled);
            if constexpr (std::is_same_v<C, KeepAwakeCommand::SetSleepWhenDone>) setSleepWhenDone(c.enabled);
        },
        command.value);
}

void KeepAwakeController::setLidClosed(bool on) {
    setNotice(std::nullopt);
    if (on && !engine_.isOn()) apply(engine_.start(KeepAwakeMode::indefinite(), inputs()));
    apply(engine_.setLidClosed(on, inputs()));
}

void KeepAwakeController::setSleepWhenDone(bool enabled) {
    engine_.settings.sleepWhenDone = enabled;
    defaults_.setBool(kSleepWhenDoneKey, enabled);
    notifyObservers();
}

void KeepAwakeController::cancelSleep() {
    pendingSleep_.cancel();
    deadline_.stop();
    apply(engine_.cancelSleep(inputs()));
}

void KeepAwakeController::tick() {
    apply(engine_.update(inputs()));
}

void KeepAwakeController::shutdown() {
    apply(engine_.stop());
    helper_.restoreBeforeQuit();
}

KeepAwakeEngine::Inputs KeepAwakeController::inputs() const {
    KeepAwakeEngine::Inputs in{readings_.now()};
    in.activeAgents = activeAgents ? activeAgents() : 0;
    // Unknown counts as idle for ever: where it cannot be read (no screen
    // saver extension, not X11) a session that waits for a quiet user would
    // otherwise never end. The panel says the activity is not known.
    const auto idle = idle_.idleSeconds();
    userActivityKnown_ = idle.has_value();
    in.userIdle = idle.value_or(std::numeric_limits<double>::infinity());
    if (auto battery = readings_.battery()) {
        in.batteryLevel = battery->level;
        in.onBattery = battery->onBattery;
    }
    in.thermal = readings_.thermal();
    in.lidClosedAvailable = helper_.isReady();
    return in;
}

void KeepAwakeController::apply(const KeepAwakeEngine::Events& events) {
    bool sleepAsked = false;
    for (const auto& event : events) {
        AppLog::write("keep awake: " + describe(event));
        if (const auto* stopped = std::get_if<KeepAwakeEngine::Event::LidClosedStopped>(&event.value)) {
            setNotice(noticeText(stopped->reason));
        } else if (std::holds_alternative<KeepAwakeEngine::Event::SleepNow>(event.value)) {
            sleepAsked = true;
        }
    }
    reconcile();
    if (sleepAsked) {
        if (pendingSleep_.request(helper_.sleepDisabled())) {
            deadline_.stop();
            sleepNow();
        } else {
            AppLog::write("keep awake: waiting for the helper to restore sleep before sleeping");
            deadline_.start();
        }
    }
    notifyObservers();
}

void KeepAwakeController::reconcile() {
    setAssertion(engine_.isOn());
    helper_.setSleepDisabled(engine_.lidClosed());
    if (!engine_.isOn()) {
        timer_.stop();
        return;
    }
    const auto wanted =
        engine_.sleepAt() || engine_.finishingAt() ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(5000);
    if (timer_.isActive() && timer_.intervalAsDuration() == wanted) return;
    timer_.start(wanted);
}

void KeepAwakeController::setAssertion(bool on) {
    auto& a = *assertion_;
    a.wanted = on;
    if (on && a.id == 0 && !a.asking) {
        a.asking = true;
        std::weak_ptr<Assertion> weak = assertion_;
        PowerAssertions& power = power_;
        // The answer comes later; until then the next reconcile asks nothing
        // more, and one that comes after the session ended is given back.
        power_.createAsync(PowerAssertions::kPreventUserIdleDisplaySleep, "Tarnwick Keep Awake",
                           [weak, &power](PowerAssertions::Result result) {
                               auto state = weak.lock();
                               if (state) state->asking = false;
                               if (result.status != 0 || result.id == 0) {
                                   AppLog::write("keep awake: assertion failed " + std::to_string(result.status));
                                   return;
                               }
                               if (!state || !state->wanted) {
                                   power.release(result.id);
                                   return;
                               }
                               state->id = result.id;
                           });
    } else if (!on && a.id != 0) {
        power_.release(a.id);
        a.id = 0;
    }
}

void KeepAwakeController::setNotice(std::optional<std::string> text) {
    if (notice_ == text) return;
    notice_ = std::move(text);
}

void KeepAwakeController::sleepNow() {
    AppLog::write("keep awake: sleeping the Mac");
    sleep_.sleepNow([](const std::string& failure) { AppLog::write("keep awake: suspend failed " + failure); });
}

void KeepAwakeController::helperChanged() {
    if (pendingSleep_.helperChanged(helper_.sleepDisabled())) {
        deadline_.stop();
        AppLog::write("keep awake: helper restored sleep; sleeping now");
        sleepNow();
    }
    tick();
}

std::optional<std::string> KeepAwakeController::noticeText(const KeepAwakeEngine::LidStop& reason) {
    using L = KeepAwakeEngine::LidStop;
    if (const auto* low = std::get_if<L::LowBattery>(&reason.value))
        return "Lid-closed mode turned off: battery at " + std::to_string(std::lround(low->level * 100)) + "%.";
    if (std::holds_alternative<L::Heat>(reason.value)) return "Lid-closed mode turned off: the Mac is running hot.";
    if (std::holds_alternative<L::Unavailable>(reason.value))
        return "Lid-closed mode needs the helper. Install it in Settings \u203A General.";
    return std::nullopt;
}

}  // namespace tarnwick
