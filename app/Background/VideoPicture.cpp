#include "Background/VideoPicture.h"

#include <QPainter>
#include <QRectF>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "Lock/LockBackgroundPlan.h"

namespace tarnwick {
namespace {

using Format = QVideoFrameFormat::PixelFormat;

// YUV to RGB in 16.16 fixed point, one table per term: a pixel is five
// lookups and a few adds, whatever the colour space and range.
struct YuvTables {
    std::array<int, 256> y{}, rv{}, gu{}, gv{}, bu{};
};

YuvTables tablesFor(const QVideoFrameFormat& format) {
    double kr = 0.2126, kb = 0.0722;
    switch (format.colorSpace()) {
        case QVideoFrameFormat::ColorSpace_BT601:
            kr = 0.299, kb = 0.114;
            break;
        case QVideoFrameFormat::ColorSpace_BT2020:
            kr = 0.2627, kb = 0.0593;
            break;
        case QVideoFrameFormat::ColorSpace_BT709:
        case QVideoFrameFormat::ColorSpace_AdobeRgb:
            break;
        case QVideoFrameFormat::ColorSpace_Undefined:
            if (format.frameHeight() < 720) kr = 0.299, kb = 0.114;
            break;
    }
    const double kg = 1 - kr - kb;
    const bool full = format.colorRange() == QVideoFrameFormat::ColorRange_Full;
    const double yScale = full ? 1 : 255.0 / 219, cScale = full ? 1 : 255.0 / 224;
    const int yOffset = full ? 0 : 16;
    constexpr double one = 65536;
    YuvTables t;
    for (int i = 0; i < 256; ++i) {
        const double c = (i - 128) * cScale;
        t.y[std::size_t(i)] = int(std::lround((i - yOffset) * yScale * one)) + (1 << 15);
        t.rv[std::size_t(i)] = int(std::lround(2 * (1 - kr) * c * one));
        t.bu[std::size_t(i)] = int(std::lround(2 * (1 - kb) * c * one));
        t.gu[std::size_t(i)] = int(std::lround(2 * kb * (1 - kb) / kg * c * one));
        t.gv[std::size_t(i)] = int(std::lround(2 * kr * (1 - kr) / kg * c * one));
    }
    return t;
}

inline std::uint32_t channel(int fixed) {
    return std::uint32_t(std::clamp(fixed >> 16, 0, 255));
}

inline QRgb toRgb(const YuvTables& t, unsigned y, unsigned u, unsigned v) {
    const int luma = t.y[y];
    return 0xff000000u | channel(luma + t.rv[v]) << 16 | channel(luma - t.gu[u] - t.gv[v]) << 8 |
           channel(luma + t.bu[u]);
}

// Where each sample of a format lies. Samples wider than a byte are read as
// little-endian 16-bit words and brought to 8 bits by `shift`.
struct Layout {
    enum class Kind { planar, semiPlanar, packed422, packed444, grey, rgb32 } kind = Kind::planar;
    int chromaShiftX = 1, chromaShiftY = 1;  // 4:2:0
    int bytes = 1, shift = 0;
    bool swapChroma = false;  // V before U
    // Packed formats: where Y (of the even pixel, for 4:2:2), U and V sit in
    // each four bytes; for RGB, where red, green and blue do.
    int y0 = 0, u = 1, v = 3;
};

std::optional<Layout> layoutOf(Format format) {
    using K = Layout::Kind;
    switch (format) {
        case Format::Format_YUV420P:
            return Layout{};
        case Format::Format_YV12:
            return Layout{.swapChroma = true};
        case Format::Format_YUV422P:
            return Layout{.chromaShiftY = 0};
        case Format::Format_YUV420P10:
            return Layout{.bytes = 2, .shift = 2};
        case Format::Format_NV12:
            return Layout{.kind = K::semiPlanar};
        case Format::Format_NV21:
            return Layout{.kind = K::semiPlanar, .swapChroma = true};
        case Format::Format_P010:
        case Format::Format_P016:
            return Layout{.kind = K::semiPlanar, .bytes = 2, .shift = 8};
        case Format::Format_YUYV:
            return Layout{.kind = K::packed422, .y0 = 0, .u = 1, .v = 3};
        case Format::Format_UYVY:
            return Layout{.kind = K::packed422, .y0 = 1, .u = 0, .v = 2};
        case Format::Format_AYUV:
        case Format::Format_AYUV_Premultiplied:
            // A, Y, U, V; a background is opaque, so the alpha is not used.
            return Layout{.kind = K::packed444, .y0 = 1, .u = 2, .v = 3};
        // Packed RGB by byte order; a background is opaque, so alpha is not used.
        case Format::Format_ARGB8888:
        case Format::Format_ARGB8888_Premultiplied:
        case Format::Format_XRGB8888:
            return Layout{.kind = K::rgb32, .y0 = 1, .u = 2, .v = 3};
        case Format::Format_BGRA8888:
        case Format::Format_BGRA8888_Premultiplied:
        case Format::Format_BGRX8888:
            return Layout{.kind = K::rgb32, .y0 = 2, .u = 1, .v = 0};
        case Format::Format_ABGR8888:
        case Format::Format_XBGR8888:
            return Layout{.kind = K::rgb32, .y0 = 3, .u = 2, .v = 1};
        case Format::Format_RGBA8888:
        case Format::Format_RGBX8888:
            return Layout{.kind = K::rgb32, .y0 = 0, .u = 1, .v = 2};
        case Format::Format_Y8:
            return Layout{.kind = K::grey};
        case Format::Format_Y16:
            return Layout{.kind = K::grey, .bytes = 2, .shift = 8};
        default:
            return std::nullopt;
    }
}

// Plane `plane` of a mapped frame, or null where the frame has fewer planes
// or the plane is shorter than the frame's rows need.
const uchar* planeOf(const QVideoFrame& frame, int plane, int rows) {
    if (plane >= frame.planeCount()) return nullptr;
    const uchar* bits = frame.bits(plane);
    if (!bits || frame.bytesPerLine(plane) <= 0 ||
        std::int64_t(frame.mappedBytes(plane)) < std::int64_t(frame.bytesPerLine(plane)) * rows)
        return nullptr;
    return bits;
}

inline unsigned sample(const uchar* at, int bytes, int shift) {
    if (bytes == 1) return *at;
    return unsigned(std::min(255, (at[0] | at[1] << 8) >> shift));
}

// Converts every `step`-th pixel of `crop` (in the frame's pixels) into a new
// RGB32 image of ceil(crop / step) pixels. Null where the mapped frame is
// not as the format says.
QImage convertYuv(const QVideoFrame& frame, const Layout& l, const QRect& crop, int step) {
    const int w = frame.width(), h = frame.height();
    const int chromaRows = l.kind == Layout::Kind::planar || l.kind == Layout::Kind::semiPlanar
                               ? (h + (1 << l.chromaShiftY) - 1) >> l.chromaShiftY
                               : 0;
    const uchar* p0 = planeOf(frame, 0, h);
    const uchar* p1 = chromaRows ? planeOf(frame, 1, chromaRows) : nullptr;
    const uchar* p2 = l.kind == Layout::Kind::planar ? planeOf(frame, 2, chromaRows) : nullptr;
    if (!p0 || (chromaRows && !p1) || (l.kind == Layout::Kind::planar && !p2)) return {};
    const int s0 = frame.bytesPerLine(0);
    const int s1 = chromaRows ? frame.bytesPerLine(1) : 0;
    const int s2 = p2 ? frame.bytesPerLine(2) : 0;
    // Rows must hold the samples their width needs.
    const int cw = (w + (1 << l.chromaShiftX) - 1) >> l.chromaShiftX;
    const bool fourBytes = l.kind == Layout::Kind::packed444 || l.kind == Layout::Kind::rgb32;
    const int rowBytes = l.kind == Layout::Kind::packed422 ? ((w + 1) / 2) * 4 : fourBytes ? w * 4 : w * l.bytes;
    if (s0 < rowBytes) return {};
    if (l.kind == Layout::Kind::planar && (s1 < cw * l.bytes || s2 < cw * l.bytes)) return {};
    if (l.kind == Layout::Kind::semiPlanar && s1 < cw * 2 * l.bytes) return {};

    const YuvTables t = l.kind == Layout::Kind::rgb32 ? YuvTables{} : tablesFor(frame.surfaceFormat());
    const QSize out((crop.width() + step - 1) / step, (crop.height() + step - 1) / step);
    QImage image(out, QImage::Format_RGB32);
    if (image.isNull()) return {};
    const uchar* uPlane = l.swapChroma ? p2 : p1;
    const uchar* vPlane = l.swapChroma ? p1 : p2;
    const int su = l.swapChroma ? s2 : s1, sv = l.swapChroma ? s1 : s2;
    for (int row = 0; row < out.height(); ++row) {
        const int sy = crop.y() + row * step;
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
        const uchar* yRow = p0 + std::ptrdiff_t(sy) * s0;
        const int cy = sy >> l.chromaShiftY;
        std::ptrdiff_t sx = crop.x();
        switch (l.kind) {
            case Layout::Kind::planar: {
                const uchar* uRow = uPlane + std::ptrdiff_t(cy) * su;
                const uchar* vRow = vPlane + std::ptrdiff_t(cy) * sv;
                for (int col = 0; col < out.width(); ++col, sx += step) {
                    const std::ptrdiff_t cx = (sx >> l.chromaShiftX) * l.bytes;
                    line[col] = toRgb(t, sample(yRow + sx * l.bytes, l.bytes, l.shift),
                                      sample(uRow + cx, l.bytes, l.shift), sample(vRow + cx, l.bytes, l.shift));
                }
                break;
            }
            case Layout::Kind::semiPlanar: {
                const uchar* cRow = p1 + std::ptrdiff_t(cy) * s1;
                const int uAt = l.swapChroma ? l.bytes : 0, vAt = l.swapChroma ? 0 : l.bytes;
                for (int col = 0; col < out.width(); ++col, sx += step) {
                    const uchar* c = cRow + (sx >> 1) * 2 * l.bytes;
                    line[col] = toRgb(t, sample(yRow + sx * l.bytes, l.bytes, l.shift),
                                      sample(c + uAt, l.bytes, l.shift), sample(c + vAt, l.bytes, l.shift));
                }
                break;
            }
            case Layout::Kind::packed422:
                for (int col = 0; col < out.width(); ++col, sx += step) {
                    const uchar* pair = yRow + (sx >> 1) * 4;
                    line[col] = toRgb(t, pair[l.y0 + (sx & 1) * 2], pair[l.u], pair[l.v]);
                }
                break;
            case Layout::Kind::packed444:
                for (int col = 0; col < out.width(); ++col, sx += step) {
                    const uchar* px = yRow + sx * 4;
                    line[col] = toRgb(t, px[l.y0], px[l.u], px[l.v]);
                }
                break;
            case Layout::Kind::grey:
                for (int col = 0; col < out.width(); ++col, sx += step)
                    line[col] = toRgb(t, sample(yRow + sx * l.bytes, l.bytes, l.shift), 128, 128);
                break;
            case Layout::Kind::rgb32:
                for (int col = 0; col < out.width(); ++col, sx += step) {
                    const uchar* px = yRow + sx * 4;
                    line[col] = qRgb(px[l.y0], px[l.u], px[l.v]);
                }
                break;
        }
    }
    return image;
}

// A coordinate that misses a whole pixel by rounding alone is that pixel.
double snapped(double v) {
    const double whole = std::round(v);
    return std::abs(v - whole) < 1e-6 ? whole : v;
}

}  // namespace

QImage VideoPicture::render(const QVideoFrame& frame, QSize target) {
    if (!frame.isValid() || target.isEmpty() || frame.size().isEmpty()) return {};
    const QSize size = frame.size();
    const auto fill = aspectFill(target.width(), target.height(), size.width(), size.height());
    if (!fill) return {};
    // The part of the frame that shows, in its own pixels.
    const double scale = fill->width / size.width();
    const QRectF shown(snapped(-fill->x / scale), snapped(-fill->y / scale), snapped(target.width() / scale),
                       snapped(target.height() / scale));
    const QRect crop = shown.toAlignedRect() & QRect(QPoint(0, 0), size);

    QVideoFrame mapped = frame;
    QImage source;
    int step = 1;
    if (const auto layout = layoutOf(frame.pixelFormat())) {
        // Far larger than the target, every second (third, ...) pixel is
        // enough to scale from: the rest would be averaged away.
        step = std::max(1, int(std::min(shown.width() / target.width(), shown.height() / target.height()) / 2));
        if (!mapped.map(QVideoFrame::ReadOnly)) return {};
        source = convertYuv(mapped, *layout, crop, step);
        mapped.unmap();
    } else {
        source = frame.toImage();
        if (!source.isNull()) source = source.copy(crop).convertToFormat(QImage::Format_RGB32);
    }
    if (source.isNull()) return {};
    // What shows of the frame, in the converted picture's pixels.
    const QRectF from((shown.x() - crop.x()) / step, (shown.y() - crop.y()) / step, shown.width() / step,
                      shown.height() / step);
    if (source.size() == target && from == QRectF(QPointF(0, 0), QSizeF(target))) return source;
    QImage picture(target, QImage::Format_RGB32);
    if (picture.isNull()) return {};
    picture.fill(Qt::black);
    QPainter p(&picture);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(QPointF(0, 0), QSizeF(target)), source, from);
    return picture;
}

}  // namespace tarnwick
