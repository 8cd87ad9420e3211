#include "Utf8.h"

#include <cstdint>
#include <cstring>

namespace tarnwick::utf8 {

std::size_t sequenceLength(std::string_view text, std::size_t at, char32_t* codePoint) noexcept {
    if (at >= text.size()) return 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
        return at + k < text.size() && byte(k) >= lo && byte(k) <= hi;
    };
    const unsigned c = byte(0);
    std::size_t len = 0;
    // The second byte's range depends on the first: that is what rules out
    // overlong forms, surrogates and values past U+10FFFF without decoding.
    if (c < 0x80) {
        len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = in(1, 0x80, 0xBF) ? 2 : 0;
    } else if (c == 0xE0) {
        len = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        len = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xED) {
        len = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xF0) {
        len = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
        len = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    } else if (c == 0xF4) {
        len = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    if (len != 0 && codePoint != nullptr) {
        static constexpr unsigned kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        char32_t cp = c & kLeadMask[len];
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
        *codePoint = cp;
    }
    return len;
}

bool isValid(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII runs, the common case, eight bytes at a time.
        while (text.size() - i >= 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, text.data() + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i == text.size()) break;
        const std::size_t n = sequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace tarnwick::utf8
