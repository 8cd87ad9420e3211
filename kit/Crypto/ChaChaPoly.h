#pragma once
// ChaCha20-Poly1305 AEAD (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag.
// The free functions are stateless and safe from any thread; a Context is
// one caller's (one direction of a channel).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "../Base64.h"
#include "SecretBytes.h"

struct evp_cipher_ctx_st;

namespace tarnwick::crypto::chachapoly {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Ciphertext followed by the tag. Throws std::invalid_argument for a key or
// nonce of the wrong size, CryptoError when OpenSSL fails.
ByteVector seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
// The same into `out`, which must be exactly kTagSize bytes longer than the
// plaintext (std::invalid_argument otherwise) and must not overlap it.
void sealInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);

// The plaintext of ciphertext-followed-by-tag, or nullopt when the tag does
// not verify, the input is shorter than a tag, or the key or nonce has the
// wrong size. Unauthenticated output is wiped before it is dropped.
std::optional<ByteVector> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

// The same two operations through one cipher context kept from call to call:
// every call keys it afresh, so only the context's making and the cipher's
// look-up are saved. For one thread at a time; a copy makes its own context.
class Context {
public:
    Context() = default;
    Context(const Context&) {}
    Context& operator=(const Context&) { return *this; }
    Context(Context&&) noexcept = default;
    Context& operator=(Context&&) noexcept = default;
    ~Context() = default;

    void sealInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                  std::span<std::uint8_t> out);
    std::optional<ByteVector> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

private:
    struct Free {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    // Made on first use, for encryption or decryption; keyed on every call.
    evp_cipher_ctx_st* keyed(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, int encrypt);

    std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
    int direction_ = -1;
};

}  // namespace tarnwick::crypto::chachapoly
