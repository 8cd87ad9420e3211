#pragma once
// The credential hash of the password record: a salted SHA-256 chain.
//   H1 = SHA-256(salt ‖ secret)
//   Hk = SHA-256(Hk-1 ‖ salt ‖ secret)   for k = 2 ... rounds
// The result is the last 32-byte digest. This is the stored format, so the
// construction is fixed; it is slow only through its round count.

#include <array>
#include <cstdint>
#include <span>

namespace tarnwick {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Throws std::invalid_argument when rounds < 1, std::runtime_error when
// OpenSSL fails.
Sha256Digest iteratedSaltedSha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> secret,
                                  std::int64_t rounds);

}  // namespace tarnwick
