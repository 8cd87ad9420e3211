#include "KeepAwakeEngine.h"

#include <sstream>

namespace tarnwick {
namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// A 64-bit count of seconds can reach past what a date holds; beyond a
// century nobody will notice the difference.
constexpr std::int64_t kLongestDuration = 100LL * 366 * 24 * 3600;

const char* text(KeepAwakeEngine::EndReason r) {
    switch (r) {
        case KeepAwakeEngine::EndReason::stopped:
            return "stopped";
        case KeepAwakeEngine::EndReason::timeUp:
            return "timeUp";
        case KeepAwakeEngine::EndReason::agentsFinished:
            return "agentsFinished";
    }
    return "";
}

const char* text(KeepAwakeEngine::SleepCancel r) {
    switch (r) {
        case KeepAwakeEngine::SleepCancel::agentStarted:
            return "agentStarted";
        case KeepAwakeEngine::SleepCancel::userActive:
            return "userActive";
        case KeepAwakeEngine::SleepCancel::keepAwake:
            return "keepAwake";
        case KeepAwakeEngine::SleepCancel::stopped:
            return "stopped";
    }
    return "";
}

std::string text(const KeepAwakeMode& mode) {
    return std::visit(
        Overload{
            [](const KeepAwakeMode::Duration& d) { return "duration(" + std::to_string(d.seconds) + ")"; },
            [](const KeepAwakeMode::Until& u) { return "until(" + iso8601::format(u.date) + ")"; },
            [](const KeepAwakeMode::Indefinite&) { return std::string("indefinite"); },
            [](const KeepAwakeMode::UntilAgentsFinish&) { return std::string("untilAgentsFinish"); },
        },
        mode.value);
}

}  // namespace

std::optional<Date> KeepAwakeEngine::finishingAt() const {
    if (!mode_ || !std::holds_alternative<KeepAwakeMode::UntilAgentsFinish>(mode_->value)) return std::nullopt;
    if (sleepAt_ || !agentsDoneSince_) return std::nullopt;
    return addSeconds(*agentsDoneSince_, settings.grace);
}

KeepAwakeStatus KeepAwakeEngine::status(bool lidClosedAvailable) const {
    return KeepAwakeStatus{mode_,         endsAt_,       lidClosed_, lidClosedAvailable, settings.sleepWhenDone,
                           activeAgents_, finishingAt(), sleepAt_};
}

std::optional<KeepAwakeEngine::LidStop> KeepAwakeEngine::rail(const Inputs& inputs, const Settings& settings) {
    if (!inputs.lidClosedAvailable) return LidStop{LidStop::Unavailable{}};
    if (inputs.onBattery && inputs.batteryLevel && *inputs.batteryLevel < settings.lowBatteryThreshold)
        return LidStop{LidStop::LowBattery{*inputs.batteryLevel}};
    if (inputs.thermal == Thermal::serious || inputs.thermal == Thermal::critical)
        return LidStop{LidStop::Heat{inputs.thermal}};
    return std::nullopt;
}

void KeepAwakeEngine::end(EndReason reason, Events& events) {
    if (lidClosed_) events.push_back({Event::LidClosedStopped{LidStop{LidStop::SessionEnded{}}}});
    mode_.reset();
    startedAt_.reset();
    endsAt_.reset();
    agentsDoneSince_.reset();
    sleepAt_.reset();
    sleepScheduledAt_.reset();
    lidClosed_ = false;
    events.push_back({Event::Ended{reason}});
}

KeepAwakeEngine::Events KeepAwakeEngine::start(const KeepAwakeMode& mode, const Inputs& inputs) {
    std::optional<Date> newEnd;
    if (const auto* d = std::get_if<KeepAwakeMode::Duration>(&mode.value)) {
        if (d->seconds < 1) return {};
        newEnd = addSeconds(inputs.now, static_cast<double>(std::min(d->seconds, kLongestDuration)));
    } else if (const auto* u = std::get_if<KeepAwakeMode::Until>(&mode.value)) {
        if (u->date <= inputs.now) return {};
        newEnd = u->date;
    }
    Events events;
    if (sleepAt_) events.push_back({Event::SleepCancelled{SleepCancel::stopped}});
    mode_ = mode;
    startedAt_ = inputs.now;
    endsAt_ = newEnd;
    agentsDoneSince_.reset();
    sleepAt_.reset();
    sleepScheduledAt_.reset();
    events.push_back({Event::Started{mode}});
    auto more = update(inputs);
    events.insert(events.end(), more.begin(), more.end());
    return events;
}

