#pragma once
// What the Mac shows as a QR code so that a phone can pair: which Mac, its
// static X25519 public key, a fresh 32-byte secret, the name its listener is
// advertised under, and an expiry in whole seconds since 1970.
//
// A plain value; nothing changes it after it is made. Safe to copy between
// threads. Errors are CompanionError cases (see each function).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "../Base64.h"
#include "../Iso8601.h"
#include "../Uuid.h"
#include "CompanionJson.h"

namespace tarnwick {

struct PairingInvitation {
    static constexpr std::int64_t currentVersion = 1;
    static constexpr double lifetime = 300;  // seconds
    static constexpr std::string_view urlScheme = "tarnwick";
    static constexpr std::string_view urlHost = "pair";

    // Limits a parsed invitation must meet, in user-perceived characters.
    static constexpr std::size_t maxMacNameCharacters = 64;
    static constexpr std::size_t maxServiceNameCharacters = 63;
    // The "d" value must be shorter than this many characters.
    static constexpr std::size_t maxEncodedLength = 2048;

    std::int64_t version = currentVersion;
    Uuid macID;
    std::string macName;
    ByteVector macKey;  // X25519, raw 32 bytes
    ByteVector secret;  // 32 random bytes
    std::string serviceName;
    std::int64_t expiresAt = 0;  // whole seconds since 1970

    // "tarnwick://pair?d=" and the JSON form in unpadded base64url. Throws
    // only cjson::EncodingError, which these fields never cause.
    std::string urlString() const;

    // Reads a scanned URL back. Throws invitationUnsupportedVersion(v) for a
    // version other than 1 and invitationMalformed for everything else that
    // is wrong; never returns a partly read invitation. Expiry is not checked.
    static PairingInvitation fromUrlString(std::string_view url);

    // Throws invitationExpired when expiresAt is at or before the whole
    // seconds of `now`.
    void validate(Date now) const;

    // The six digits both screens show, as "123 456".
    std::string verificationCode() const { return verificationCode(secret, macKey); }
    static std::string verificationCode(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> macKey);

    bool operator==(const PairingInvitation&) const = default;
};

// Seconds since 1970 with the fraction cut toward zero.
std::int64_t wholeUnixSeconds(Date date);

}  // namespace tarnwick

// The JSON form with the one-letter keys b, e, i, k, n, s, v.
template <>
struct tarnwick::cjson::Codec<tarnwick::PairingInvitation> {
    static Json encode(const PairingInvitation& v);
    static PairingInvitation decode(const Json& j);
};
