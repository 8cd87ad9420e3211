#pragma once
// The stored credential record, "password.json": one compact JSON object with
// exactly the keys "iterations", "passwordHash", "passwordSalt",
// "recoveryHash" and "recoverySalt" (byte values in standard padded base64).
// Readers require all five and accept them in any order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Base64.h"

namespace tarnwick {

struct PasswordRecord {
    ByteVector passwordSalt;
    ByteVector passwordHash;
    ByteVector recoverySalt;
    ByteVector recoveryHash;
    std::int64_t iterations = 0;

    // The usable range of the round count, both ends included.
    static constexpr std::int64_t kMinIterations = 1;
    static constexpr std::int64_t kMaxIterations = 1'000'000;
    bool hasUsableIterations() const { return iterations >= kMinIterations && iterations <= kMaxIterations; }

    // Compact JSON, keys sorted.
    std::string encoded() const;
    // nullopt for malformed JSON, anything but an object, a missing key, a
    // value of the wrong type (iterations must be an integer that fits 64
    // bits) or invalid base64. The iteration range is not checked here.
    static std::optional<PasswordRecord> decode(std::string_view json);

    bool operator==(const PasswordRecord&) const = default;
};

}  // namespace tarnwick
