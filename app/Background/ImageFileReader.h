#pragma once
// Decodes a picture file that comes from outside (a system wallpaper, a chosen
// background) without letting the file hang or exhaust the program: only a
// regular file is opened (without blocking, so a FIFO cannot stall the open),
// it is read only up to a byte cap, and a picture whose declared size would
// need more memory than the allocation cap is refused before it is decoded.
// Any refusal or decoding error gives a null image. Thread-safe.

#include <QImage>
#include <QSize>
#include <filesystem>

namespace tarnwick::ImageFileReader {

inline constexpr qint64 kMaxFileBytes = 64ll * 1024 * 1024;
inline constexpr int kAllocationLimitMB = 256;

// The picture at `file`, orientation applied. With a non-empty `cover`, the
// picture is decoded (where the format can) or scaled down to the smallest
// size that still covers `cover` with its aspect ratio kept; a smaller picture
// is not enlarged.
QImage read(const std::filesystem::path& file, QSize cover = {});

}  // namespace tarnwick::ImageFileReader
