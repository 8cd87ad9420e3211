#include "Mac.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <stdexcept>

#include "CryptoError.h"

namespace tarnwick::crypto {

namespace {

// OSSL_PARAM takes non-const pointers even for input it only reads.
void* mutableData(std::span<const std::uint8_t> bytes) {
    static std::uint8_t empty = 0;
    return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

// Fetched once for the process: a fetch looks the algorithm up by name in
// OpenSSL's tables under a lock, a cost every handshake would otherwise pay
// for each of its MACs and derivations. The objects are read-only and safe
// to share between threads.
EVP_MAC* hmacAlgorithm() {
    static const MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) throwCryptoError("HMAC fetch");
    return mac.get();
}

EVP_KDF* hkdfAlgorithm() {
    static const KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) throwCryptoError("HKDF fetch");
    return kdf.get();
}

}  // namespace

Digest32 hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    MacCtxPtr ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!ctx) throwCryptoError("HMAC context");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    check(EVP_MAC_init(ctx.get(), static_cast<const unsigned char*>(mutableData(key)), key.size(), params),
          "HMAC init");
    check(EVP_MAC_update(ctx.get(), data.data(), data.size()), "HMAC update");
    Digest32 out{};
    std::size_t length = 0;
    check(EVP_MAC_final(ctx.get(), out.data(), &length, out.size()), "HMAC final");
    if (length != out.size()) throwCryptoError("HMAC length");
    return out;
}

SecretBytes hkdfSha256(std::span<const std::uint8_t> inputKeyMaterial, std::span<const std::uint8_t> salt,
                       std::span<const std::uint8_t> info, std::size_t length) {
    if (length == 0 || length > std::size_t{255} * 32) throw std::invalid_argument("HKDF-SHA256 output length");
    KdfCtxPtr ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
    if (!ctx) throwCryptoError("HKDF context");
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableData(inputKeyMaterial), inputKeyMaterial.size());
    // OpenSSL treats a missing salt as HashLen zero bytes; an empty one is
    // left out so that both spellings give the same key.
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableData(salt), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableData(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    SecretBytes out(length);
    check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "HKDF derive");
    return out;
}

}  // namespace tarnwick::crypto
