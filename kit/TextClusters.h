#pragma once
// Cutting outside text into user-perceived characters (extended grapheme
// clusters) and measuring it in UTF-16 units, the unit the phone counts in.
// Malformed UTF-8 is read as U+FFFD, never past the end of the text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::text {

// The grapheme clusters of a UTF-8 text, in order; joined they give the text
// back (after malformed sequences were replaced).
std::vector<std::string> graphemes(std::string_view utf8);
// The first grapheme cluster, or an empty text.
std::string firstGrapheme(std::string_view utf8);
// UTF-16 units of a UTF-8 text.
std::size_t utf16Length(std::string_view utf8);
// Unicode full lower-casing without a locale's special rules.
std::string lowercased(std::string_view utf8);

}  // namespace tarnwick::text
