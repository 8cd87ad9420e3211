#pragma once
// Bytes from the kernel's random source (getrandom): the one source of secure
// randomness for keys, salts, nonces, identifiers and temporary names. Pure
// POSIX, so the libraries without OpenSSL (and the hook program) use it too.
// Safe to call from any thread.

#include <cstdint>
#include <span>

namespace tarnwick::crypto {

// Fills `out`; false when the source failed (the bytes are then unspecified
// and must not be used). For callers that report the failure themselves.
[[nodiscard]] bool tryFillSecureRandom(std::span<std::uint8_t> out) noexcept;

// Fills `out`. A failure means the system cannot give secure randomness at
// all; the process stops rather than go on with predictable values.
void fillSecureRandom(std::span<std::uint8_t> out) noexcept;

}  // namespace tarnwick::crypto
