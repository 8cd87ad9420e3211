#include "MenuBar/Sections/AgentText.h"

#include <cstdint>
#include <cstdio>

namespace tarnwick::AgentText {

namespace {

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

// One code point from `s` at `i`, advancing `i`; a malformed, overlong or
// surrogate sequence yields U+FFFD and consumes one byte.
char32_t next(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    char32_t c = 0, minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    if (i + length > s.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += length;
    return c;
}

// Characters that draw nothing or change how their neighbours are ordered or
// joined: what a reader cannot see must not be there unseen.
bool isHiddenFormat(char32_t c) {
    return (c >= 0x80 && c <= 0x9F)                      // C1 controls, CSI among them
           || c == 0xAD                                  // soft hyphen
           || c == 0x34F                                 // combining grapheme joiner
           || c == 0x61C                                 // Arabic letter mark
           || c == 0x115F || c == 0x1160                 // Hangul fillers
           || c == 0x17B4 || c == 0x17B5 || c == 0x180E  // Khmer vowels inherent, Mongolian vowel separator
           || (c >= 0x200B && c <= 0x200F)               // zero-width space, joiners, LRM, RLM
           || (c >= 0x2028 && c <= 0x202E)               // line/paragraph separators, bidi embeddings, overrides
           || (c >= 0x2060 && c <= 0x206F)               // word joiner, invisible operators, bidi isolates
           || c == 0x3164 || c == 0xFFA0                 // Hangul fillers
           || c == 0xFEFF                                // zero-width no-break space
           || (c >= 0xFFF9 && c <= 0xFFFB)               // interlinear annotations
           || (c >= 0x1D173 && c <= 0x1D17A)             // musical formatting
           || (c >= 0xE0000 && c <= 0xE0FFF);            // tags and variation selectors supplement
}

std::string visible(std::string_view text, bool keepLines) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next(text, i);
        if (keepLines && (c == '\n' || c == '\t')) {
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            appendUtf8(out, 0x2400 + c);  // the control pictures: ␀ … ␟, ␛ for an escape
        } else if (c == 0x7F) {
            appendUtf8(out, 0x2421);  // ␡
        } else if (isHiddenFormat(c)) {
            char token[16];
            std::snprintf(token, sizeof token, "<U+%04X>", static_cast<unsigned>(c));
            out += token;
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

}  // namespace

std::string visibleLine(std::string_view text) {
    return visible(text, false);
}

std::string visibleBlock(std::string_view text) {
    return visible(text, true);
}

std::string fileName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace tarnwick::AgentText
