#pragma once
// The one UTF-8 decoder: well-formed sequences only (no overlong forms, no
// surrogates, nothing past U+10FFFF), as Unicode's table of well-formed byte
// sequences defines them. Pure; callable from any thread.

#include <cstddef>
#include <string_view>

namespace tarnwick::utf8 {

// The length (1 to 4) of the well-formed sequence that starts at text[at],
// with its code point in `codePoint` when given; 0 when the bytes there are
// not one (a stray continuation byte, a truncated or overlong sequence, a
// surrogate) or `at` is past the end.
std::size_t sequenceLength(std::string_view text, std::size_t at, char32_t* codePoint = nullptr) noexcept;

// Every byte of `text` belongs to a well-formed sequence.
bool isValid(std::string_view text) noexcept;

}  // namespace tarnwick::utf8
