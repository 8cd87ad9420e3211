#pragma once
// The long-term identities of the two ends of the companion link. Values
// without input or output: the companion service loads and stores the Mac's
// identity; the phone's side is used by the phone app and by our tests.
// Copies share their immutable keys and may move between threads.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "../Base64.h"
#include "../Crypto/P256.h"
#include "../Crypto/X25519.h"
#include "../Uuid.h"

namespace tarnwick {

struct MacIdentity {
    Uuid deviceID;
    std::string name;
    crypto::X25519PrivateKey privateKey;  // static key for pairing and every handshake

    // The raw 32-byte public key of privateKey.
    ByteVector publicKeyData() const { return privateKey.publicKeyRaw(); }
};

// How the phone signs pairing proofs and unlock responses with its P-256 key.
class UnlockSigningKey {
public:
    virtual ~UnlockSigningKey() = default;
    // The public key, uncompressed X9.63 (65 bytes, 04 first).
    virtual ByteVector publicKeyData() const = 0;
    // The raw 64-byte ECDSA signature of SHA-256(data). `reason` names the
    // purpose for a key that asks its user before signing (e.g. "Pair with
    // <Mac>"). Blocks until signed; throws when the key cannot sign.
    virtual ByteVector sign(std::span<const std::uint8_t> data, std::string_view reason) const = 0;
};

// An in-memory P-256 key: signs at once and ignores the reason.
class SoftwareSigningKey final : public UnlockSigningKey {
public:
    explicit SoftwareSigningKey(crypto::p256::SigningKey privateKey) : privateKey_(std::move(privateKey)) {}
    ByteVector publicKeyData() const override { return privateKey_.publicKeyX963(); }
    ByteVector sign(std::span<const std::uint8_t> data, std::string_view) const override {
        return privateKey_.sign(data);
    }

private:
    crypto::p256::SigningKey privateKey_;
};

struct PhoneIdentity {
    Uuid deviceID;
    std::string name;
    crypto::X25519PrivateKey transportKey;               // static key for the handshake
    std::shared_ptr<const UnlockSigningKey> signingKey;  // never null

    ByteVector transportPublicKeyData() const { return transportKey.publicKeyRaw(); }
};

}  // namespace tarnwick
