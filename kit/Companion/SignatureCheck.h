#pragma once
// Checks a phone's P-256 signature (pairing proof, unlock response).
// Stateless; safe from any thread; never throws.

#include <cstdint>
#include <span>

namespace tarnwick {

struct SignatureCheck {
    // True only when `publicKey` is an uncompressed P-256 point (65 bytes, 04
    // first) on the curve, `signature` is the raw 64-byte r || s form, and it
    // verifies over SHA-256 of `data`. Every other outcome is false.
    static bool isValid(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> publicKey) noexcept;
};

}  // namespace tarnwick
