#include "ChaChaPoly.h"

#include <climits>
#include <stdexcept>

#include "CryptoError.h"
#include "OpenSsl.h"

namespace tarnwick::crypto::chachapoly {

namespace {

int intLength(std::size_t n) {
    if (n > static_cast<std::size_t>(INT_MAX)) throw std::length_error("ChaCha20-Poly1305 input too long");
    return static_cast<int>(n);
}

}  // namespace

void Context::Free::operator()(evp_cipher_ctx_st* ctx) const {
    EVP_CIPHER_CTX_free(ctx);
}

evp_cipher_ctx_st* Context::keyed(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                  int encrypt) {
    if (!ctx_ || direction_ != encrypt) {
        ctx_.reset(EVP_CIPHER_CTX_new());
        direction_ = -1;
        if (!ctx_) throwCryptoError("ChaCha20-Poly1305 context");
        check(EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt),
              "ChaCha20-Poly1305 init");
        check(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceSize), nullptr),
              "ChaCha20-Poly1305 nonce length");
        direction_ = encrypt;
    }
    // A new key and nonce start the cipher and its authenticator over,
    // whatever the last call left behind (a failed tag, an exception).
    if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
        ctx_.reset();
        throwCryptoError("ChaCha20-Poly1305 key");
    }
    return ctx_.get();
}

ByteVector seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
    ByteVector out(plaintext.size() + kTagSize);
    sealInto(key, nonce, aad, plaintext, out);
    return out;
}

void sealInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    Context().sealInto(key, nonce, aad, plaintext, out);
}

std::optional<ByteVector> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
    return Context().open(key, nonce, aad, sealed);
}

void Context::sealInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                       std::span<std::uint8_t> out) {
    if (key.size() != kKeySize || nonce.size() != kNonceSize)
        throw std::invalid_argument("ChaCha20-Poly1305 key or nonce size");
    if (out.size() != plaintext.size() + kTagSize) throw std::invalid_argument("ChaCha20-Poly1305 output size");
    EVP_CIPHER_CTX* ctx = keyed(key, nonce, 1);
    int n = 0;
    if (!aad.empty()) check(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), intLength(aad.size())), "AAD");
    int written = 0;
    if (!plaintext.empty()) {
        check(EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), intLength(plaintext.size())),
              "ChaCha20-Poly1305 encrypt");
        written = n;
    }
    check(EVP_EncryptFinal_ex(ctx, out.data() + written, &n), "ChaCha20-Poly1305 final");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out.data() + plaintext.size()),
          "ChaCha20-Poly1305 tag");
}

std::optional<ByteVector> Context::open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
    if (key.size() != kKeySize || nonce.size() != kNonceSize || sealed.size() < kTagSize) return std::nullopt;
    const auto ciphertext = sealed.first(sealed.size() - kTagSize);
    const auto tag = sealed.last(kTagSize);
    EVP_CIPHER_CTX* ctx = keyed(key, nonce, 0);
    int n = 0;
    if (!aad.empty()) check(EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), intLength(aad.size())), "AAD");
    ByteVector out(ciphertext.size());
    int written = 0;
    if (!ciphertext.empty()) {
        check(EVP_DecryptUpdate(ctx, out.data(), &n, ciphertext.data(), intLength(ciphertext.size())),
              "ChaCha20-Poly1305 decrypt");
        written = n;
    }
    std::uint8_t tagCopy[kTagSize];
    std::copy(tag.begin(), tag.end(), tagCopy);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tagCopy),
          "ChaCha20-Poly1305 tag");
    if (EVP_DecryptFinal_ex(ctx, out.data() + written, &n) != 1) {
        // The plaintext was produced before the tag was checked: it is
        // attacker-chosen garbage or worse, and must not leave this function.
        wipe(out);
        clearCryptoErrors();
        return std::nullopt;
    }
    return out;
}

}  // namespace tarnwick::crypto::chachapoly
