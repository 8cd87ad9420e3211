#pragma once
// ChaCha20-Poly1305 AEAD (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag.
// The free functions are stateless and safe from any thread; KeyedCipher keeps
// one key ready for many messages and belongs to one caller at a time.

#include <cstdint>
#include <optional>
#include <span>

#include "../Base64.h"
#include "OpenSsl.h"
#include "SecretBytes.h"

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

// One key for one direction, kept keyed inside OpenSSL between messages, so
// that a stream of records pays for setting the key once rather than per
// record (a record channel's seal or open). Each call starts afresh from its
// nonce: a failed call leaves nothing behind that affects the next.
// Results are exactly those of the free functions. Not thread-safe: its owner
// serialises calls. Move-only; the key schedule is wiped when it goes.
class KeyedCipher {
public:
    // A key of the wrong size fails each call as the free functions do.
    explicit KeyedCipher(std::span<const std::uint8_t> key);

    // As the free sealInto, with this key.
    void sealInto(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                  std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
    // As the free open, with this key.
    std::optional<ByteVector> open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> sealed);

private:
    // Keyed on first use of each direction: a channel's sending key only
    // ever seals, its receiving key only ever opens.
    EVP_CIPHER_CTX* ready(CipherCtxPtr& ctx, int encrypt);

    SecretBytes key_;
    CipherCtxPtr seal_;
    CipherCtxPtr open_;
};

}  // namespace tarnwick::crypto::chachapoly
