#pragma once
// What each side keeps of the other after pairing. Plain values, compared
// field by field and coded as JSON objects keyed by the field names. Key
// lengths are not checked here: the handshake refuses a bad stored key.

#include <string>

#include "../Base64.h"
#include "../Iso8601.h"
#include "../Uuid.h"
#include "CompanionJson.h"

namespace tarnwick {

// The Mac's record of its paired phone.
struct PairedPhone {
    Uuid deviceID;
    std::string name;               // at most 64 characters, from the pairing request
    ByteVector transportPublicKey;  // X25519, raw 32 bytes
    ByteVector signingPublicKey;    // P-256, X9.63, 65 bytes
    Date pairedAt;

    bool operator==(const PairedPhone&) const = default;
};

// The phone's record of a paired Mac.
struct PairedMac {
    Uuid deviceID;
    std::string name;
    ByteVector publicKey;     // X25519, raw 32 bytes
    std::string serviceName;  // the name the Mac's listener is advertised under
    Date pairedAt;

    bool operator==(const PairedMac&) const = default;
};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::PairedPhone> {
    static Json encode(const PairedPhone& v);
    static PairedPhone decode(const Json& j);
};

template <>
struct tarnwick::cjson::Codec<tarnwick::PairedMac> {
    static Json encode(const PairedMac& v);
    static PairedMac decode(const Json& j);
};
