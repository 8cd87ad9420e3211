#pragma once
// A decoded video frame made into the picture a background shows: converted
// to RGB and scaled so that it covers `target` (in device pixels) with its
// aspect ratio kept, centred and cropped, so that showing it is a plain copy.
// Only the part of the frame that shows is converted.
//
// Conversion and scaling are libswscale's, in one pass, for the formats
// software decoders give (planar and semi-planar YUV at 4:2:0, 4:2:2 and
// 4:4:4, 8 or 10 bits; packed YUV 4:2:2 and 4:4:4; grey; packed RGB); any
// other format goes through Qt's own conversion first. The frame's colour
// space and range are honoured; an unknown one is taken as video range,
// BT.709 from 720 lines up and BT.601 below, as decoders write them.
//
// Every buffer libswscale reads or writes has the alignment and the room past
// its rows that the library's own allocators give, since its vector code
// reads and writes whole groups of pixels past a row's end: a frame plane
// without that room is copied first, and the picture is written into such a
// buffer and handed over as it is.
//
// Qt's media back end labels some formats as others (4:4:4 and 4:2:2 as
// 4:2:0, 10-bit 4:2:2 and grey as 16-bit semi-planar). Given the stream's own
// format, a frame whose label does not fit it is read as what it really is,
// or, when the planes handed over cannot hold that, gives no picture: never a
// wrong one.
//
// One object per thread (it keeps the scaler set up for the last frame's
// shape, which a video keeps from frame to frame): not thread-safe, meant for
// a worker thread, never the GUI thread. A null image for an invalid frame,
// an empty target or a frame that cannot be read.

#include <QImage>
#include <QSize>
#include <QVideoFrameFormat>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "Background/VideoStreamFormat.h"

class QVideoFrame;

namespace tarnwick {

class VideoPicture {
public:
    // Where the buffers libswscale reads and writes come from. Blocks are
    // asked for in multiples of 64 bytes and must be 64-byte aligned; a
    // picture handed out keeps its block until the image lets it go, on
    // whatever thread that happens.
    struct Memory {
        void* (*allocate)(std::size_t bytes);
        void (*release)(void* block);
    };
    // A frame's planes as mapping shows them.
    struct Mapped {
        QVideoFrameFormat format;
        int planeCount = 0;
        std::array<const uchar*, 4> bits{};
        std::array<int, 4> bytesPerLine{};
        std::array<qsizetype, 4> mappedBytes{};
    };

    VideoPicture();
    explicit VideoPicture(Memory memory);
    ~VideoPicture();
    VideoPicture(const VideoPicture&) = delete;
    VideoPicture& operator=(const VideoPicture&) = delete;

    // What the file's stream really holds, when known.
    void setStreamFormat(std::optional<VideoStreamFormat> stream);

    QImage render(const QVideoFrame& frame, QSize target);
    // A frame already mapped; formats only Qt can convert give no picture.
    QImage render(const Mapped& frame, QSize target);

private:
    struct Scaler;
    std::unique_ptr<Scaler> scaler_;
    std::optional<VideoStreamFormat> stream_;
};

}  // namespace tarnwick
