#include "Companion/PrintableText.h"

#include "Utf8.h"

namespace tarnwick {

std::string printableText(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8::sequenceLength(text, i, &cp);
        if (len == 0) {
            ++i;
            continue;
        }
        if (cp >= 0x20 && !(cp >= 0x7f && cp <= 0x9f)) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace tarnwick
