#pragma once
// ECDSA over P-256 with SHA-256 (FIPS 186-4). Public keys travel only in the
// uncompressed X9.63 form (65 bytes, 04 || X || Y) and signatures only in the
// raw form (64 bytes, r || s, each big-endian); DER exists only inside these
// functions, at the OpenSSL boundary.
//
// Keys are immutable values; copies share the OpenSSL key and may be used
// from several threads. Throw CryptoError only when OpenSSL fails for reasons
// of its own.

#include <cstdint>
#include <optional>
#include <span>

#include "../Base64.h"
#include "OpenSsl.h"

namespace tarnwick::crypto::p256 {

inline constexpr std::size_t kPublicKeySize = 65;
inline constexpr std::size_t kSignatureSize = 64;

class SigningKey {
public:
    static SigningKey generate();

    // 65 bytes starting with 04.
    ByteVector publicKeyX963() const;
    // The raw 64-byte signature of SHA-256(data).
    ByteVector sign(std::span<const std::uint8_t> data) const;

    SigningKey(const SigningKey& other) : key_(sharePkey(other.key_.get())) {}
    SigningKey& operator=(const SigningKey& other);
    SigningKey(SigningKey&&) noexcept = default;
    SigningKey& operator=(SigningKey&&) noexcept = default;
    ~SigningKey() = default;

private:
    explicit SigningKey(PkeyPtr key) : key_(std::move(key)) {}
    PkeyPtr key_;
};

// A parsed public key, for a caller that checks many signatures by one key
// and would otherwise parse it for each.
class PublicKey {
public:
    // nullopt unless `x963` is an uncompressed point of the curve (65 bytes,
    // 04 first). Never throws.
    static std::optional<PublicKey> fromX963(std::span<const std::uint8_t> x963) noexcept;

    // As verify() below with this key.
    bool isValidSignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) const noexcept;

    PublicKey(const PublicKey& other) : key_(sharePkey(other.key_.get())) {}
    PublicKey& operator=(const PublicKey& other) {
        if (this != &other) key_ = sharePkey(other.key_.get());
        return *this;
    }
    PublicKey(PublicKey&&) noexcept = default;
    PublicKey& operator=(PublicKey&&) noexcept = default;
    ~PublicKey() = default;

private:
    explicit PublicKey(PkeyPtr key) : key_(std::move(key)) {}
    PkeyPtr key_;
};

// True only when `publicKey` is a valid uncompressed point of the curve (65
// bytes, 04 first), `signature` is 64 bytes with r and s in [1, n-1], and the
// signature verifies over SHA-256(data). Every failure is false; never throws.
bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
            std::span<const std::uint8_t> publicKey) noexcept;

}  // namespace tarnwick::crypto::p256
