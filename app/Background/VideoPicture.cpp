#include "Background/VideoPicture.h"

#include <QRectF>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "Lock/LockBackgroundPlan.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace tarnwick {
namespace {

using Format = QVideoFrameFormat::PixelFormat;

// How libswscale reads a frame of a Qt format.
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
};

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

// A picture's planes as libswscale takes them.
struct Planes {
    std::array<const std::uint8_t*, 4> data{};
    std::array<int, 4> stride{};
};

// The planes of a mapped frame, from `at` on, or none where the frame has
// fewer planes than its format, or a plane shorter than its rows need.
std::optional<Planes> planesOf(const QVideoFrame& frame, const Reading& r, QPoint at) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(r.format);
    const int count = av_pix_fmt_count_planes(r.format);
    if (!desc || count < 1 || count > frame.planeCount()) return std::nullopt;
    std::array<int, 4> rowBytes{}, offset{};
    if (av_image_fill_linesizes(rowBytes.data(), r.format, frame.width()) < 0 ||
        av_image_fill_linesizes(offset.data(), r.format, at.x()) < 0)
        return std::nullopt;
    Planes p;
    for (int i = 0; i < count; ++i) {
        // Qt numbers YV12's planes as they lie: Y, V, U.
        const int plane = r.swapChroma && i > 0 ? 3 - i : i;
        const bool chroma = count > 1 && (i == 1 || i == 2);
        const int shift = chroma ? desc->log2_chroma_h : 0;
        const int rows = (frame.height() + (1 << shift) - 1) >> shift;
        const int stride = frame.bytesPerLine(plane);
        const uchar* bits = frame.bits(plane);
        if (!bits || stride < rowBytes[std::size_t(i)] ||
            std::int64_t(frame.mappedBytes(plane)) < std::int64_t(stride) * rows)
            return std::nullopt;
        p.data[std::size_t(i)] = bits + std::ptrdiff_t(at.y() >> shift) * stride + offset[std::size_t(i)];
        p.stride[std::size_t(i)] = stride;
    }
    return p;
}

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

// A libswscale context for one shape of work, made again only when the shape
// changes, and a place for the planes of a format read in two passes.
struct VideoPicture::Scaler {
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

    // `from` (`size` pixels of `format`) into a new RGB32 picture of `target`.
    QImage toPicture(const Planes& from, QSize size, AVPixelFormat format, std::optional<Colour> colour, QSize target) {
        // libswscale's fastest path (YUV to RGB at the same size) writes
        // rows in whole groups of 8 pixels, and leaves the last few of a row
        // unwritten where the row has no room for a whole group.
        const int room = (target.width() + 7) / 8 * 8;
        QImage picture(room, target.height(), QImage::Format_RGB32);
        if (picture.isNull()) return {};
        std::uint8_t* to[4] = {picture.bits(), nullptr, nullptr, nullptr};
        const int toStride[4] = {int(picture.bytesPerLine()), 0, 0, 0};
        // Qt's RGB32 is a native-endian 0xffRRGGBB word, as libswscale's RGB32.
        const Shape s{size.width(), size.height(), format, target.width(), target.height(), AV_PIX_FMT_RGB32, colour};
        if (!convert.scale(s, from, to, toStride)) return {};
        return room == target.width() ? picture : picture.copy(QRect(QPoint(0, 0), target));
    }

    // A, Y, U, V bytes: split into planes (as A, R, G, B into G, B, R), then
    // those read as Y, U and V.
    QImage ayuvToPicture(const Planes& from, QSize size, Colour colour, QSize target) {
        const std::size_t plane = std::size_t(size.width()) * std::size_t(size.height());
        planar.resize(plane * 3);
        std::uint8_t* g = planar.data();
        std::uint8_t* b = g + plane;
        std::uint8_t* r = b + plane;
        std::uint8_t* to[4] = {g, b, r, nullptr};
        const int toStride[4] = {size.width(), size.width(), size.width(), 0};
        const Shape s{size.width(), size.height(), AV_PIX_FMT_ARGB, size.width(), size.height(), AV_PIX_FMT_GBRP, {}};
        if (!unpack.scale(s, from, to, toStride)) return {};
        Planes yuv;
        yuv.data = {r, g, b, nullptr};
        yuv.stride = {size.width(), size.width(), size.width(), 0};
        return toPicture(yuv, size, AV_PIX_FMT_YUV444P, colour, target);
    }

