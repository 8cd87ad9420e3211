#pragma once
// A control request from the phone: volume, mute, output device, keep-awake
// command, brightness, the simple keep-awake switch, open an app, run a
// shortcut, dim the displays. A pure value; the policy, the gate and the
// controls decide what happens to it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "KeepAwake.h"
#include "PayloadCoding.h"

namespace tarnwick {

struct Action {
    struct Volume {
        static constexpr const char* kCase = "volume";
        double level;
        bool operator==(const Volume&) const = default;
    };
    struct Mute {
        static constexpr const char* kCase = "mute";
        bool muted;
        bool operator==(const Mute&) const = default;
    };
    struct OutputDevice {
        static constexpr const char* kCase = "outputDevice";
        std::string id;
        bool operator==(const OutputDevice&) const = default;
    };
    struct KeepAwake {
        static constexpr const char* kCase = "keepAwake";
        KeepAwakeCommand command;
        bool operator==(const KeepAwake&) const = default;
    };
    struct Display {
        static constexpr const char* kCase = "display";
        double brightness;
        bool operator==(const Display&) const = default;
    };
    struct Caffeinate {
        static constexpr const char* kCase = "caffeinate";
        bool enabled;
        std::optional<std::int64_t> durationSeconds;
        bool operator==(const Caffeinate&) const = default;
    };
    struct OpenApp {
        static constexpr const char* kCase = "openApp";
        std::string bundleID;
        bool operator==(const OpenApp&) const = default;
    };
    struct RunShortcut {
        static constexpr const char* kCase = "runShortcut";
        std::string name;
        bool operator==(const RunShortcut&) const = default;
    };
    struct DimDisplay {
        static constexpr const char* kCase = "dimDisplay";
        bool dimmed;
        bool operator==(const DimDisplay&) const = default;
    };
    using Value =
        std::variant<Volume, Mute, OutputDevice, KeepAwake, Display, Caffeinate, OpenApp, RunShortcut, DimDisplay>;

    Value value;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }

    bool operator==(const Action&) const = default;
};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::Action::Volume> {
    static Json encode(const Action::Volume& v) { return {{"level", Codec<double>::encode(v.level)}}; }
    static Action::Volume decode(const Json& j) { return {field<double>(j, "level")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::Action::Mute> {
    static Json encode(const Action::Mute& v) { return {{"muted", v.muted}}; }
    static Action::Mute decode(const Json& j) { return {field<bool>(j, "muted")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::Action::OutputDevice> {
    static Json encode(const Action::OutputDevice& v) { return {{"id", v.id}}; }
    static Action::OutputDevice decode(const Json& j) { return {field<std::string>(j, "id")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::Action::KeepAwake> {
    static Json encode(const Action::KeepAwake& v) { return {{"command", Codec<KeepAwakeCommand>::encode(v.command)}}; }
    static Action::KeepAwake decode(const Json& j) { return {field<KeepAwakeCommand>(j, "command")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::Action::Display> {
    static Json encode(const Action::Display& v) { return {{"brightness", Codec<double>::encode(v.brightness)}}; }
    static Action::Display decode(const Json& j) { return {field<double>(j, "brightness")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::Action::Caffeinate> {
    static Json encode(const Action::Caffeinate& v) {
        Json j = Json::object();
        put(j, "enabled", v.enabled);
        put(j, "durationSeconds", v.durationSeconds);
        return j;
    }
    static Action::Caffeinate decode(const Json& j) {
        return {field<bool>(j, "enabled"), optionalField<std::int64_t>(j, "durationSeconds")};
    }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::Action::OpenApp> {
    static Json encode(const Action::OpenApp& v) { return {{"bundleID", v.bundleID}}; }
    static Action::OpenApp decode(const Json& j) { return {field<std::string>(j, "bundleID")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::Action::RunShortcut> {
    static Json encode(const Action::RunShortcut& v) { return {{"name", v.name}}; }
    static Action::RunShortcut decode(const Json& j) { return {field<std::string>(j, "name")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::Action::DimDisplay> {
    static Json encode(const Action::DimDisplay& v) { return {{"dimmed", v.dimmed}}; }
    static Action::DimDisplay decode(const Json& j) { return {field<bool>(j, "dimmed")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::Action> {
    static Json encode(const Action& v) { return CaseCodec<Action::Value>::encode(v.value); }
    static Action decode(const Json& j) { return {CaseCodec<Action::Value>::decode(j)}; }
};