KeepAwakeEngine::Events KeepAwakeEngine::update(const Inputs& inputs) {
    if (!mode_) return {};
    Events events;
    activeAgents_ = inputs.activeAgents < 0 ? 0 : inputs.activeAgents;
    if (lidClosed_) {
        if (auto reason = rail(inputs, settings)) {
            lidClosed_ = false;
            events.push_back({Event::LidClosedStopped{*reason}});
        }
    }
    std::visit(Overload{
                   [](const KeepAwakeMode::Indefinite&) {},
                   [&](const KeepAwakeMode::UntilAgentsFinish&) { updateAgents(inputs, events); },
                   [&](const auto&) {
                       if (endsAt_ && inputs.now >= *endsAt_) end(EndReason::timeUp, events);
                   },
               },
               KeepAwakeMode::Value(mode_->value));
    return events;
}

void KeepAwakeEngine::updateAgents(const Inputs& inputs, Events& events) {
    if (sleepAt_ && sleepScheduledAt_) {
        if (activeAgents_ > 0) {
            sleepAt_.reset();
            sleepScheduledAt_.reset();
            agentsDoneSince_.reset();
            events.push_back({Event::SleepCancelled{SleepCancel::agentStarted}});
            return;
        }
        if (inputs.userIdle < secondsBetween(*sleepScheduledAt_, inputs.now) - 0.5) {
            sleepAt_.reset();
            sleepScheduledAt_.reset();
            events.push_back({Event::SleepCancelled{SleepCancel::userActive}});
            end(EndReason::agentsFinished, events);
            return;
        }
        if (inputs.now >= *sleepAt_) {
            end(EndReason::agentsFinished, events);
            events.push_back({Event::SleepNow{}});
        }
        return;
    }
    if (activeAgents_ >= 1) {
        agentsDoneSince_.reset();
        return;
    }
    const Date since = agentsDoneSince_.value_or(inputs.now);
    agentsDoneSince_ = since;
    const double quiet = std::min(secondsBetween(since, inputs.now), inputs.userIdle);
    if (quiet < settings.grace) return;
    if (settings.sleepWhenDone) {
        sleepAt_ = addSeconds(inputs.now, settings.sleepCountdown);
        sleepScheduledAt_ = inputs.now;
        events.push_back({Event::SleepScheduled{*sleepAt_}});
    } else {
        end(EndReason::agentsFinished, events);
    }
}

KeepAwakeEngine::Events KeepAwakeEngine::stop() {
    if (!mode_) return {};
    Events events;
    if (sleepAt_) events.push_back({Event::SleepCancelled{SleepCancel::stopped}});
    end(EndReason::stopped, events);
    return events;
}

KeepAwakeEngine::Events KeepAwakeEngine::setLidClosed(bool enabled, const Inputs& inputs) {
    if (!mode_) return {};
    if (!enabled) {
        if (!lidClosed_) return {};
        lidClosed_ = false;
        return {{Event::LidClosedStopped{LidStop{LidStop::TurnedOff{}}}}};
    }
    if (lidClosed_) return {};
    if (auto reason = rail(inputs, settings)) return {{Event::LidClosedStopped{*reason}}};
    lidClosed_ = true;
    return {{Event::LidClosedStarted{}}};
}

KeepAwakeEngine::Events KeepAwakeEngine::cancelSleep(const Inputs& inputs) {
    if (!sleepAt_) return {};
    sleepAt_.reset();
    sleepScheduledAt_.reset();
    Events events{{Event::SleepCancelled{SleepCancel::keepAwake}}};
    auto more = start(KeepAwakeMode::duration(static_cast<std::int64_t>(kCancelSleepExtension)), inputs);
    events.insert(events.end(), more.begin(), more.end());
    return events;
}

std::string describe(const KeepAwakeEngine::LidStop& reason) {
    using L = KeepAwakeEngine::LidStop;
    return std::visit(Overload{
                          [](const L::LowBattery& b) {
                              std::ostringstream s;
                              s << "lowBattery(" << b.level << ")";
                              return s.str();
                          },
                          [](const L::Heat& h) { return "heat(" + std::string(kThermalTexts.text(h.thermal)) + ")"; },
                          [](const L::SessionEnded&) { return std::string("sessionEnded"); },
                          [](const L::Unavailable&) { return std::string("unavailable"); },
                          [](const L::TurnedOff&) { return std::string("turnedOff"); },
                      },
                      reason.value);
}

std::string describe(const KeepAwakeEngine::Event& event) {
    using E = KeepAwakeEngine::Event;
    return std::visit(
        Overload{
            [](const E::Started& e) { return "started(" + text(e.mode) + ")"; },
            [](const E::Ended& e) { return std::string("ended(") + text(e.reason) + ")"; },
            [](const E::LidClosedStopped& e) { return "lidClosedStopped(" + describe(e.reason) + ")"; },
            [](const E::SleepScheduled& e) { return "sleepScheduled(at: " + iso8601::format(e.at) + ")"; },
            [](const E::SleepCancelled& e) { return std::string("sleepCancelled(") + text(e.reason) + ")"; },
            [](const E::LidClosedStarted&) { return std::string("lidClosedStarted"); },
            [](const E::SleepNow&) { return std::string("sleepNow"); },
        },
        event.value);
}

}  // namespace tarnwick
