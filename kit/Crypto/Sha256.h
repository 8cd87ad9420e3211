#pragma once
// SHA-256 (FIPS 180-4). A Sha256 object is one running computation: feed the
// parts in order, then finish once. Not thread-safe; use one per thread.
// Throws CryptoError only when OpenSSL cannot run the digest at all.

#include <array>
#include <cstdint>
#include <span>

#include "OpenSsl.h"

namespace tarnwick::crypto {

using Digest32 = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void update(std::span<const std::uint8_t> part);
    Digest32 finish();

    static Digest32 hash(std::span<const std::uint8_t> data);

private:
    MdCtxPtr ctx_;
};

}  // namespace tarnwick::crypto
