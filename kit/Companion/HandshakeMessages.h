#pragma once
// The three handshake messages and the keys a completed handshake yields.
// Messages are coded as companion JSON objects keyed by their field names
// (every key required, unknown keys ignored) and compared field by field.

#include <cstdint>

#include "../Base64.h"
#include "../Crypto/SecretBytes.h"
#include "../Uuid.h"
#include "CompanionJson.h"

namespace tarnwick {

// Phone to Mac.
struct ClientHello {
    std::int64_t version = 1;
    Uuid phoneID;
    Uuid macID;
    ByteVector ephemeralKey;  // the phone's ephemeral X25519 public key, 32 bytes

    bool operator==(const ClientHello&) const = default;
};

// Mac to phone.
struct ServerHello {
    ByteVector ephemeralKey;  // the Mac's ephemeral X25519 public key, 32 bytes
    ByteVector confirmation;  // 32 bytes

    bool operator==(const ServerHello&) const = default;
};

// Phone to Mac, last.
struct ClientFinished {
    ByteVector confirmation;  // 32 bytes

    bool operator==(const ClientFinished&) const = default;
};

// The result of a completed handshake on either side. On the Mac sendKey is
// the Mac-to-phone key; on the phone the reverse. `binding` is the 32-byte
// transcript hash that ties unlock signatures to this session.
struct SessionKeys {
    crypto::SecretBytes sendKey;
    crypto::SecretBytes receiveKey;
    ByteVector binding;

    bool operator==(const SessionKeys&) const = default;
};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::ClientHello> {
    static Json encode(const ClientHello& v);
    static ClientHello decode(const Json& j);
};

template <>
struct tarnwick::cjson::Codec<tarnwick::ServerHello> {
    static Json encode(const ServerHello& v);
    static ServerHello decode(const Json& j);
};

template <>
struct tarnwick::cjson::Codec<tarnwick::ClientFinished> {
    static Json encode(const ClientFinished& v);
    static ClientFinished decode(const Json& j);
};
