#pragma once
// A decoded video frame made into the picture a background shows: converted
// to RGB and scaled so that it covers `target` (in device pixels) with its
// aspect ratio kept, centred and cropped, so that showing it is a plain copy.
// Only the part of the frame that shows is converted.
//
// Conversion and scaling are libswscale's, in one pass, for the formats
// software decoders give (planar and semi-planar YUV at 4:2:0 and 4:2:2, 8 or
// 10 bits; packed YUV 4:2:2 and 4:4:4; grey; packed RGB); any other format
// goes through Qt's own conversion first. The frame's colour space and range
// are honoured; an unknown one is taken as video range, BT.709 from 720 lines
// up and BT.601 below, as decoders write them.
//
// One object per thread (it keeps the scaler set up for the last frame's
// shape, which a video keeps from frame to frame): not thread-safe, meant for
// a worker thread, never the GUI thread. A null image for an invalid frame,
// an empty target or a frame that cannot be read.

#include <QImage>
#include <QSize>
#include <memory>

class QVideoFrame;

namespace tarnwick {

class VideoPicture {
public:
    VideoPicture();
    ~VideoPicture();
    VideoPicture(const VideoPicture&) = delete;
    VideoPicture& operator=(const VideoPicture&) = delete;

    QImage render(const QVideoFrame& frame, QSize target);

private:
    struct Scaler;
    std::unique_ptr<Scaler> scaler_;
};

}  // namespace tarnwick
