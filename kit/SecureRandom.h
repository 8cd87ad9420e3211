#pragma once
// Bytes from the kernel's random source (getrandom). A failure here means the
// system cannot give secure randomness at all; we stop rather than go on with
// predictable values.

#include <cstddef>
#include <cstdint>

namespace tarnwick {

void fillSecureRandom(std::uint8_t* out, std::size_t count);

}  // namespace tarnwick
