#include "Graphemes.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace tarnwick::graphemes {

namespace {

// Walks the cluster boundaries of `text`; returns the byte offset after the
// first `n` clusters and, in `clusters`, how many were seen (at most n).
// Without ICU's break tables it falls back to code points, which still never
// cuts inside a UTF-8 sequence.
std::size_t boundaryAfter(std::string_view text, std::size_t n, std::size_t& clusters) {
    clusters = 0;
    if (text.empty() || n == 0) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> bi(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                              &ubrk_close);
    if (U_SUCCESS(status)) ubrk_setUText(bi.get(), ut.get(), &status);
    if (U_FAILURE(status)) {
        std::size_t at = 0;
        while (at < text.size() && clusters < n) {
            ++at;
            while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
            ++clusters;
        }
        return at;
    }
    std::size_t at = 0;
    for (int32_t pos = ubrk_next(bi.get()); pos != UBRK_DONE && clusters < n; pos = ubrk_next(bi.get())) {
        at = static_cast<std::size_t>(pos);
        ++clusters;
    }
    return at;
}

}  // namespace

std::size_t count(std::string_view text, std::size_t limit) {
    std::size_t clusters = 0;
    boundaryAfter(text, limit + 1, clusters);
    return clusters;
}

std::string prefix(std::string_view text, std::size_t n) {
    std::size_t clusters = 0;
    const std::size_t end = boundaryAfter(text, n, clusters);
    return std::string(clusters < n ? text : text.substr(0, end));
}

}  // namespace tarnwick::graphemes
