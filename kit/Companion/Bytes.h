#pragma once
// Stateless byte helpers of the companion protocol: secure random bytes, the
// length-prefixed field every signed, hashed or framed byte string is built
// from, and SHA-256 over parts. (Secrets are compared with
// crypto::constantTimeEqual in Crypto/SecretBytes.h.)
// (The base64url forms the pairing URL needs are base64UrlEncode/Decode in
// Base64.h.) All pure and safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "../Base64.h"

namespace tarnwick {

struct Bytes {
    // `count` bytes from the kernel's secure random source. Never returns
    // unfilled bytes: if the source fails, the process stops.
    static ByteVector random(std::size_t count);

    // The 4-byte big-endian length of `content`, then `content` unchanged; a
    // text enters as its UTF-8 bytes. Content of 2^32 bytes or more cannot be
    // described by the prefix and throws std::length_error.
    static ByteVector field(std::span<const std::uint8_t> content);
    static ByteVector field(std::string_view text);

    // SHA-256 of the parts fed in order with nothing between them, so
    // sha256({a, b}) equals the digest of a followed by b. Callers that need
    // unambiguous boundaries put each part into a field first.
    static ByteVector sha256(std::initializer_list<std::span<const std::uint8_t>> parts);
};

}  // namespace tarnwick
