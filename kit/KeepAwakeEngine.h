#pragma once
// The keep-awake session state machine: timed, indefinite and until-the-agents-
// finish sessions, the quiet period, the sleep-when-done countdown and the
// lid-closed mode with its safety rail. A plain value with no clock, I/O,
// thread or timer: every operation takes the current readings (including the
// time) from its caller and returns, in order, the events it caused; the
// caller turns them into effects. Requests that make no sense in the current
// state return no events. Not thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Iso8601.h"
#include "KeepAwake.h"
#include "StatusMetrics.h"

namespace tarnwick {

class KeepAwakeEngine {
public:
    using Thermal = StatusMetrics::Thermal;

    struct Settings {
        double grace;                // seconds of quiet that end an until-agents-finish session
        bool sleepWhenDone;          // then count down to a system sleep instead of just ending
        double sleepCountdown;       // seconds between scheduling that sleep and asking for it
        double lowBatteryThreshold;  // fraction of a full charge
        bool operator==(const Settings&) const = default;
    };

    struct Inputs {
        Date now;
        std::int64_t activeAgents = 0;
        double userIdle = 0;  // seconds since the user's last input
        std::optional<double> batteryLevel{};
        bool onBattery = false;
        Thermal thermal = Thermal::nominal;
        bool lidClosedAvailable = false;
        bool operator==(const Inputs&) const = default;
    };

    enum class EndReason { stopped, timeUp, agentsFinished };
    enum class SleepCancel { agentStarted, userActive, keepAwake, stopped };

    struct LidStop {
        struct LowBattery {
            double level;
            bool operator==(const LowBattery&) const = default;
        };
        struct Heat {
            Thermal thermal;
            bool operator==(const Heat&) const = default;
        };
        struct SessionEnded {
            bool operator==(const SessionEnded&) const = default;
        };
        struct Unavailable {
            bool operator==(const Unavailable&) const = default;
        };
        struct TurnedOff {
            bool operator==(const TurnedOff&) const = default;
        };
        std::variant<LowBattery, Heat, SessionEnded, Unavailable, TurnedOff> value;
        bool operator==(const LidStop&) const = default;
    };

    struct Event {
        struct Started {
            KeepAwakeMode mode;
            bool operator==(const Started&) const = default;
        };
        struct Ended {
            EndReason reason;
            bool operator==(const Ended&) const = default;
        };
        struct LidClosedStopped {
            LidStop reason;
            bool operator==(const LidClosedStopped&) const = default;
        };
        struct SleepScheduled {
            Date at;
            bool operator==(const SleepScheduled&) const = default;
        };
        struct SleepCancelled {
            SleepCancel reason;
            bool operator==(const SleepCancelled&) const = default;
        };
        struct LidClosedStarted {
            bool operator==(const LidClosedStarted&) const = default;
        };
        struct SleepNow {
            bool operator==(const SleepNow&) const = default;
        };
        std::variant<Started, Ended, LidClosedStopped, SleepScheduled, SleepCancelled, LidClosedStarted, SleepNow>
            value;
        bool operator==(const Event&) const = default;
    };
    using Events = std::vector<Event>;

    static constexpr double kCancelSleepExtension = 3600;

    explicit KeepAwakeEngine(Settings settings) : settings(settings) {}

    Settings settings;

    const std::optional<KeepAwakeMode>& mode() const { return mode_; }
    const std::optional<Date>& startedAt() const { return startedAt_; }
    const std::optional<Date>& endsAt() const { return endsAt_; }
    bool lidClosed() const { return lidClosed_; }
    const std::optional<Date>& agentsDoneSince() const { return agentsDoneSince_; }
    const std::optional<Date>& sleepScheduledAt() const { return sleepScheduledAt_; }
    const std::optional<Date>& sleepAt() const { return sleepAt_; }
    std::int64_t activeAgents() const { return activeAgents_; }

    bool isOn() const { return mode_.has_value(); }
    // The earliest moment the quiet period can end an until-agents-finish
    // session, while no countdown runs.
    std::optional<Date> finishingAt() const;
    KeepAwakeStatus status(bool lidClosedAvailable) const;

    Events start(const KeepAwakeMode& mode, const Inputs& inputs);
    Events update(const Inputs& inputs);
    Events stop();
    Events setLidClosed(bool enabled, const Inputs& inputs);
    Events cancelSleep(const Inputs& inputs);

    // Why lid-closed mode may not run now; absent when it may.
    static std::optional<LidStop> rail(const Inputs& inputs, const Settings& settings);

    bool operator==(const KeepAwakeEngine&) const = default;

private:
    void end(EndReason reason, Events& events);
    void updateAgents(const Inputs& inputs, Events& events);

    std::optional<KeepAwakeMode> mode_;
    std::optional<Date> startedAt_;
    std::optional<Date> endsAt_;
    bool lidClosed_ = false;
    std::optional<Date> agentsDoneSince_;
    std::optional<Date> sleepScheduledAt_;
    std::optional<Date> sleepAt_;
    std::int64_t activeAgents_ = 0;
};

// "started(duration(1800))", "lidClosedStopped(lowBattery(0.15))", "sleepNow":
// the case name, then its payload in parentheses, for the log.
std::string describe(const KeepAwakeEngine::Event& event);
std::string describe(const KeepAwakeEngine::LidStop& reason);

}  // namespace tarnwick
