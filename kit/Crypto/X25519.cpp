#include "X25519.h"

#include "CryptoError.h"

namespace tarnwick::crypto {

namespace {

constexpr std::size_t kKeySize = 32;

}  // namespace

std::optional<X25519PublicKey> X25519PublicKey::fromRaw(std::span<const std::uint8_t> raw) {
    if (raw.size() != kKeySize) return std::nullopt;
    PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size()));
    if (!key) {
        clearCryptoErrors();
        return std::nullopt;
    }
    return X25519PublicKey(std::move(key));
}

X25519PublicKey& X25519PublicKey::operator=(const X25519PublicKey& other) {
    if (this != &other) key_ = sharePkey(other.key_.get());
    return *this;
}

ByteVector X25519PublicKey::raw() const {
    ByteVector out(kKeySize);
    std::size_t length = out.size();
    check(EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &length), "X25519 public key export");
    out.resize(length);
    return out;
}

X25519PrivateKey X25519PrivateKey::generate() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key) throwCryptoError("X25519 key generation");
    return X25519PrivateKey(std::move(key));
}

std::optional<X25519PrivateKey> X25519PrivateKey::fromRaw(std::span<const std::uint8_t> raw) {
    if (raw.size() != kKeySize) return std::nullopt;
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key) {
        clearCryptoErrors();
        return std::nullopt;
    }
    return X25519PrivateKey(std::move(key));
}

X25519PrivateKey& X25519PrivateKey::operator=(const X25519PrivateKey& other) {
    if (this != &other) key_ = sharePkey(other.key_.get());
    return *this;
}

ByteVector X25519PrivateKey::publicKeyRaw() const {
    ByteVector out(kKeySize);
    std::size_t length = out.size();
    check(EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &length), "X25519 public key export");
    out.resize(length);
    return out;
}

SecretBytes X25519PrivateKey::rawRepresentation() const {
    SecretBytes out(kKeySize);
    std::size_t length = out.size();
    check(EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &length), "X25519 private key export");
    return out;
}

namespace {

PkeyCtxPtr deriveContext(EVP_PKEY* key) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) throwCryptoError("X25519 context");
    check(EVP_PKEY_derive_init(ctx.get()), "X25519 derive init");
    return ctx;
}

std::optional<SecretBytes> deriveWith(EVP_PKEY_CTX* ctx, const X25519PublicKey& peer) {
    // Every 32-byte string is an X25519 public key, and a low-order one is
    // caught below by its all-zero secret: there is nothing to validate.
    check(EVP_PKEY_derive_set_peer_ex(ctx, peer.pkey(), 0), "X25519 peer key");
    SecretBytes secret(kKeySize);
    std::size_t length = secret.size();
    // With both keys parsed, the derive step fails only when the shared
    // secret is all zero; OpenSSL refuses to hand it out.
    if (EVP_PKEY_derive(ctx, secret.data(), &length) != 1 || length != kKeySize) {
        clearCryptoErrors();
        return std::nullopt;
    }
    return secret;
}

}  // namespace

std::optional<SecretBytes> X25519PrivateKey::agree(const X25519PublicKey& peer) const {
    return deriveWith(deriveContext(key_.get()).get(), peer);
}

std::pair<std::optional<SecretBytes>, std::optional<SecretBytes>> X25519PrivateKey::agree(
    const X25519PublicKey& first, const X25519PublicKey& second) const {
    const PkeyCtxPtr ctx = deriveContext(key_.get());
    auto a = deriveWith(ctx.get(), first);
    return {std::move(a), deriveWith(ctx.get(), second)};
}

}  // namespace tarnwick::crypto
