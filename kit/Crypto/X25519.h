#pragma once
// X25519 key agreement (RFC 7748) with raw 32-byte keys.
//
// Keys are immutable values; copies share the underlying OpenSSL key, so they
// are cheap and safe to use from several threads. Functions throw CryptoError
// only when OpenSSL fails for reasons of its own (allocation); a key that does
// not parse gives nullopt.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "../Base64.h"
#include "OpenSsl.h"
#include "SecretBytes.h"

namespace tarnwick::crypto {

class X25519PublicKey {
public:
    // nullopt unless `raw` is exactly 32 bytes that OpenSSL takes as a key.
    static std::optional<X25519PublicKey> fromRaw(std::span<const std::uint8_t> raw);

    ByteVector raw() const;
    EVP_PKEY* pkey() const { return key_.get(); }

    X25519PublicKey(const X25519PublicKey& other) : key_(sharePkey(other.key_.get())) {}
    X25519PublicKey& operator=(const X25519PublicKey& other);
    X25519PublicKey(X25519PublicKey&&) noexcept = default;
    X25519PublicKey& operator=(X25519PublicKey&&) noexcept = default;
    ~X25519PublicKey() = default;

private:
    explicit X25519PublicKey(PkeyPtr key) : key_(std::move(key)) {}
    PkeyPtr key_;
};

class X25519PrivateKey {
public:
    // A new key from OpenSSL's random generator.
    static X25519PrivateKey generate();
    // nullopt unless `raw` is exactly 32 bytes.
    static std::optional<X25519PrivateKey> fromRaw(std::span<const std::uint8_t> raw);

    // The raw 32-byte public key.
    ByteVector publicKeyRaw() const;
    // The raw 32-byte private key, for storage in a secret store.
    SecretBytes rawRepresentation() const;

    // The 32-byte shared secret with `peer`, or nullopt when OpenSSL refuses
    // the agreement, which for two parsed keys means the result was all zero
    // (a low-order peer key).
    std::optional<SecretBytes> agree(const X25519PublicKey& peer) const;
    // agree() with two peers, through one derivation context: a handshake
    // pairs each of its keys with two others.
    std::pair<std::optional<SecretBytes>, std::optional<SecretBytes>> agree(const X25519PublicKey& first,
                                                                            const X25519PublicKey& second) const;

    X25519PrivateKey(const X25519PrivateKey& other) : key_(sharePkey(other.key_.get())) {}
    X25519PrivateKey& operator=(const X25519PrivateKey& other);
    X25519PrivateKey(X25519PrivateKey&&) noexcept = default;
    X25519PrivateKey& operator=(X25519PrivateKey&&) noexcept = default;
    ~X25519PrivateKey() = default;

private:
    explicit X25519PrivateKey(PkeyPtr key) : key_(std::move(key)) {}
    PkeyPtr key_;
};

}  // namespace tarnwick::crypto