    // Luma (8 or 16 bits) with planes of neutral chroma.
    QImage greyToPicture(const Planes& from, QSize size, AVPixelFormat format, Colour colour, QSize target) {
        const bool wide = format == AV_PIX_FMT_GRAY16LE;
        const int samples = (size.width() + 1) / 2, rows = (size.height() + 1) / 2;
        const int stride = samples * (wide ? 2 : 1);
        neutral.resize(std::size_t(stride) * std::size_t(rows));
        if (wide) {
            for (std::size_t i = 0; i + 1 < neutral.size(); i += 2) neutral[i] = 0x00, neutral[i + 1] = 0x80;
        } else {
            std::fill(neutral.begin(), neutral.end(), std::uint8_t(0x80));
        }
        Planes yuv = from;
        yuv.data[1] = yuv.data[2] = neutral.data();
        yuv.stride[1] = yuv.stride[2] = stride;
        return toPicture(yuv, size, wide ? AV_PIX_FMT_YUV420P16LE : AV_PIX_FMT_YUV420P, colour, target);
    }

    Pass convert, unpack;
    std::vector<std::uint8_t> planar, neutral;
};

VideoPicture::VideoPicture() : scaler_(std::make_unique<Scaler>()) {}
VideoPicture::~VideoPicture() = default;

QImage VideoPicture::render(const QVideoFrame& frame, QSize target) {
    if (!frame.isValid() || target.isEmpty() || frame.size().isEmpty()) return {};
    const QSize size = frame.size();
    const auto fill = aspectFill(target.width(), target.height(), size.width(), size.height());
    if (!fill) return {};
    // The part of the frame that shows, in its own pixels.
    const double scale = fill->width / size.width();
    const QRectF shown(-fill->x / scale, -fill->y / scale, target.width() / scale, target.height() / scale);

    if (const auto reading = readingOf(frame.pixelFormat())) {
        const QRect crop = cropOf(shown, size, reading->format);
        if (crop.isEmpty()) return {};
        QVideoFrame mapped = frame;
        if (!mapped.map(QVideoFrame::ReadOnly)) return {};
        QImage picture;
        if (const auto planes = planesOf(mapped, *reading, crop.topLeft())) {
            const bool rgb = av_pix_fmt_desc_get(reading->format)->flags & AV_PIX_FMT_FLAG_RGB;
            const Colour colour = colourOf(frame.surfaceFormat());
            switch (reading->route) {
                case Reading::Route::direct:
                    picture = scaler_->toPicture(*planes, crop.size(), reading->format,
                                                 rgb ? std::nullopt : std::optional(colour), target);
                    break;
                case Reading::Route::ayuv:
                    picture = scaler_->ayuvToPicture(*planes, crop.size(), colour, target);
                    break;
                case Reading::Route::grey:
                    picture = scaler_->greyToPicture(*planes, crop.size(), reading->format, colour, target);
                    break;
            }
        }
        mapped.unmap();
        return picture;
    }
    // A format libswscale is not told about: Qt converts it, libswscale scales.
    const QImage converted = frame.toImage().convertToFormat(QImage::Format_RGB32);
    if (converted.isNull()) return {};
    const QRect crop = cropOf(shown, size, AV_PIX_FMT_0RGB32);
    if (crop.isEmpty() || converted.size() != size) return {};
    Planes planes;
    planes.data[0] = converted.constBits() + std::ptrdiff_t(crop.y()) * converted.bytesPerLine() + crop.x() * 4;
    planes.stride[0] = int(converted.bytesPerLine());
    // Read as having no alpha, so that libswscale writes an opaque one.
    return scaler_->toPicture(planes, crop.size(), AV_PIX_FMT_0RGB32, std::nullopt, target);
}

}  // namespace tarnwick
