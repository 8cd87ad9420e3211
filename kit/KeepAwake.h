#pragma once
// The small keep-awake vocabulary shared by the desktop, the phone and the
// keep-awake engine: what kind of session to run, the state the phone sees,
// the commands the phone sends, and the gate that holds a requested system
// sleep back until the sleep helper allows sleep again. Plain values.

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "Iso8601.h"
#include "PayloadCoding.h"

namespace tarnwick {

struct KeepAwakeMode {
    struct Duration {
        static constexpr const char* kCase = "duration";
        std::int64_t seconds;
        bool operator==(const Duration&) const = default;
    };
    struct Until {
        static constexpr const char* kCase = "until";
        Date date;
        bool operator==(const Until&) const = default;
    };
    struct Indefinite {
        static constexpr const char* kCase = "indefinite";
        bool operator==(const Indefinite&) const = default;
    };
    struct UntilAgentsFinish {
        static constexpr const char* kCase = "untilAgentsFinish";
        bool operator==(const UntilAgentsFinish&) const = default;
    };
    using Value = std::variant<Duration, Until, Indefinite, UntilAgentsFinish>;

    Value value;

    static KeepAwakeMode duration(std::int64_t seconds) { return {Duration{seconds}}; }
    static KeepAwakeMode until(Date date) { return {Until{date}}; }
    static KeepAwakeMode indefinite() { return {Indefinite{}}; }
    static KeepAwakeMode untilAgentsFinish() { return {UntilAgentsFinish{}}; }

    bool operator==(const KeepAwakeMode&) const = default;
};

struct KeepAwakeStatus {
    std::optional<KeepAwakeMode> mode{};
    std::optional<Date> endsAt{};
    bool lidClosed = false;
    bool lidClosedAvailable = false;
    bool sleepWhenDone = false;
    std::int64_t activeAgents = 0;
    std::optional<Date> finishingAt{};
    std::optional<Date> sleepAt{};

    static KeepAwakeStatus off() { return {}; }
    bool isOn() const { return mode.has_value(); }

    bool operator==(const KeepAwakeStatus&) const = default;
};

struct KeepAwakeCommand {
    struct Start {
        static constexpr const char* kCase = "start";
        KeepAwakeMode mode;
        bool operator==(const Start&) const = default;
    };
    struct Stop {
        static constexpr const char* kCase = "stop";
        bool operator==(const Stop&) const = default;
    };
    struct CancelSleep {
        static constexpr const char* kCase = "cancelSleep";
        bool operator==(const CancelSleep&) const = default;
    };
    struct SetLidClosed {
        static constexpr const char* kCase = "setLidClosed";
        bool enabled;
        bool operator==(const SetLidClosed&) const = default;
    };
    struct SetSleepWhenDone {
        static constexpr const char* kCase = "setSleepWhenDone";
        bool enabled;
        bool operator==(const SetSleepWhenDone&) const = default;
    };
    using Value = std::variant<Start, Stop, CancelSleep, SetLidClosed, SetSleepWhenDone>;

    Value value;

    static KeepAwakeCommand start(KeepAwakeMode mode) { return {Start{mode}}; }
    static KeepAwakeCommand stop() { return {Stop{}}; }
    static KeepAwakeCommand cancelSleep() { return {CancelSleep{}}; }
    static KeepAwakeCommand setLidClosed(bool enabled) { return {SetLidClosed{enabled}}; }
    static KeepAwakeCommand setSleepWhenDone(bool enabled) { return {SetSleepWhenDone{enabled}}; }

    bool operator==(const KeepAwakeCommand&) const = default;
};

// Holds a requested system sleep back while the sleep helper still keeps
// system sleep disabled, so that the machine is never told to sleep against a
// held lease. One requested sleep is delivered at most once.
class PendingSleep {
public:
    bool isPending() const { return pending_; }

    // True means: sleep now.
    bool request(bool sleepDisabled) {
        pending_ = sleepDisabled;
        return !sleepDisabled;
    }
    bool helperChanged(bool sleepDisabled) {
        if (!pending_ || sleepDisabled) return false;
        pending_ = false;
        return true;
    }
    bool deadline() {
        const bool was = pending_;
        pending_ = false;
        return was;
    }
    void cancel() { pending_ = false; }

