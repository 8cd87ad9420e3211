#pragma once
// The desktop's full status snapshot for the phone's screens.

#include <optional>
#include <string>
#include <vector>

#include "Iso8601.h"
#include "KeepAwake.h"
#include "PayloadCoding.h"
#include "PhoneControls.h"
#include "RemoteInput.h"
#include "StatusMetrics.h"
#include "UsageWindow.h"

namespace tarnwick {

struct Status {
    enum class LockState { unlocked, locked };
    using Metrics = StatusMetrics;

    struct Agent {
        // The agents library never produces failed; readers still accept it.
        enum class State { running, waitingForApproval, idle, finished, failed };

        std::string id{};    // tool identifier, ":", session identifier
        std::string name{};  // tool display name, " · ", project name
        State state = State::running;

        bool operator==(const Agent&) const = default;
    };

    LockState lockState = LockState::unlocked;
    std::optional<Date> lockedSince{};
    Metrics metrics{};
    std::vector<Agent> agents{};
    std::optional<KeepAwakeStatus> keepAwake{};
    std::optional<AudioStatus> audio{};
    std::optional<DisplayStatus> display{};
    std::optional<LauncherStatus> launcher{};
    std::optional<UsageReport> usage{};
    std::optional<RemoteInputStatus> input{};

    bool operator==(const Status&) const = default;
};

inline constexpr cjson::RawTable<Status::LockState> kLockStateTexts{
    {{Status::LockState::unlocked, "unlocked"}, {Status::LockState::locked, "locked"}}};

inline constexpr cjson::RawTable<Status::Agent::State> kAgentStateTexts{{
    {Status::Agent::State::running, "running"},
    {Status::Agent::State::waitingForApproval, "waitingForApproval"},
    {Status::Agent::State::idle, "idle"},
    {Status::Agent::State::finished, "finished"},
    {Status::Agent::State::failed, "failed"},
}};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::Status::LockState>
    : tarnwick::RawTableCodec<tarnwick::Status::LockState, tarnwick::kLockStateTexts> {};
template <>
struct tarnwick::cjson::Codec<tarnwick::Status::Agent::State>
    : tarnwick::RawTableCodec<tarnwick::Status::Agent::State, tarnwick::kAgentStateTexts> {};

template <>
struct tarnwick::cjson::Codec<tarnwick::Status::Agent> {
    static Json encode(const Status::Agent& a) {
        Json j = Json::object();
        put(j, "id", a.id);
        put(j, "name", a.name);
        put(j, "state", a.state);
        return j;
    }
    static Status::Agent decode(const Json& j) {
        return {field<std::string>(j, "id"), field<std::string>(j, "name"), field<Status::Agent::State>(j, "state")};
    }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::Status> {
    static Json encode(const Status& s) {
        Json j = Json::object();
        put(j, "lockState", s.lockState);
        put(j, "lockedSince", s.lockedSince);
        put(j, "metrics", s.metrics);
        put(j, "agents", s.agents);
        put(j, "keepAwake", s.keepAwake);
        put(j, "audio", s.audio);
        put(j, "display", s.display);
        put(j, "launcher", s.launcher);
        put(j, "usage", s.usage);
        put(j, "input", s.input);
        return j;
    }
    static Status decode(const Json& j) {
        return {field<Status::LockState>(j, "lockState"),
                optionalField<Date>(j, "lockedSince"),
                field<StatusMetrics>(j, "metrics"),
                field<std::vector<Status::Agent>>(j, "agents"),
                optionalField<KeepAwakeStatus>(j, "keepAwake"),
                optionalField<AudioStatus>(j, "audio"),
                optionalField<DisplayStatus>(j, "display"),
                optionalField<LauncherStatus>(j, "launcher"),
                optionalField<UsageReport>(j, "usage"),
                optionalField<RemoteInputStatus>(j, "input")};
    }
};
