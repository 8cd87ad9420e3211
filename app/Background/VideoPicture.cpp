#include "Background/VideoPicture.h"

#include <QRectF>
#include <QVideoFrame>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "Lock/LockBackgroundPlan.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace tarnwick {
namespace {

using Format = QVideoFrameFormat::PixelFormat;

// The alignment of every buffer libswscale is given and of its rows, and the
// room left after the last row, as av_image_alloc makes them: its vector
// code reads and writes rows in whole groups of up to this many bytes.
constexpr int kAlign = 64;

constexpr std::size_t aligned(std::size_t bytes) {
    return (bytes + kAlign - 1) / kAlign * kAlign;
}

// How libswscale reads a frame.
struct Reading {
    enum class Route {
        direct,
        // A, Y, U, V bytes, which this libswscale has no name for: read as
        // A, R, G, B, split into planes, and those planes taken as Y, U and V.
        ayuv,
        // Luma alone: read as YUV with neutral chroma, since libswscale
        // takes grey as full range whatever it is told when it does not scale.
        grey,
    };
    AVPixelFormat format = AV_PIX_FMT_NONE;
    bool swapChroma = false;  // V's plane before U's
    Route route = Route::direct;
    bool fullRange = false;   // whatever the frame's label says
    // Plane lengths as mapped are those of this reading: false where the
    // reading is the stream's own format and the lengths the label's.
    bool lengthsKnown = true;
};

// How a frame labelled `format` is read when the label is right.
std::optional<Reading> readingOf(Format format) {
    switch (format) {
        case Format::Format_YUV420P:
            return Reading{AV_PIX_FMT_YUV420P};
        case Format::Format_YV12:
            return Reading{AV_PIX_FMT_YUV420P, true};
        case Format::Format_YUV422P:
            return Reading{AV_PIX_FMT_YUV422P};
        case Format::Format_YUV420P10:
            return Reading{AV_PIX_FMT_YUV420P10LE};
        case Format::Format_NV12:
            return Reading{AV_PIX_FMT_NV12};
        case Format::Format_NV21:
            return Reading{AV_PIX_FMT_NV21};
        case Format::Format_P010:
            return Reading{AV_PIX_FMT_P010LE};
        case Format::Format_P016:
            return Reading{AV_PIX_FMT_P016LE};
        case Format::Format_YUYV:
            return Reading{AV_PIX_FMT_YUYV422};
        case Format::Format_UYVY:
            return Reading{AV_PIX_FMT_UYVY422};
        case Format::Format_AYUV:
        case Format::Format_AYUV_Premultiplied:
            return Reading{AV_PIX_FMT_ARGB, false, Reading::Route::ayuv};
        // Packed RGB by byte order. A background is opaque: alpha is not read.
        case Format::Format_ARGB8888:
        case Format::Format_ARGB8888_Premultiplied:
        case Format::Format_XRGB8888:
            return Reading{AV_PIX_FMT_0RGB};
        case Format::Format_BGRA8888:
        case Format::Format_BGRA8888_Premultiplied:
        case Format::Format_BGRX8888:
            return Reading{AV_PIX_FMT_BGR0};
        case Format::Format_ABGR8888:
        case Format::Format_XBGR8888:
            return Reading{AV_PIX_FMT_0BGR};
        case Format::Format_RGBA8888:
        case Format::Format_RGBX8888:
            return Reading{AV_PIX_FMT_RGB0};
        case Format::Format_Y8:
            return Reading{AV_PIX_FMT_GRAY8, false, Reading::Route::grey};
        case Format::Format_Y16:
            return Reading{AV_PIX_FMT_GRAY16LE, false, Reading::Route::grey};
        default:
            return std::nullopt;
    }
}

// What a picture's samples are, as far as telling a right label from a wrong
// one needs: RGB or not, chroma or grey, how chroma is subsampled, and depth.
struct Sampling {
    bool rgb = false, chroma = false;
    int chromaW = 0, chromaH = 0, depth = 0;
    bool operator==(const Sampling&) const = default;
};

std::optional<Sampling> samplingOf(AVPixelFormat format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (!d) return std::nullopt;
    const bool rgb = d->flags & AV_PIX_FMT_FLAG_RGB;
    const bool chroma = !rgb && d->nb_components >= 3;
    return Sampling{rgb, chroma, chroma ? d->log2_chroma_w : 0, chroma ? d->log2_chroma_h : 0, rgb ? 8 : d->comp[0].depth};
}

// Whether a frame labelled `label` (read as `reading`) holds what a stream of
// `real` decodes to. A decoder copying out of video memory hands 4:2:0 over
// as semi-planar 8 or 16 bits, which is right whatever the stream's depth.
bool labelFits(Format label, const Reading& reading, AVPixelFormat real) {
    // An RGB label is a frame the back end converted itself.
    const auto labelled = samplingOf(label == Format::Format_AYUV || label == Format::Format_AYUV_Premultiplied
                                         ? AV_PIX_FMT_YUV444P
                                         : reading.format);
    const auto stream = samplingOf(real);
    if (!labelled || !stream || labelled->rgb) return true;
    Sampling held = *labelled;
    const bool container = label == Format::Format_P010 || label == Format::Format_P016;
    if (container && held.depth > 8 && stream->depth > 8) held.depth = stream->depth;
    return held == *stream;
}

// How a frame is read as its stream's own format `real`, or none where
// libswscale cannot, or the frame would have to be RGB.
std::optional<Reading> readingOfStream(AVPixelFormat real) {
    const auto s = samplingOf(real);
    if (!s || s->rgb) return std::nullopt;
    Reading r{real};
    r.lengthsKnown = false;
    // The JPEG names are full-range YUV of the ordinary layouts.
    switch (real) {
        case AV_PIX_FMT_YUVJ420P:
            r.format = AV_PIX_FMT_YUV420P, r.fullRange = true;
            break;
        case AV_PIX_FMT_YUVJ422P:
            r.format = AV_PIX_FMT_YUV422P, r.fullRange = true;
            break;
        case AV_PIX_FMT_YUVJ444P:
            r.format = AV_PIX_FMT_YUV444P, r.fullRange = true;
            break;
        case AV_PIX_FMT_YUVJ440P:
            r.format = AV_PIX_FMT_YUV440P, r.fullRange = true;
            break;
        default:
            break;
    }
    if (!s->chroma) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(real);
        // Grey of one plane, little-endian where wider than a byte.
        if (d->nb_components != 1 || (s->depth > 8 && (d->flags & AV_PIX_FMT_FLAG_BE))) return std::nullopt;
        r.route = Reading::Route::grey;
    }
    if (!sws_isSupportedInput(r.format)) return std::nullopt;
    return r;
}

