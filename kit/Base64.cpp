#include "Base64.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace tarnwick {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value.
constexpr auto kPairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (std::size_t v = 0; v < t.size(); ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    return t;
}();

// Tables rather than chains of range tests: encrypted records are random
// text, on which the branches of a range test mispredict on nearly every
// character. Each decoding table holds a character's six bits already in
// place for its position in a group of four; kBad marks a character outside
// the alphabet in any position.
constexpr std::uint32_t kBad = 0x01000000;

constexpr std::array<std::uint32_t, 256> decodeTable(int shift) {
    std::array<std::uint32_t, 256> t{};
    for (auto& v : t) v = kBad;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
    return t;
}

constexpr auto kDecode0 = decodeTable(18);
constexpr auto kDecode1 = decodeTable(12);
constexpr auto kDecode2 = decodeTable(6);
constexpr auto kDecode3 = decodeTable(0);

std::uint32_t group(const char* p) {
    const auto at = [p](int k) { return static_cast<unsigned char>(p[k]); };
    return kDecode0[at(0)] | kDecode1[at(1)] | kDecode2[at(2)] | kDecode3[at(3)];
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> in) {
    std::string out(base64Length(in.size()), '=');
    base64EncodeInto(in, out);
    return out;
}

void base64EncodeInto(std::span<const std::uint8_t> in, std::span<char> out) {
    if (out.size() != base64Length(in.size())) throw std::invalid_argument("base64 output size");
    char* o = out.data();
    const std::uint8_t* p = in.data();
    const std::uint8_t* const whole = p + in.size() / 3 * 3;
    for (; p < whole; p += 3, o += 4) {
        // Two characters per table entry, stored as one word: the output
        // cannot alias the input in the compiler's eyes then.
        const std::uint32_t v = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
        const std::array<char, 4> four = {kPairs[v >> 12][0], kPairs[v >> 12][1], kPairs[v & 0xFFF][0],
                                          kPairs[v & 0xFFF][1]};
        std::memcpy(o, four.data(), 4);
    }
    const std::size_t rest = in.size() % 3;
    if (rest > 0) {
        const std::uint32_t v = std::uint32_t(p[0]) << 16 | (rest == 2 ? std::uint32_t(p[1]) << 8 : 0);
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[v >> 12 & 63];
        o[2] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        o[3] = '=';
    }
}

std::optional<ByteVector> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return ByteVector();
    // Every group but the last is four alphabet characters.
    const std::size_t groups = text.size() / 4 - 1;
    const char* p = text.data();
    ByteVector out(groups * 3 + 3);
    std::uint8_t* o = out.data();
    std::uint32_t bad = 0;
    for (std::size_t g = 0; g < groups; ++g, p += 4, o += 3) {
        const std::uint32_t n = group(p);
        bad |= n;
        o[0] = static_cast<std::uint8_t>(n >> 16);
        o[1] = static_cast<std::uint8_t>(n >> 8);
        o[2] = static_cast<std::uint8_t>(n);
    }
    if (bad & kBad) return std::nullopt;

    // The last group may end in "=" or "==".
    const int padding = p[3] != '=' ? 0 : p[2] != '=' ? 1 : 2;
    const char last[4] = {p[0], p[1], padding == 2 ? 'A' : p[2], padding >= 1 ? 'A' : p[3]};
    const std::uint32_t n = group(last);
    if (n & kBad) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(n >> 16);
    o[1] = static_cast<std::uint8_t>(n >> 8);
    o[2] = static_cast<std::uint8_t>(n);
    out.resize(out.size() - static_cast<std::size_t>(padding));
    return out;
}

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
    std::string s = base64Encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return s;
}

std::optional<ByteVector> base64UrlDecode(std::string_view text) {
    std::string s;
    s.reserve(text.size() + 2);
    for (char c : text) {
        s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    switch (s.size() % 4) {
        case 1: return std::nullopt;
        case 2: s += "=="; break;
        case 3: s += "="; break;
        default: break;
    }
    return base64Decode(s);
}

}  // namespace tarnwick
