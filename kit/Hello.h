#pragma once
// The phone's hello, its lock request, and the unpair notice either end
// sends. Plain values.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PayloadCoding.h"
#include "Uuid.h"

namespace tarnwick {

enum class DeviceRole { mac, phone };

inline constexpr cjson::RawTable<DeviceRole> kDeviceRoleTexts{{{DeviceRole::mac, "mac"}, {DeviceRole::phone, "phone"}}};

struct Hello {
    // Feature names a peer lists; compared exactly, unknown ones ignored.
    struct Feature {
        static constexpr const char* proximity = "proximity";
        static constexpr const char* controls = "controls.v1";
        static constexpr const char* remoteInput = "input.v1";
    };

    DeviceRole role = DeviceRole::phone;
    Uuid deviceID{};
    std::string deviceName{};
    std::string appVersion{};
    std::optional<std::vector<std::string>> features{};

    bool supports(std::string_view feature) const {
        return features && std::find(features->begin(), features->end(), feature) != features->end();
    }

    bool operator==(const Hello&) const = default;
};

struct Lock {
    std::optional<std::string> reason{};  // free text; the desktop does not read it
    bool operator==(const Lock&) const = default;
};

struct Unpair {
    bool operator==(const Unpair&) const = default;
};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::DeviceRole>
    : tarnwick::RawTableCodec<tarnwick::DeviceRole, tarnwick::kDeviceRoleTexts> {};

template <>
struct tarnwick::cjson::Codec<tarnwick::Hello> {
    static Json encode(const Hello& h) {
        Json j = Json::object();
        put(j, "role", h.role);
        put(j, "deviceID", h.deviceID);
        put(j, "deviceName", h.deviceName);
        put(j, "appVersion", h.appVersion);
        put(j, "features", h.features);
        return j;
    }
    static Hello decode(const Json& j) {
        return {field<DeviceRole>(j, "role"), field<Uuid>(j, "deviceID"), field<std::string>(j, "deviceName"),
                field<std::string>(j, "appVersion"), optionalField<std::vector<std::string>>(j, "features")};
    }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::Lock> {
    static Json encode(const Lock& l) {
        Json j = Json::object();
        put(j, "reason", l.reason);
        return j;
    }
    static Lock decode(const Json& j) { return {optionalField<std::string>(j, "reason")}; }
};

// Written as {}; any value at all reads as an unpair.
template <>
struct tarnwick::cjson::Codec<tarnwick::Unpair> {
    static Json encode(const Unpair&) { return Json::object(); }
    static Unpair decode(const Json&) { return {}; }
};
