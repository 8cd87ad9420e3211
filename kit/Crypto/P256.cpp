#include "P256.h"

#include <openssl/core_names.h>

#include "CryptoError.h"

namespace tarnwick::crypto::p256 {

namespace {

// The curve's parameters, made once: a key given them takes only its point,
// where a key made from the curve's name builds the whole group again, which
// was most of what checking a phone's signature with a new key cost.
const EVP_PKEY* curveParameters() {
    static const PkeyPtr parameters = [] {
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        char group[] = "prime256v1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                                     OSSL_PARAM_construct_end()};
        EVP_PKEY* raw = nullptr;
        if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
            EVP_PKEY_paramgen(ctx.get(), &raw) != 1)
            return PkeyPtr();
        return PkeyPtr(raw);
    }();
    return parameters.get();
}

// The public key as an EVP_PKEY, or null. OpenSSL's own point decoding also
// takes the compressed and hybrid forms and the encoded point at infinity;
// the length and prefix check restricts it to the one form we speak, and
// OpenSSL then refuses a point that is not on the curve.
PkeyPtr importPublicKey(std::span<const std::uint8_t> publicKey) {
    if (publicKey.size() != kPublicKeySize || publicKey[0] != 0x04) return {};
    const EVP_PKEY* parameters = curveParameters();
    if (!parameters) return {};
    PkeyPtr key(EVP_PKEY_new());
    if (!key || EVP_PKEY_copy_parameters(key.get(), parameters) != 1 ||
        EVP_PKEY_set1_encoded_public_key(key.get(), publicKey.data(), publicKey.size()) != 1)
        return {};
    // P-256 has cofactor 1, so a point on the curve other than infinity has
    // the group's order: the quick check is the whole check here, without the
    // full check's extra scalar multiplication.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return {};
    return key;
}

// Raw r || s to DER. r or s of zero or not below the group order never
// verifies; OpenSSL checks the range itself.
ByteVector rawToDer(std::span<const std::uint8_t> raw) {
    if (raw.size() != kSignatureSize) return {};
    EcdsaSigPtr sig(ECDSA_SIG_new());
    if (!sig) return {};
    BignumPtr r(BN_bin2bn(raw.data(), 32, nullptr));
    BignumPtr s(BN_bin2bn(raw.data() + 32, 32, nullptr));
    if (!r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
    (void)r.release();  // now owned by sig
    (void)s.release();
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0) return {};
    ByteVector der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != length) return {};
    return der;
}

ByteVector derToRaw(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) throwCryptoError("ECDSA signature decoding");
    ByteVector raw(kSignatureSize);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
        throwCryptoError("ECDSA signature encoding");
    return raw;
}

}  // namespace

SigningKey SigningKey::generate() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) throwCryptoError("P-256 key generation");
    return SigningKey(std::move(key));
}

SigningKey& SigningKey::operator=(const SigningKey& other) {
    if (this != &other) key_ = sharePkey(other.key_.get());
    return *this;
}

ByteVector SigningKey::publicKeyX963() const {
    ByteVector out(kPublicKeySize);
    std::size_t length = 0;
    check(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length),
          "P-256 public key export");
    if (length != kPublicKeySize || out[0] != 0x04) throwCryptoError("P-256 public key form");
    return out;
}

ByteVector SigningKey::sign(std::span<const std::uint8_t> data) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throwCryptoError("ECDSA context");
    check(EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr),
          "ECDSA sign init");
    std::size_t length = 0;
    check(EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()), "ECDSA sign size");
    ByteVector der(length);
    check(EVP_DigestSign(ctx.get(), der.data(), &length, data.data(), data.size()), "ECDSA sign");
    der.resize(length);
    return derToRaw(der);
}

std::optional<PublicKey> PublicKey::fromX963(std::span<const std::uint8_t> x963) noexcept {
    std::optional<PublicKey> out;
    try {
        if (PkeyPtr key = importPublicKey(x963)) out = PublicKey(std::move(key));
    } catch (...) {
        out.reset();
    }
    clearCryptoErrors();
    return out;
}

bool PublicKey::isValidSignature(std::span<const std::uint8_t> signature,
                                 std::span<const std::uint8_t> data) const noexcept {
    bool valid = false;
    try {
        const ByteVector der = rawToDer(signature);
        MdCtxPtr ctx(EVP_MD_CTX_new());
        valid = !der.empty() && ctx &&
                EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) == 1 &&
                EVP_DigestVerify(ctx.get(), der.data(), der.size(), data.data(), data.size()) == 1;
    } catch (...) {
        valid = false;  // only allocation can throw here; a check that cannot run says no
    }
    clearCryptoErrors();
    return valid;
}

bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
            std::span<const std::uint8_t> publicKey) noexcept {
    const auto key = PublicKey::fromX963(publicKey);
    return key && key->isValidSignature(signature, data);
}

}  // namespace tarnwick::crypto::p256
