#include "PairingInvitation.h"

#include <chrono>
#include <optional>

#include "../Crypto/Mac.h"
#include "CompanionError.h"
#include "Graphemes.h"
#include "ProtocolLabels.h"
#include "UrlComponents.h"

namespace tarnwick {

namespace {

constexpr std::string_view kUrlPrefix = "tarnwick://pair?d=";

}  // namespace

std::int64_t wholeUnixSeconds(Date date) {
    // duration_cast truncates toward zero, as the expiry rules ask.
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

std::string PairingInvitation::urlString() const {
    const std::string json = cjson::encode(*this);
    return std::string(kUrlPrefix) + base64UrlEncode(asBytes(json));
}

PairingInvitation PairingInvitation::fromUrlString(std::string_view url) {
    const auto components = UrlComponents::parse(url);
    if (!components) throw CompanionError::invitationMalformed();
    if (components->scheme != urlScheme) throw CompanionError::invitationMalformed();
    if (components->host != urlHost) throw CompanionError::invitationMalformed();

    const auto items = components->queryItems();
    const std::optional<std::string>* value = nullptr;
    for (const auto& item : items) {
        if (item.name == "d") {
            value = &item.value;
            break;
        }
    }
    if (!value || !value->has_value()) throw CompanionError::invitationMalformed();
    const std::string& encoded = **value;
    // Anything outside base64url fails below anyway, so bytes and characters
    // give the same verdict here.
    if (encoded.size() >= maxEncodedLength) throw CompanionError::invitationMalformed();

    const auto json = base64UrlDecode(encoded);
    if (!json) throw CompanionError::invitationMalformed();

    PairingInvitation invitation;
    try {
        const std::string_view text(reinterpret_cast<const char*>(json->data()), json->size());
        invitation = cjson::decode<PairingInvitation>(text);
    } catch (const cjson::DecodingError&) {
        throw CompanionError::invitationMalformed();
    }
    if (invitation.version != currentVersion) throw CompanionError::invitationUnsupportedVersion(invitation.version);
    if (invitation.macKey.size() != 32 || invitation.secret.size() != 32) throw CompanionError::invitationMalformed();
    const auto nameLength = graphemes::count(invitation.macName, maxMacNameCharacters);
    if (nameLength == 0 || nameLength > maxMacNameCharacters) throw CompanionError::invitationMalformed();
    const auto serviceLength = graphemes::count(invitation.serviceName, maxServiceNameCharacters);
    if (serviceLength == 0 || serviceLength > maxServiceNameCharacters) throw CompanionError::invitationMalformed();
    return invitation;
}

void PairingInvitation::validate(Date now) const {
    if (expiresAt <= wholeUnixSeconds(now)) throw CompanionError::invitationExpired();
}

std::string PairingInvitation::verificationCode(std::span<const std::uint8_t> secret,
                                                std::span<const std::uint8_t> macKey) {
    const crypto::SecretBytes okm = crypto::hkdfSha256(secret, asBytes(labels::pairCode), macKey, 8);
    std::uint64_t n = 0;
    for (const auto b : okm.span()) n = (n << 8) | b;
    std::uint64_t c = n % 1'000'000;
    std::string digits(6, '0');
    for (std::size_t i = digits.size(); i-- > 0; c /= 10) digits[i] = static_cast<char>('0' + c % 10);
    return digits.substr(0, 3) + " " + digits.substr(3);
}

}  // namespace tarnwick

namespace tarnwick::cjson {

Json Codec<PairingInvitation>::encode(const PairingInvitation& v) {
    Json j = Json::object();
    put(j, "v", v.version);
    put(j, "i", v.macID);
    put(j, "n", v.macName);
    put(j, "k", v.macKey);
    put(j, "s", v.secret);
    put(j, "b", v.serviceName);
    put(j, "e", v.expiresAt);
    return j;
}

PairingInvitation Codec<PairingInvitation>::decode(const Json& j) {
    object(j);
    PairingInvitation v;
    v.version = field<std::int64_t>(j, "v");
    v.macID = field<Uuid>(j, "i");
    v.macName = field<std::string>(j, "n");
    v.macKey = field<ByteVector>(j, "k");
    v.secret = field<ByteVector>(j, "s");
    v.serviceName = field<std::string>(j, "b");
    v.expiresAt = field<std::int64_t>(j, "e");
    return v;
}

}  // namespace tarnwick::cjson
