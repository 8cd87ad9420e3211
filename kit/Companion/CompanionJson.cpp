#include "CompanionJson.h"

#include <cmath>
#include <limits>

namespace tarnwick::cjson {

namespace {

using Kind = DecodingError::Kind;

const char* typeName(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::object: return "a dictionary";
        case Json::value_t::array: return "an array";
        case Json::value_t::string: return "a string";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        default: return "an unknown value";
    }
}

}  // namespace

void typeMismatch(const std::string& expected, const Json& found) {
    if (found.is_null()) throw DecodingError(Kind::valueNotFound, "Expected " + expected + " value but found null instead.");
    throw DecodingError(Kind::typeMismatch,
                        "Expected to decode " + expected + " but found " + typeName(found) + " instead.");
}

void dataCorrupted(const std::string& message) { throw DecodingError(Kind::dataCorrupted, message); }

Json Codec<double>::encode(double v) {
    if (!std::isfinite(v)) throw EncodingError("Unable to encode a non-finite floating-point value");
    // Whole values are written without a fraction, as our peers do.
    if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0 && std::signbit(v)))
        return static_cast<std::int64_t>(v);
    return v;
}

double Codec<double>::decode(const Json& j) {
    if (!j.is_number()) typeMismatch("Double", j);
    return j.get<double>();
}

namespace {

template <class T>
T integerFrom(const Json& j, const char* name) {
    if (!j.is_number()) typeMismatch(name, j);
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            dataCorrupted(std::string("Parsed JSON number does not fit in ") + name + ".");
        return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (v < 0) dataCorrupted(std::string("Parsed JSON number does not fit in ") + name + ".");
            return static_cast<T>(v);
        } else {
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                dataCorrupted(std::string("Parsed JSON number does not fit in ") + name + ".");
            return static_cast<T>(v);
        }
    }
    // A float is accepted only when it is a whole number inside the type's range;
    // the range check happens in double before any conversion. A maximum of
    // more than 53 bits rounds up to a power of two in double and is itself
    // out of range; a smaller one is exact and still fits.
    const double d = j.get<double>();
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    const bool aboveRange = std::numeric_limits<T>::digits > 53 ? d >= hi : d > hi;
    if (!std::isfinite(d) || d != std::trunc(d) || d < lo || aboveRange)
        dataCorrupted(std::string("Parsed JSON number does not fit in ") + name + ".");
    return static_cast<T>(d);
}

}  // namespace

std::int64_t Codec<std::int64_t>::decode(const Json& j) { return integerFrom<std::int64_t>(j, "Int"); }
std::uint64_t Codec<std::uint64_t>::decode(const Json& j) { return integerFrom<std::uint64_t>(j, "UInt64"); }
int Codec<int>::decode(const Json& j) { return integerFrom<int>(j, "Int32"); }

Uuid Codec<Uuid>::decode(const Json& j) {
    if (!j.is_string()) typeMismatch("String", j);
    const auto& s = j.get_ref<const std::string&>();
    if (auto u = Uuid::parse(s)) return *u;
    dataCorrupted("Attempted to decode UUID from invalid UUID string.");
}

Date Codec<Date>::decode(const Json& j) {
    if (!j.is_string()) typeMismatch("String", j);
    if (auto d = iso8601::parse(j.get_ref<const std::string&>())) return *d;
    dataCorrupted("Expected date string to be ISO8601-formatted.");
}

ByteVector Codec<ByteVector>::decode(const Json& j) {
    if (!j.is_string()) typeMismatch("String", j);
    if (auto b = base64Decode(j.get_ref<const std::string&>())) return std::move(*b);
    dataCorrupted("Encountered Data is not valid Base64.");
}

const Json& object(const Json& j) {
    if (!j.is_object()) typeMismatch("Dictionary", j);
    return j;
}

const Json& required(const Json& obj, std::string_view key) {
    object(obj);
    const auto it = obj.find(key);
    if (it == obj.end())
        throw DecodingError(Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\".");
    if (it->is_null())
        throw DecodingError(Kind::valueNotFound, "Expected a value for key \"" + std::string(key) + "\" but found null.");
    return *it;
}

const Json* optional(const Json& obj, std::string_view key) {
    object(obj);
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

Json makeCase(std::string_view caseName, Json values) {
    Json j = Json::object();
    j[std::string(caseName)] = std::move(values);
    return j;
}

CaseValue readCase(const Json& j, std::initializer_list<std::string_view> caseNames) {
    object(j);
    CaseValue found{{}, nullptr};
    int count = 0;
    for (auto it = j.begin(); it != j.end(); ++it) {
        for (auto name : caseNames) {
            if (it.key() == name) {
                ++count;
                found = {it.key(), &it.value()};
            }
        }
    }
    if (count != 1) throw DecodingError(Kind::typeMismatch, kInvalidCaseCount);
    object(*found.values);
    return found;
}

}  // namespace tarnwick::cjson
