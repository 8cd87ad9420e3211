#pragma once
// ChaCha20-Poly1305 AEAD (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag.
// Stateless; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>

#include "../Base64.h"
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

}  // namespace tarnwick::crypto::chachapoly
