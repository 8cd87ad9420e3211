#pragma once
// HMAC-SHA256 (RFC 2104) and HKDF-SHA256 (RFC 5869). Stateless; safe from any
// thread. Throw CryptoError only when OpenSSL cannot run them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "SecretBytes.h"
#include "Sha256.h"

namespace tarnwick::crypto {

// The full 32-byte tag of `data` under `key`.
Digest32 hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Extract-then-expand; `length` at most 255 * 32 bytes. An empty salt stands
// for 32 zero bytes, as RFC 5869 says.
SecretBytes hkdfSha256(std::span<const std::uint8_t> inputKeyMaterial, std::span<const std::uint8_t> salt,
                       std::span<const std::uint8_t> info, std::size_t length);

}  // namespace tarnwick::crypto
