#include "Base64.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "CpuFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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


#if defined(__x86_64__)
// 24 bytes to 32 characters and back per step with AVX2, where the processor
// has it: a sealed record is tens of kilobytes of base64 in every link frame,
// and the scalar loops below took as long as sealing and opening it.

// Encodes whole steps of 24 bytes while 28 can be read (each step reads four
// past its own); returns the bytes consumed.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const std::uint8_t* in, std::size_t n, char* out) {
    // Each lane takes 12 bytes; every three (a b c) become the word b a c b,
    // so that both 16-bit halves hold the bits their two characters need.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // The ASCII offset of each index range: 0-25 +65, 26-51 +71, 52-61 -4,
    // 62 -19, 63 -16, looked up by the index saturated down by 51 (index
    // 13 stands for the upper-case range).
    const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                             71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
    std::size_t done = 0;
    for (; done + 28 <= n; done += 24, out += 32) {
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        v = _mm256_shuffle_epi8(v, spread);
        // First and third index of each group into bytes 0 and 2, second and
        // fourth into bytes 1 and 3.
        const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)),
                                                 _mm256_set1_epi32(0x04000040));
        const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)),
                                                  _mm256_set1_epi32(0x01000010));
        const __m256i index = _mm256_or_si256(first, second);
        __m256i range = _mm256_subs_epu8(index, _mm256_set1_epi8(51));
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), index);
        range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        const __m256i text = _mm256_add_epi8(index, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    }
    return done;
}

// Decodes whole steps of 32 characters while 32 bytes may be written (each
// step writes eight past its own 24); returns the characters consumed, and
// sets `bad` when any of them is outside the alphabet.
__attribute__((target("avx2"))) std::size_t decodeAvx2(const char* in, std::size_t n, std::uint8_t* out,
                                                       std::size_t room, bool& bad) {
    // A character is checked by its two halves: each table gives a set of
    // classes, and a character is in the alphabet when the class of its high
    // half is not among those its low half rules out. High 0-1 and 8-F: no
    // character (class 0x10, which every low half rules out); 2: "+" and "/"
    // (0x01); 3: the digits (0x02); 4 and 6: letters from A and a, low 1-F
    // (0x04); 5 and 7: letters to Z and z, low 0-A (0x08).
    const __m256i lowClasses = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                                0x1B, 0x1B, 0x1B, 0x1A,  //
                                                0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                                0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i highClasses = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                                 0x10, 0x10, 0x10, 0x10, 0x10,  //
                                                 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                                 0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a character for its six bits, by its high half, and
    // at index 1 for "/" (high half 2, less one).
    const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                             0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                            2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const __m256i halfMask = _mm256_set1_epi8(0x0F);
    std::size_t done = 0, written = 0;
    __m256i wrong = _mm256_setzero_si256();
    for (; done + 32 <= n && written + 32 <= room; done += 32, written += 24) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), halfMask);
        const __m256i low = _mm256_and_si256(c, halfMask);
        wrong = _mm256_or_si256(wrong, _mm256_and_si256(_mm256_shuffle_epi8(lowClasses, low),
                                                        _mm256_shuffle_epi8(highClasses, high)));
        const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
        const __m256i six = _mm256_add_epi8(c, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(high, slash)));
        // Pairs of six bits into twelve, pairs of twelve into twenty-four,
        // then the three bytes of each word in order at the front.
        const __m256i twelve = _mm256_maddubs_epi16(six, _mm256_set1_epi32(0x01400140));
        const __m256i twentyFour = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(twentyFour, gather), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), bytes);
    }
    bad = !_mm256_testz_si256(wrong, wrong);
    return done;
}
#endif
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
#if defined(__x86_64__)
    if (in.size() >= 28 && hasAvx2()) {
        const std::size_t done = encodeAvx2(p, in.size(), o);
        p += done;
        o += done / 3 * 4;
    }
#endif
    const std::uint8_t* const whole = p + (in.data() + in.size() - p) / 3 * 3;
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
    std::size_t g = 0;
#if defined(__x86_64__)
    if (groups >= 8 && hasAvx2()) {
        bool foreign = false;
        const std::size_t done = decodeAvx2(p, groups * 4, o, out.size(), foreign);
        if (foreign) return std::nullopt;
        p += done;
        o += done / 4 * 3;
        g = done / 4;
    }
#endif
    for (; g < groups; ++g, p += 4, o += 3) {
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
