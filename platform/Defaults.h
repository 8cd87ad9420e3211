#pragma once
// The user defaults: one store of typed values under text keys.
//
// Values are JSON values; bytes ("data") are kept as an object {"$data": base64}
// so that they stay distinct from text. The typed readers answer nullopt when the
// key is missing or holds a value of another kind, so every caller decides its
// own fallback. A store on disk may hold its writes back for a moment to
// gather them into one: flush() is what makes them durable.
//
// Thread safety: implementations serialise their own reads and writes.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "Base64.h"

namespace tarnwick {

class Defaults {
public:
    virtual ~Defaults() = default;

    // Raw access; the typed helpers below are built on these.
    virtual std::optional<nlohmann::json> value(std::string_view key) const = 0;
    virtual void setValue(std::string_view key, nlohmann::json value) = 0;
    virtual void remove(std::string_view key) = 0;
    // Forgets every key (the persistent domain is removed).
    virtual void removeAll() = 0;
    // Returns once every change made so far is on disk (or failed to get there).
    virtual void flush() {}
    // Starts writing the changes made so far now, without waiting for them.
    virtual void writeSoon() {}
    // Starts writing the changes made so far now and calls `done` once they
    // are on disk (true) or the write failed (false): for a decision the
    // user must not lose to a kill, confirmed only once it is durable.
    // `done` runs on a thread of the store's, or at once on the caller's
    // when there is nothing to write (as for a store kept in memory); it
    // must not block.
    virtual void writeNow(std::function<void(bool written)> done) {
        const auto call = std::move(done);
        if (call) call(true);
    }

    bool contains(std::string_view key) const { return value(key).has_value(); }

    std::optional<bool> boolValue(std::string_view key) const;
    // An integer; a stored floating-point number is truncated towards zero.
    std::optional<std::int64_t> integer(std::string_view key) const;
    // Any number (integer or floating point).
    std::optional<double> number(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<ByteVector> data(std::string_view key) const;
    // A JSON object that is not a data value.
    std::optional<nlohmann::json> dictionary(std::string_view key) const;

    void setBool(std::string_view key, bool v) { setValue(key, v); }
    void setInteger(std::string_view key, std::int64_t v) { setValue(key, v); }
    void setNumber(std::string_view key, double v) { setValue(key, v); }
    void setString(std::string_view key, std::string_view v) { setValue(key, std::string(v)); }
    void setData(std::string_view key, const ByteVector& v);
    void setDictionary(std::string_view key, nlohmann::json object) { setValue(key, std::move(object)); }
};

}  // namespace tarnwick
