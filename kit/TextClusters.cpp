#include "TextClusters.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace tarnwick::text {
namespace {

std::string utf8Of(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

std::vector<std::string> graphemes(std::string_view utf8) {
    std::vector<std::string> out;
    if (utf8.empty()) return out;
    const icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break data a code point is the best available unit; a
        // surrogate pair still stays whole because it is one code point.
        for (int32_t i = 0; i < s.length();) {
            const int32_t next = s.moveIndex32(i, 1);
            out.push_back(utf8Of(s.tempSubStringBetween(i, next)));
            i = next;
        }
        return out;
    }
    it->setText(s);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.push_back(utf8Of(s.tempSubStringBetween(start, end)));
    return out;
}

std::string firstGrapheme(std::string_view utf8) {
    // Only the head matters; a cluster longer than this is cut, which no
    // caller can tell from a shorter one (it is never a layout key).
    constexpr std::size_t kHead = 256;
    auto all = graphemes(utf8.substr(0, std::min(utf8.size(), kHead)));
    return all.empty() ? std::string() : all.front();
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t n = int32_t(utf8.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        units += (c > 0xFFFF) ? 2 : 1;
    }
    return units;
}

std::string lowercased(std::string_view utf8) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    s.toLower(icu::Locale::getRoot());
    return utf8Of(s);
}

}  // namespace tarnwick::text