// The YUV format whose luma plane is the grey `format`'s, and the code of
// its neutral chroma.
std::pair<AVPixelFormat, int> yuvOfGrey(AVPixelFormat format) {
    switch (av_pix_fmt_desc_get(format)->comp[0].depth) {
        case 8:
            return {AV_PIX_FMT_YUV420P, 0x80};
        case 9:
            return {AV_PIX_FMT_YUV420P9LE, 0x100};
        case 10:
            return {AV_PIX_FMT_YUV420P10LE, 0x200};
        case 12:
            return {AV_PIX_FMT_YUV420P12LE, 0x800};
        case 14:
            return {AV_PIX_FMT_YUV420P14LE, 0x2000};
        default:
            return {AV_PIX_FMT_YUV420P16LE, 0x8000};
    }
}

// The colour matrix (an SWS_CS_ value) and range a frame was written with.
struct Colour {
    int matrix = SWS_CS_ITU709;
    bool full = false;
    bool operator==(const Colour&) const = default;
};

Colour colourOf(const QVideoFrameFormat& format) {
    Colour c;
    switch (format.colorSpace()) {
        case QVideoFrameFormat::ColorSpace_BT601:
            c.matrix = SWS_CS_ITU601;
            break;
        case QVideoFrameFormat::ColorSpace_BT2020:
            c.matrix = SWS_CS_BT2020;
            break;
        case QVideoFrameFormat::ColorSpace_BT709:
        case QVideoFrameFormat::ColorSpace_AdobeRgb:
            break;
        case QVideoFrameFormat::ColorSpace_Undefined:
            if (format.frameHeight() < 720) c.matrix = SWS_CS_ITU601;
            break;
    }
    c.full = format.colorRange() == QVideoFrameFormat::ColorRange_Full;
    return c;
}

