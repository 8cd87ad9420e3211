#pragma once
// The one set of JSON rules every companion record is written and read by.
//
// Writing: members in ascending byte order of their keys (nlohmann's std::map),
// no whitespace, "/" not escaped, UUIDs upper case, dates as 20-character UTC
// ISO 8601 with "Z", binary data as padded standard base64, whole floating-point
// values without a fraction. A non-finite number cannot be written: write()
// throws EncodingError and nothing is produced.
//
// Reading: unknown members are ignored; a missing optional member and null
// both mean absent. Failures are DecodingError with one of four kinds and no
// partial value is ever returned. Text from the peer is bounded: nesting deeper
// than kMaxDepth is refused before anything that deep is built.
//
// Records plug in by specialising Codec<T> with static encode/decode.
// Everything here is stateless and thread-safe.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../Base64.h"
#include "../Iso8601.h"
#include "../Uuid.h"

namespace tarnwick::cjson {

using Json = nlohmann::json;

inline constexpr int kMaxDepth = 64;
inline constexpr const char* kInvalidCaseCount = "Invalid number of keys found, expected one.";

class DecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
    DecodingError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The writer's invalid-value error (a NaN or infinity somewhere in the value).
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Compact, sorted, with the checks above. Throws EncodingError.
std::string write(const Json& value);
// The same text as bytes, for what is sealed or framed next.
ByteVector writeBytes(const Json& value);
// Parses text from outside. Throws DecodingError (dataCorrupted) for text that
// is not JSON or nests too deeply.
Json read(std::string_view text, int maxDepth = kMaxDepth);
// The same, through nlohmann's strict parser alone: what read() falls back on.
// read() has two definitions with the same results: simdjson in front of this
// one (CompanionJsonRead.cpp, in TarnwickKit), or this one alone
// (CompanionJsonPlainRead.cpp, in TarnwickKitPlainJsonRead), which a program
// links to start without loading simdjson.
Json readStrict(std::string_view text, int maxDepth = kMaxDepth);

// ---- value coding ---------------------------------------------------------

template <class T, class Enable = void>
struct Codec;  // specialise: static Json encode(const T&); static T decode(const Json&);

[[noreturn]] void typeMismatch(const std::string& expected, const Json& found);
[[noreturn]] void dataCorrupted(const std::string& message);

template <>
struct Codec<std::string> {
    static Json encode(const std::string& v) { return v; }
    static std::string decode(const Json& j) {
        if (!j.is_string()) typeMismatch("String", j);
        return j.get<std::string>();
    }
};

template <>
struct Codec<bool> {
    static Json encode(bool v) { return v; }
    static bool decode(const Json& j) {
        if (!j.is_boolean()) typeMismatch("Bool", j);
        return j.get<bool>();
    }
};

template <>
struct Codec<double> {
    static Json encode(double v);  // throws EncodingError for non-finite values
    static double decode(const Json& j);
};

template <>
struct Codec<std::int64_t> {
    static Json encode(std::int64_t v) { return v; }
    static std::int64_t decode(const Json& j);
};

template <>
struct Codec<std::uint64_t> {
    static Json encode(std::uint64_t v) { return v; }
    static std::uint64_t decode(const Json& j);
};

template <>
struct Codec<int> {
    static Json encode(int v) { return v; }
    static int decode(const Json& j);
};

template <>
struct Codec<Uuid> {
    static Json encode(const Uuid& v) { return v.string(); }
    static Uuid decode(const Json& j);
};

template <>
struct Codec<Date> {
    static Json encode(const Date& v) { return iso8601::format(v); }
    static Date decode(const Json& j);
};

template <>
struct Codec<ByteVector> {
    static Json encode(const ByteVector& v) { return base64Encode(v); }
    static ByteVector decode(const Json& j);
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
    static Json encode(const std::vector<T>& v) {
        Json a = Json::array();
        for (const auto& e : v) a.push_back(Codec<T>::encode(e));
        return a;
    }
    static std::vector<T> decode(const Json& j) {
        if (!j.is_array()) typeMismatch("Array", j);
        std::vector<T> out;
        out.reserve(j.size());
        for (const auto& e : j) {
            if (e.is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, "Unexpected null in array");
            out.push_back(Codec<T>::decode(e));
        }
        return out;
    }
};

// ---- records ----------------------------------------------------------------

// The object itself, or typeMismatch.
const Json& object(const Json& j);

// A required member: keyNotFound when missing, valueNotFound when null.
const Json& required(const Json& obj, std::string_view key);
// An optional member: nullptr when missing or null.
const Json* optional(const Json& obj, std::string_view key);

template <class T>
T field(const Json& obj, std::string_view key) {
    return Codec<T>::decode(required(obj, key));
}

template <class T>
std::optional<T> optionalField(const Json& obj, std::string_view key) {
    const Json* j = optional(obj, key);
    if (!j) return std::nullopt;
    return Codec<T>::decode(*j);
}

template <class T>
void put(Json& obj, std::string_view key, const T& value) {
    obj[std::string(key)] = Codec<T>::encode(value);
}

// Absent values leave the key out; null is never written.
template <class T>
void put(Json& obj, std::string_view key, const std::optional<T>& value) {
    if (value) obj[std::string(key)] = Codec<T>::encode(*value);
}

// ---- plain enumerations with raw texts ---------------------------------------

// A table of (case, raw text) pairs. decode fails with dataCorrupted for a
// text that names no case.
template <class E>
struct RawTable {
    std::initializer_list<std::pair<E, const char*>> rows;

    const char* text(E e) const {
        for (const auto& [c, t] : rows)
            if (c == e) return t;
        return "";
    }
    std::optional<E> fromText(std::string_view s) const {
        for (const auto& [c, t] : rows)
            if (s == t) return c;
        return std::nullopt;
    }
    Json encode(E e) const { return text(e); }
    E decode(const Json& j) const {
        if (!j.is_string()) typeMismatch("String", j);
        const auto& s = j.get_ref<const std::string&>();
        if (auto e = fromText(s)) return *e;
        dataCorrupted("Cannot initialize from invalid String value " + s);
    }
};

// ---- enumerations whose cases carry values ------------------------------------

// {"<case>": {...}}. A case without values holds an empty object.
Json makeCase(std::string_view caseName, Json values = Json::object());

struct CaseValue {
    std::string name;
    const Json* values;  // the case's object of labelled values
};

// Exactly one member whose key is one of caseNames (others are ignored);
// zero or several give typeMismatch with kInvalidCaseCount. The case's value
// must be an object.
CaseValue readCase(const Json& j, std::initializer_list<std::string_view> caseNames);

// ---- whole texts ---------------------------------------------------------------

template <class T>
std::string encode(const T& value) {
    return write(Codec<T>::encode(value));
}

template <class T>
T decode(std::string_view text) {
    return Codec<T>::decode(read(text));
}

}  // namespace tarnwick::cjson
