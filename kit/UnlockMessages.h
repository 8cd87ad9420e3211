#pragma once
// The four payloads of the phone-unlock exchange: the phone's request, the
// desktop's one-time challenge, the phone's signed response and the verdict.
// The challenge book and its verification live with the link code.

#include <cstdint>
#include <optional>

#include "Base64.h"
#include "Companion/UnlockRefusal.h"
#include "Iso8601.h"
#include "PayloadCoding.h"
#include "Uuid.h"

namespace tarnwick {

struct UnlockRequest {
    Uuid requestID{};
    bool operator==(const UnlockRequest&) const = default;
};

struct UnlockChallenge {
    Uuid challengeID{};
    ByteVector nonce{};  // 32 random bytes
    Date issuedAt{};     // whole seconds
    Date expiresAt{};
    Uuid macID{};
    bool operator==(const UnlockChallenge&) const = default;
};

struct UnlockResponse {
    Uuid challengeID{};
    ByteVector signature{};  // raw P-256 ECDSA, r then s
    std::int64_t rssi = 0;   // dBm as the phone measures the desktop
    bool operator==(const UnlockResponse&) const = default;
};

struct UnlockResult {
    using Refusal = UnlockRefusal;

    std::optional<Uuid> challengeID{};  // absent when refused before any challenge
    bool accepted = false;
    std::optional<Refusal> refusal{};
    bool operator==(const UnlockResult&) const = default;
};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::UnlockRequest> {
    static Json encode(const UnlockRequest& r) { return {{"requestID", Codec<Uuid>::encode(r.requestID)}}; }
    static UnlockRequest decode(const Json& j) { return {field<Uuid>(j, "requestID")}; }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::UnlockChallenge> {
    static Json encode(const UnlockChallenge& c) {
        Json j = Json::object();
        put(j, "challengeID", c.challengeID);
        put(j, "nonce", c.nonce);
        put(j, "issuedAt", c.issuedAt);
        put(j, "expiresAt", c.expiresAt);
        put(j, "macID", c.macID);
        return j;
    }
    static UnlockChallenge decode(const Json& j) {
        return {field<Uuid>(j, "challengeID"), field<ByteVector>(j, "nonce"), field<Date>(j, "issuedAt"),
                field<Date>(j, "expiresAt"), field<Uuid>(j, "macID")};
    }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::UnlockResponse> {
    static Json encode(const UnlockResponse& r) {
        Json j = Json::object();
        put(j, "challengeID", r.challengeID);
        put(j, "signature", r.signature);
        put(j, "rssi", r.rssi);
        return j;
    }
    static UnlockResponse decode(const Json& j) {
        return {field<Uuid>(j, "challengeID"), field<ByteVector>(j, "signature"), field<std::int64_t>(j, "rssi")};
    }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::UnlockResult> {
    static Json encode(const UnlockResult& r) {
        Json j = Json::object();
        put(j, "challengeID", r.challengeID);
        put(j, "accepted", r.accepted);
        put(j, "refusal", r.refusal);
        return j;
    }
    static UnlockResult decode(const Json& j) {
        return {optionalField<Uuid>(j, "challengeID"), field<bool>(j, "accepted"),
                optionalField<UnlockRefusal>(j, "refusal")};
    }
};
