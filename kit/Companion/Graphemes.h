#pragma once
// Name limits count what a reader sees as one character (an extended grapheme
// cluster), not bytes, so that a cut never splits an accented letter, a flag
// or a family emoji. ICU does the segmentation; stateless, any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::graphemes {

// The number of clusters in UTF-8 `text`, counting stops once it exceeds
// `limit` (the result is then limit + 1), so a huge text costs no more than
// the limit. Bytes that are not UTF-8 count as one cluster each.
std::size_t count(std::string_view text, std::size_t limit);

// The first `n` clusters of `text` (all of it when it has fewer).
std::string prefix(std::string_view text, std::size_t n);

}  // namespace tarnwick::graphemes
