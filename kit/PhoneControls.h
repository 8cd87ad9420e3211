#pragma once
// What the machine tells the phone it can control (audio, display, launcher),
// the icon exchange for the launcher, the answer to a launcher-style action,
// and the gate that decides whether such an action may run. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Action.h"
#include "Base64.h"
#include "Companion/TransportKind.h"
#include "PayloadCoding.h"

namespace tarnwick {

struct AudioStatus {
    struct Device {
        std::string id{};
        std::string name{};
        bool operator==(const Device&) const = default;
    };

    std::optional<double> volume{};
    bool muted = false;
    std::optional<std::string> currentDeviceID{};
    std::vector<Device> devices{};

    // The first device whose id is currentDeviceID.
    std::optional<Device> currentDevice() const;

    bool operator==(const AudioStatus&) const = default;
};

struct DisplayStatus {
    bool dimmed = false;
    bool operator==(const DisplayStatus&) const = default;
};

struct LauncherStatus {
    struct App {
        std::string bundleID{};
        std::string name{};
        std::optional<std::string> iconID{};
        bool operator==(const App&) const = default;
    };
    struct Shortcut {
        std::string name{};
        std::optional<std::string> folder{};
        bool operator==(const Shortcut&) const = default;
    };

    std::vector<App> apps{};
    std::vector<Shortcut> shortcuts{};
    bool shortcutsAvailable = false;

    bool operator==(const LauncherStatus&) const = default;
};

struct AppIconRequest {
    std::vector<std::string> bundleIDs{};
    bool operator==(const AppIconRequest&) const = default;
};

struct AppIcon {
    // The largest PNG the machine produces for an icon.
    static constexpr std::int64_t maxBytes = 49'152;
    // The largest PNG that may be sent on a transport. Over Bluetooth the
    // icon's base64 inside the envelope is sealed and base64-encoded again in
    // the link frame, so a full-size icon would exceed the 64 KiB frame limit;
    // this budget leaves room for a bundle identifier of up to 255 bytes.
    static constexpr std::int64_t maxBluetoothBytes = 36'352;
    static constexpr std::int64_t maxBytesFor(TransportKind transport) {
        return transport == TransportKind::bluetooth ? maxBluetoothBytes : maxBytes;
    }

    std::string bundleID{};
    std::string iconID{};
    ByteVector png{};

    bool operator==(const AppIcon&) const = default;
};

struct ActionResult {
    enum class Kind { openApp, runShortcut, dimDisplay };
    enum class Refusal { locked, notListed, unsupported, failed };

    Kind kind = Kind::openApp;
    std::string subject{};
    bool succeeded = false;
    std::optional<Refusal> refusal{};
    std::optional<std::string> message{};

