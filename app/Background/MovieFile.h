#pragma once
// Whether a file counts as a movie: its MIME type (from its name; the file is
// not opened) is a video type, or its extension is mov, mp4 or m4v in any case.
// Thread-safe.

#include <filesystem>

namespace tarnwick {

bool conformsToMovie(const std::filesystem::path& file);

}  // namespace tarnwick
