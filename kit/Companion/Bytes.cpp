#include "Bytes.h"

#include <limits>
#include <stdexcept>

#include "../Crypto/SecureRandom.h"
#include "../Crypto/Sha256.h"

namespace tarnwick {

ByteVector Bytes::random(std::size_t count) {
    ByteVector out(count);
    crypto::fillSecureRandom(out);
    return out;
}

ByteVector Bytes::field(std::span<const std::uint8_t> content) {
    if (content.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("field content does not fit a 32-bit length");
    const auto n = static_cast<std::uint32_t>(content.size());
    ByteVector out;
    out.reserve(4 + content.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

ByteVector Bytes::field(std::string_view text) {
    return field(asBytes(text));
}

ByteVector Bytes::sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
    crypto::Sha256 h;
    for (const auto& part : parts) h.update(part);
    const auto digest = h.finish();
    return ByteVector(digest.begin(), digest.end());
}

}  // namespace tarnwick
