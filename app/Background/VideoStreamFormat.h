#pragma once
// What a video file's pictures really are, read from the file itself: the
// pixel format (an FFmpeg AVPixelFormat value) and size of its first video
// stream. Qt's media back end hands some formats over with another format's
// label, and the picture code needs the truth to read them or to refuse them.
//
// Reading opens the file and may decode its first picture; `cancelled` is
// asked now and then and ends the reading early. None for a file without a
// readable video stream, or when cancelled or taking too long.

#include <QSize>
#include <filesystem>
#include <functional>
#include <optional>

namespace tarnwick {

struct VideoStreamFormat {
    int pixelFormat = -1;
    QSize size;
    bool operator==(const VideoStreamFormat&) const = default;
};

std::optional<VideoStreamFormat> readVideoStreamFormat(const std::filesystem::path& file,
                                                       const std::function<bool()>& cancelled = {});

}  // namespace tarnwick
