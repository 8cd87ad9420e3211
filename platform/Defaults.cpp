#include "Defaults.h"

#include <cmath>
#include <limits>

namespace tarnwick {
namespace {

constexpr const char* kDataTag = "$data";

bool isDataValue(const nlohmann::json& v) {
    return v.is_object() && v.size() == 1 && v.contains(kDataTag) && v[kDataTag].is_string();
}

}  // namespace

std::optional<bool> Defaults::boolValue(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> Defaults::integer(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_float()) {
        double d = v->get<double>();
        // Out-of-range doubles would make the cast undefined.
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> Defaults::number(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<std::string> Defaults::string(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<ByteVector> Defaults::data(std::string_view key) const {
    auto v = value(key);
    if (!v || !isDataValue(*v)) return std::nullopt;
    return base64Decode((*v)[kDataTag].get<std::string>());
}

std::optional<nlohmann::json> Defaults::dictionary(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_object() || isDataValue(*v)) return std::nullopt;
    return v;
}

void Defaults::setData(std::string_view key, const ByteVector& v) {
    setValue(key, nlohmann::json{{kDataTag, base64Encode(v)}});
}

}  // namespace tarnwick
