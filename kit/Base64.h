#pragma once
// Base64 (RFC 4648 section 4, "=" padding, no line breaks) and its URL-safe
// form without padding. Decoders are strict: any character outside the
// alphabet, wrong padding or a wrong length gives nullopt.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

using ByteVector = std::vector<std::uint8_t>;

std::string base64Encode(std::span<const std::uint8_t> in);
// The length of base64Encode(in) for an input of n bytes.
constexpr std::size_t base64Length(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes base64Encode(in) to out, which holds exactly base64Length(in.size())
// bytes (std::invalid_argument otherwise); for text that goes into a larger
// buffer without a copy.
void base64EncodeInto(std::span<const std::uint8_t> in, std::span<char> out);
std::optional<ByteVector> base64Decode(std::string_view text);

// Standard base64 with "+" -> "-", "/" -> "_" and every "=" removed.
std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
// Maps "-" and "_" back, restores the padding the length asks for (a length
// of 1 modulo 4 is never valid) and decodes as standard base64.
std::optional<ByteVector> base64UrlDecode(std::string_view text);

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tarnwick