// A block of `Memory`, given back when it goes.
class Block {
public:
    Block() = default;
    Block(VideoPicture::Memory memory, std::size_t bytes)
        : memory_(memory), size_(aligned(bytes)), data_(static_cast<std::uint8_t*>(memory.allocate(size_))) {
        if (!data_) size_ = 0;
    }
    ~Block() {
        if (data_) memory_.release(data_);
    }
    Block(Block&& other) noexcept
        : memory_(other.memory_), size_(std::exchange(other.size_, 0)), data_(std::exchange(other.data_, nullptr)) {}
    Block& operator=(Block&& other) noexcept {
        std::swap(memory_, other.memory_);
        std::swap(size_, other.size_);
        std::swap(data_, other.data_);
        return *this;
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Ownership handed to the caller, who releases it with `memory.release`.
    std::uint8_t* take() {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    VideoPicture::Memory memory_{};
    std::size_t size_ = 0;
    std::uint8_t* data_ = nullptr;
};

// `rows` rows of `rowBytes` each, `stride` apart: in a block of its own, of
// the size av_image_alloc gives it, unless it already is.
struct PlaneBuffer {
    Block block;
    int stride = 0;
    std::uint8_t* make(VideoPicture::Memory memory, int rowBytes, int rows) {
        const int wanted = int(aligned(std::size_t(rowBytes)));
        const std::size_t bytes = std::size_t(wanted) * std::size_t(rows) + kAlign;
        if (!block.data() || stride != wanted || block.size() != aligned(bytes)) {
            block = Block(memory, bytes);
            stride = wanted;
        }
        return block.data();
    }
};

// A picture's planes as libswscale takes them.
struct Planes {
    std::array<const std::uint8_t*, 4> data{};
    std::array<int, 4> stride{};
};

// The part of the frame that shows, in whole pixels, starting on a whole
// block of chroma samples (at most a pixel further out than the exact part).
QRect cropOf(const QRectF& shown, QSize size, AVPixelFormat format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int blockX = desc ? 1 << desc->log2_chroma_w : 1, blockY = desc ? 1 << desc->log2_chroma_h : 1;
    const auto whole = [](double v, int limit) { return std::clamp(int(std::lround(v)), 0, limit); };
    const int x0 = whole(shown.left(), size.width()) / blockX * blockX;
    const int y0 = whole(shown.top(), size.height()) / blockY * blockY;
    const int x1 = whole(shown.right(), size.width()), y1 = whole(shown.bottom(), size.height());
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// Libswscale contexts for the shapes of work, made again only when a shape
// changes, and the buffers a frame is copied or unpacked into.
struct VideoPicture::Scaler {
    explicit Scaler(Memory m) : memory(m) {}

    struct Shape {
        int srcW = 0, srcH = 0;
        AVPixelFormat src = AV_PIX_FMT_NONE;
        int dstW = 0, dstH = 0;
        AVPixelFormat dst = AV_PIX_FMT_NONE;
        std::optional<Colour> colour;  // none for RGB in and out
        bool operator==(const Shape&) const = default;
    };
    struct Pass {
        Pass() = default;
        ~Pass() { sws_freeContext(context); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        SwsContext* get(const Shape& s) {
            if (context && shape == s) return context;
            sws_freeContext(context);
            shape = s;
            // A source with a colour sample per pixel keeps it: by default
            // libswscale halves the colour across when it scales.
            const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(s.src);
            const int flags =
                SWS_BILINEAR | (desc && desc->log2_chroma_w == 0 ? SWS_FULL_CHR_H_INP | SWS_FULL_CHR_H_INT : 0);
            context = sws_getContext(s.srcW, s.srcH, s.src, s.dstW, s.dstH, s.dst, flags, nullptr, nullptr, nullptr);
            if (context && s.colour) {
                const int* coefficients = sws_getCoefficients(s.colour->matrix);
                // To full-range RGB; brightness, contrast and saturation as they are.
                if (sws_setColorspaceDetails(context, coefficients, s.colour->full ? 1 : 0,
                                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16) < 0) {
                    sws_freeContext(context);
                    context = nullptr;
                }
            }
            return context;
        }
        bool scale(const Shape& s, const Planes& from, std::uint8_t* const to[4], const int toStride[4]) {
            SwsContext* c = get(s);
            return c && sws_scale(c, from.data.data(), from.stride.data(), 0, s.srcH, to, toStride) == s.dstH;
        }
        SwsContext* context = nullptr;
        Shape shape;
    };

    // The planes of `frame` read as `r`, from the top left of `crop` on, in
    // place where they have the room libswscale reads past a row into and
    // copied where not; none where the frame has fewer planes than the
    // format, or a plane shorter than its rows need.
    std::optional<Planes> planesOf(const Mapped& frame, const Reading& r, QRect crop) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(r.format);
        const int count = av_pix_fmt_count_planes(r.format);
        if (!desc || count < 1 || count > frame.planeCount) return std::nullopt;
        const QSize size = frame.format.frameSize();
        std::array<int, 4> rowBytes{}, offset{}, cropBytes{};
        if (av_image_fill_linesizes(rowBytes.data(), r.format, size.width()) < 0 ||
            av_image_fill_linesizes(offset.data(), r.format, crop.x()) < 0 ||
            av_image_fill_linesizes(cropBytes.data(), r.format, crop.width()) < 0)
            return std::nullopt;
        Planes p;
        for (int i = 0; i < count; ++i) {
            const auto n = std::size_t(i);
            // Qt numbers YV12's planes as they lie: Y, V, U.
            const int plane = r.swapChroma && i > 0 ? 3 - i : i;
            const bool chroma = count > 1 && (i == 1 || i == 2);
            const int shift = chroma ? desc->log2_chroma_h : 0;
            const auto rowsOf = [shift](int height) { return (height + (1 << shift) - 1) >> shift; };
            const int rows = rowsOf(size.height()), cropRows = rowsOf(crop.height());
            const int stride = frame.bytesPerLine[std::size_t(plane)];
            const uchar* bits = frame.bits[std::size_t(plane)];
            const std::int64_t mapped = frame.mappedBytes[std::size_t(plane)];
            if (!bits || stride < rowBytes[n]) return std::nullopt;
            // Where the label is not the format read, Qt measured the planes
            // by the label; the decoder made them for the format, with room.
            const bool lengthKnown = r.lengthsKnown || i == 0;
            if (lengthKnown && mapped < std::int64_t(stride) * rows) return std::nullopt;
            const std::int64_t first = std::int64_t(crop.y() >> shift) * stride + offset[n];
            const std::uint8_t* start = bits + first;
            // The last row read, in whole groups from its start.
            const std::int64_t end = first + std::int64_t(cropRows - 1) * stride + std::int64_t(aligned(std::size_t(cropBytes[n])));
            if ((!lengthKnown || end <= mapped) && stride % kAlign == 0) {
                p.data[n] = start;
                p.stride[n] = stride;
                continue;
            }
            std::uint8_t* copy = copies[n].make(memory, cropBytes[n], cropRows);
            if (!copy) return std::nullopt;
            for (int y = 0; y < cropRows; ++y)
                std::memcpy(copy + std::ptrdiff_t(y) * copies[n].stride, start + std::ptrdiff_t(y) * stride,
                            std::size_t(cropBytes[n]));
            p.data[n] = copy;
            p.stride[n] = copies[n].stride;
        }
        return p;
    }

    // `from` (`size` pixels of `format`) into a new RGB32 picture of `target`.
    QImage toPicture(const Planes& from, QSize size, AVPixelFormat format, std::optional<Colour> colour, QSize target) {
        // Rows and an end of the room av_image_alloc gives: libswscale
        // writes whole groups of pixels past the end of a row.
        const int stride = int(aligned(std::size_t(target.width()) * 4));
        Block block(memory, std::size_t(stride) * std::size_t(target.height()) + kAlign);
        if (!block.data()) return {};
        std::uint8_t* to[4] = {block.data(), nullptr, nullptr, nullptr};
        const int toStride[4] = {stride, 0, 0, 0};
        // Qt's RGB32 is a native-endian 0xffRRGGBB word, as libswscale's RGB32.
        const Shape s{size.width(), size.height(), format, target.width(), target.height(), AV_PIX_FMT_RGB32, colour};
        if (!convert.scale(s, from, to, toStride)) return {};
        uchar* bits = block.take();
        return QImage(bits, target.width(), target.height(), stride, QImage::Format_RGB32, memory.release, bits);
    }

    // A, Y, U, V bytes: split into planes (as A, R, G, B into G, B, R), then
    // those read as Y, U and V.
    QImage ayuvToPicture(const Planes& from, QSize size, Colour colour, QSize target) {
        std::uint8_t* planes[3];
        for (std::size_t i = 0; i < 3; ++i) {
            planes[i] = planar[i].make(memory, size.width(), size.height());
            if (!planes[i]) return {};
        }
        const int stride = planar[0].stride;
        std::uint8_t* to[4] = {planes[0], planes[1], planes[2], nullptr};
        const int toStride[4] = {stride, stride, stride, 0};
        const Shape s{size.width(), size.height(), AV_PIX_FMT_ARGB, size.width(), size.height(), AV_PIX_FMT_GBRP, {}};
        if (!unpack.scale(s, from, to, toStride)) return {};
        Planes yuv;
        yuv.data = {planes[2], planes[0], planes[1], nullptr};
        yuv.stride = {stride, stride, stride, 0};
        return toPicture(yuv, size, AV_PIX_FMT_YUV444P, colour, target);
    }

    // Luma with planes of neutral chroma.
    QImage greyToPicture(const Planes& from, QSize size, AVPixelFormat format, Colour colour, QSize target) {
        const auto [yuv, middle] = yuvOfGrey(format);
        const bool wide = middle > 0xff;
        const int samples = (size.width() + 1) / 2, rows = (size.height() + 1) / 2;
        const int rowBytes = samples * (wide ? 2 : 1);
        if (neutralFormat != yuv || neutral.stride != int(aligned(std::size_t(rowBytes))) || neutralRows != rows) {
            std::uint8_t* bytes = neutral.make(memory, rowBytes, rows);
            if (!bytes) return {};
            // The whole block, so that a narrower frame of the same stride
            // finds its samples too.
            for (std::size_t i = 0; i < neutral.block.size(); i += wide ? 2 : 1) {
                bytes[i] = std::uint8_t(middle & 0xff);
                if (wide) bytes[i + 1] = std::uint8_t(middle >> 8);
            }
            neutralFormat = yuv, neutralRows = rows;
        }
        Planes planes = from;
        planes.data[1] = planes.data[2] = neutral.block.data();
        planes.stride[1] = planes.stride[2] = neutral.stride;
        return toPicture(planes, size, yuv, colour, target);
    }

    Memory memory;
    Pass convert, unpack;
    std::array<PlaneBuffer, 4> copies;
    std::array<PlaneBuffer, 3> planar;
    PlaneBuffer neutral;
    AVPixelFormat neutralFormat = AV_PIX_FMT_NONE;
    int neutralRows = 0;
};

namespace {

void* allocateAligned(std::size_t bytes) {
    return av_malloc(bytes);
}

}  // namespace

VideoPicture::VideoPicture() : VideoPicture(Memory{&allocateAligned, &av_free}) {}
VideoPicture::VideoPicture(Memory memory) : scaler_(std::make_unique<Scaler>(memory)) {}
VideoPicture::~VideoPicture() = default;

void VideoPicture::setStreamFormat(std::optional<VideoStreamFormat> stream) {
    stream_ = stream;
}

namespace {

// The part of a frame of `size` that shows on `target`, in the frame's pixels.
std::optional<QRectF> shownPart(QSize size, QSize target) {
    const auto fill = aspectFill(target.width(), target.height(), size.width(), size.height());
    if (!fill) return std::nullopt;
    const double scale = fill->width / size.width();
    return QRectF(-fill->x / scale, -fill->y / scale, target.width() / scale, target.height() / scale);
}

}  // namespace

QImage VideoPicture::render(const Mapped& frame, QSize target) {
    const QSize size = frame.format.frameSize();
    if (target.isEmpty() || size.isEmpty()) return {};
    const auto shown = shownPart(size, target);
    if (!shown) return {};
    const Format label = frame.format.pixelFormat();
    std::optional<Reading> reading = readingOf(label);
    if (stream_ && stream_->size == size) {
        const auto real = AVPixelFormat(stream_->pixelFormat);
        if (!reading || !labelFits(label, *reading, real)) reading = readingOfStream(real);
    }
    if (!reading) return {};
    const QRect crop = cropOf(*shown, size, reading->format);
    if (crop.isEmpty()) return {};
    const auto planes = scaler_->planesOf(frame, *reading, crop);
    if (!planes) return {};
    const bool rgb = av_pix_fmt_desc_get(reading->format)->flags & AV_PIX_FMT_FLAG_RGB;
    Colour colour = colourOf(frame.format);
    // Grey of no stated range is full range, as FFmpeg's encoders write it.
    const bool unstated = frame.format.colorRange() == QVideoFrameFormat::ColorRange_Unknown;
    colour.full = colour.full || reading->fullRange || (reading->route == Reading::Route::grey && unstated);
    switch (reading->route) {
        case Reading::Route::direct:
            return scaler_->toPicture(*planes, crop.size(), reading->format, rgb ? std::nullopt : std::optional(colour),
                                      target);
        case Reading::Route::ayuv:
            return scaler_->ayuvToPicture(*planes, crop.size(), colour, target);
        case Reading::Route::grey:
            return scaler_->greyToPicture(*planes, crop.size(), reading->format, colour, target);
    }
    return {};
}

QImage VideoPicture::render(const QVideoFrame& frame, QSize target) {
    if (!frame.isValid() || target.isEmpty() || frame.size().isEmpty()) return {};
    if (readingOf(frame.pixelFormat())) {
        QVideoFrame mapped = frame;
        if (!mapped.map(QVideoFrame::ReadOnly)) return {};
        Mapped planes;
        planes.format = frame.surfaceFormat();
        planes.planeCount = std::min(mapped.planeCount(), 4);
        for (int i = 0; i < planes.planeCount; ++i) {
            const auto n = std::size_t(i);
            planes.bits[n] = mapped.bits(i);
            planes.bytesPerLine[n] = mapped.bytesPerLine(i);
            planes.mappedBytes[n] = mapped.mappedBytes(i);
        }
        QImage picture = render(planes, target);
        mapped.unmap();
        return picture;
    }
    // A format libswscale is not told about: Qt converts it, libswscale scales.
    const QImage converted = frame.toImage().convertToFormat(QImage::Format_RGB32);
    if (converted.isNull() || converted.size() != frame.size()) return {};
    Mapped planes;
    // Qt's RGB32 words, as bytes in memory.
    planes.format = QVideoFrameFormat(converted.size(), Q_BYTE_ORDER == Q_LITTLE_ENDIAN
                                                            ? QVideoFrameFormat::Format_BGRX8888
                                                            : QVideoFrameFormat::Format_XRGB8888);
    planes.planeCount = 1;
    planes.bits[0] = converted.constBits();
    planes.bytesPerLine[0] = int(converted.bytesPerLine());
    planes.mappedBytes[0] = converted.sizeInBytes();
    return render(planes, target);
}

}  // namespace tarnwick