    bool operator==(const ActionResult&) const = default;
};

// Whether a launcher-style action may run. The lock test comes first; for
// shortcuts availability comes before the list. List membership is exact and
// case-sensitive, with canonically equivalent Unicode texts counted as equal.
struct RemoteControlGate {
    static std::optional<ActionResult::Refusal> refusal(const Action& action, bool macLocked,
                                                        const std::vector<std::string>& listedApps,
                                                        const std::vector<std::string>& listedShortcuts,
                                                        bool shortcutsAvailable);
};

inline constexpr cjson::RawTable<ActionResult::Kind> kActionResultKindTexts{{
    {ActionResult::Kind::openApp, "openApp"},
    {ActionResult::Kind::runShortcut, "runShortcut"},
    {ActionResult::Kind::dimDisplay, "dimDisplay"},
}};

inline constexpr cjson::RawTable<ActionResult::Refusal> kActionRefusalTexts{{
    {ActionResult::Refusal::locked, "locked"},
    {ActionResult::Refusal::notListed, "notListed"},
    {ActionResult::Refusal::unsupported, "unsupported"},
    {ActionResult::Refusal::failed, "failed"},
}};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::ActionResult::Kind>
    : tarnwick::RawTableCodec<tarnwick::ActionResult::Kind, tarnwick::kActionResultKindTexts> {};
template <>
struct tarnwick::cjson::Codec<tarnwick::ActionResult::Refusal>
    : tarnwick::RawTableCodec<tarnwick::ActionResult::Refusal, tarnwick::kActionRefusalTexts> {};

template <>
struct tarnwick::cjson::Codec<tarnwick::AudioStatus::Device> {
    static Json encode(const AudioStatus::Device& d) { return {{"id", d.id}, {"name", d.name}}; }
    static AudioStatus::Device decode(const Json& j) {
        return {field<std::string>(j, "id"), field<std::string>(j, "name")};
    }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::AudioStatus> {
    static Json encode(const AudioStatus& a) {
        Json j = Json::object();
        put(j, "volume", a.volume);
        put(j, "muted", a.muted);
        put(j, "currentDeviceID", a.currentDeviceID);
        put(j, "devices", a.devices);
        return j;
    }
    static AudioStatus decode(const Json& j) {
        return {optionalField<double>(j, "volume"), field<bool>(j, "muted"),
                optionalField<std::string>(j, "currentDeviceID"),
                field<std::vector<AudioStatus::Device>>(j, "devices")};
    }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::DisplayStatus> {
    static Json encode(const DisplayStatus& d) { return {{"dimmed", d.dimmed}}; }
    static DisplayStatus decode(const Json& j) { return {field<bool>(j, "dimmed")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::LauncherStatus::App> {
    static Json encode(const LauncherStatus::App& a) {
        Json j = Json::object();
        put(j, "bundleID", a.bundleID);
        put(j, "name", a.name);
        put(j, "iconID", a.iconID);
        return j;
    }
    static LauncherStatus::App decode(const Json& j) {
        return {field<std::string>(j, "bundleID"), field<std::string>(j, "name"),
                optionalField<std::string>(j, "iconID")};
    }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::LauncherStatus::Shortcut> {
    static Json encode(const LauncherStatus::Shortcut& s) {
        Json j = Json::object();
        put(j, "name", s.name);
        put(j, "folder", s.folder);
        return j;
    }
    static LauncherStatus::Shortcut decode(const Json& j) {
        return {field<std::string>(j, "name"), optionalField<std::string>(j, "folder")};
    }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::LauncherStatus> {
    static Json encode(const LauncherStatus& l) {
        Json j = Json::object();
        put(j, "apps", l.apps);
        put(j, "shortcuts", l.shortcuts);
        put(j, "shortcutsAvailable", l.shortcutsAvailable);
        return j;
    }
    static LauncherStatus decode(const Json& j) {
        return {field<std::vector<LauncherStatus::App>>(j, "apps"),
                field<std::vector<LauncherStatus::Shortcut>>(j, "shortcuts"), field<bool>(j, "shortcutsAvailable")};
    }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::AppIconRequest> {
    static Json encode(const AppIconRequest& r) {
        return {{"bundleIDs", Codec<std::vector<std::string>>::encode(r.bundleIDs)}};
    }
    static AppIconRequest decode(const Json& j) { return {field<std::vector<std::string>>(j, "bundleIDs")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::AppIcon> {
    static Json encode(const AppIcon& i) {
        Json j = Json::object();
        put(j, "bundleID", i.bundleID);
        put(j, "iconID", i.iconID);
        put(j, "png", i.png);
        return j;
    }
    static AppIcon decode(const Json& j) {
        return {field<std::string>(j, "bundleID"), field<std::string>(j, "iconID"), field<ByteVector>(j, "png")};
    }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::ActionResult> {
    static Json encode(const ActionResult& r) {
        Json j = Json::object();
        put(j, "kind", r.kind);
        put(j, "subject", r.subject);
        put(j, "succeeded", r.succeeded);
        put(j, "refusal", r.refusal);
        put(j, "message", r.message);
        return j;
    }
    static ActionResult decode(const Json& j) {
        return {field<ActionResult::Kind>(j, "kind"), field<std::string>(j, "subject"), field<bool>(j, "succeeded"),
                optionalField<ActionResult::Refusal>(j, "refusal"), optionalField<std::string>(j, "message")};
    }
};