    bool operator==(const PendingSleep&) const = default;

private:
    bool pending_ = false;
};

}  // namespace tarnwick

template <>
struct std::hash<tarnwick::KeepAwakeMode> {
    std::size_t operator()(const tarnwick::KeepAwakeMode& m) const noexcept {
        std::size_t payload = 0;
        if (const auto* d = std::get_if<tarnwick::KeepAwakeMode::Duration>(&m.value))
            payload = std::hash<std::int64_t>{}(d->seconds);
        else if (const auto* u = std::get_if<tarnwick::KeepAwakeMode::Until>(&m.value))
            payload = std::hash<std::int64_t>{}(u->date.time_since_epoch().count());
        return m.value.index() * 0x9E3779B97F4A7C15ull ^ (payload + 0x9E3779B9u + (m.value.index() << 6));
    }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::KeepAwakeMode::Duration> {
    static Json encode(const KeepAwakeMode::Duration& v) { return {{"seconds", v.seconds}}; }
    static KeepAwakeMode::Duration decode(const Json& j) { return {field<std::int64_t>(j, "seconds")}; }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::KeepAwakeMode::Until> {
    static Json encode(const KeepAwakeMode::Until& v) { return {{"date", Codec<Date>::encode(v.date)}}; }
    static KeepAwakeMode::Until decode(const Json& j) { return {field<Date>(j, "date")}; }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::KeepAwakeMode> {
    static Json encode(const KeepAwakeMode& v) { return CaseCodec<KeepAwakeMode::Value>::encode(v.value); }
    static KeepAwakeMode decode(const Json& j) { return {CaseCodec<KeepAwakeMode::Value>::decode(j)}; }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::KeepAwakeCommand::Start> {
    static Json encode(const KeepAwakeCommand::Start& v) { return {{"mode", Codec<KeepAwakeMode>::encode(v.mode)}}; }
    static KeepAwakeCommand::Start decode(const Json& j) { return {field<KeepAwakeMode>(j, "mode")}; }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::KeepAwakeCommand::SetLidClosed> {
    static Json encode(const KeepAwakeCommand::SetLidClosed& v) { return {{"enabled", v.enabled}}; }
    static KeepAwakeCommand::SetLidClosed decode(const Json& j) { return {field<bool>(j, "enabled")}; }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::KeepAwakeCommand::SetSleepWhenDone> {
    static Json encode(const KeepAwakeCommand::SetSleepWhenDone& v) { return {{"enabled", v.enabled}}; }
    static KeepAwakeCommand::SetSleepWhenDone decode(const Json& j) { return {field<bool>(j, "enabled")}; }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::KeepAwakeCommand> {
    static Json encode(const KeepAwakeCommand& v) { return CaseCodec<KeepAwakeCommand::Value>::encode(v.value); }
    static KeepAwakeCommand decode(const Json& j) { return {CaseCodec<KeepAwakeCommand::Value>::decode(j)}; }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::KeepAwakeStatus> {
    static Json encode(const KeepAwakeStatus& s) {
        Json j = Json::object();
        put(j, "mode", s.mode);
        put(j, "endsAt", s.endsAt);
        put(j, "lidClosed", s.lidClosed);
        put(j, "lidClosedAvailable", s.lidClosedAvailable);
        put(j, "sleepWhenDone", s.sleepWhenDone);
        put(j, "activeAgents", s.activeAgents);
        put(j, "finishingAt", s.finishingAt);
        put(j, "sleepAt", s.sleepAt);
        return j;
    }
    static KeepAwakeStatus decode(const Json& j) {
        KeepAwakeStatus s;
        s.mode = optionalField<KeepAwakeMode>(j, "mode");
        s.endsAt = optionalField<Date>(j, "endsAt");
        s.lidClosed = field<bool>(j, "lidClosed");
        s.lidClosedAvailable = field<bool>(j, "lidClosedAvailable");
        s.sleepWhenDone = field<bool>(j, "sleepWhenDone");
        s.activeAgents = field<std::int64_t>(j, "activeAgents");
        s.finishingAt = optionalField<Date>(j, "finishingAt");
        s.sleepAt = optionalField<Date>(j, "sleepAt");
        return s;
    }
};
