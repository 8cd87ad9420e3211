#include "linux/X11ScreenCapture.h"

#include <xcb/xcb.h>

#include "linux/Xcb.h"

#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarnwick {

// Over xcb rather than Xlib: the pixels are read on a worker thread, and
// xcb reports each request's error to its caller instead of through Xlib's
// one process-wide error handler, which the GUI thread's own X code swaps.
struct X11ScreenCapture::Connection {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::uint8_t depth = 0;
    // How the server lays out a pixel of the root's depth in an image.
    int bitsPerPixel = 0;
    int scanlinePad = 0;
    bool lsbFirst = true;
    std::uint32_t redMask = 0, greenMask = 0, blueMask = 0;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;
    ~Connection() {
        if (connection) xcb_disconnect(connection);
    }

    bool open(const std::string& name) {
        const XcbScreen display = connectToScreen(name);
        connection = display.connection;
        if (!connection) return false;
        const xcb_setup_t* setup = xcb_get_setup(connection);
        const xcb_screen_t* screen = display.screen;
        root = screen->root;
        depth = screen->root_depth;
        lsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
        for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
            if (formats.data->depth == depth) {
                bitsPerPixel = formats.data->bits_per_pixel;
                scanlinePad = formats.data->scanline_pad;
            }
        }
        for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
                if (visuals.data->visual_id != screen->root_visual) continue;
                redMask = visuals.data->red_mask;
                greenMask = visuals.data->green_mask;
                blueMask = visuals.data->blue_mask;
            }
        }
        return bitsPerPixel > 0 && scanlinePad > 0;
    }

    bool usable() const { return connection && !xcb_connection_has_error(connection); }

    // Writes `rows` rows of server pixels into `result` from row `top` on; false when `data` is short.
    bool convert(const std::uint8_t* data, std::size_t length, QImage& result, int top, int rows) const {
        const int width = result.width();
        const std::size_t stride =
            (std::size_t(width) * std::size_t(bitsPerPixel) + std::size_t(scanlinePad) - 1) / std::size_t(scanlinePad) *
            std::size_t(scanlinePad) / 8;
        if (length < stride * std::size_t(rows)) return false;
        const int bytesPerPixel = bitsPerPixel / 8;
        if (bitsPerPixel % 8 || bytesPerPixel < 1 || bytesPerPixel > 4 || !redMask || !greenMask || !blueMask)
            return false;
        // The usual true-colour layout reads row by row; any other pixel by pixel.
        const bool direct = bitsPerPixel == 32 && lsbFirst && redMask == 0xff0000 && greenMask == 0x00ff00 &&
                            blueMask == 0x0000ff;
        const auto channel = [](std::uint32_t pixel, std::uint32_t mask) {
            int shift = 0;
            while (!((mask >> shift) & 1)) ++shift;
            const std::uint32_t max = mask >> shift;
            return int(((pixel & mask) >> shift) * 255 / max);
        };
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* in = data + stride * std::size_t(y);
            auto* row = reinterpret_cast<QRgb*>(result.scanLine(top + y));
            if (direct) {
                std::memcpy(row, in, std::size_t(width) * 4);
                for (int x = 0; x < width; ++x) row[x] |= 0xff000000u;
                continue;
            }
            for (int x = 0; x < width; ++x, in += bytesPerPixel) {
                std::uint32_t pixel = 0;
                for (int b = 0; b < bytesPerPixel; ++b) {
                    const int shift = lsbFirst ? 8 * b : 8 * (bytesPerPixel - 1 - b);
                    pixel |= std::uint32_t(in[b]) << shift;
                }
                row[x] = qRgb(channel(pixel, redMask), channel(pixel, greenMask), channel(pixel, blueMask));
            }
        }
        return true;
    }
};

namespace {

// What one read asks the display for at most.
constexpr int kBandBytes = 256 * 1024;

class X11ScreenSnapshot final : public ScreenSnapshot {
public:
    X11ScreenSnapshot(std::shared_ptr<X11ScreenCapture::Connection> connection, xcb_pixmap_t pixmap, QSize size)
        : connection_(std::move(connection)), pixmap_(pixmap), size_(size) {}
    ~X11ScreenSnapshot() override {
        // What the screen showed is not kept on the display once read, nor
        // its memory: a screen-sized picture held between two locks would
        // stay with the server all the while the screen is unlocked.
        if (!connection_->usable()) return;
        xcb_free_pixmap(connection_->connection, pixmap_);
        xcb_flush(connection_->connection);
    }
    X11ScreenSnapshot(const X11ScreenSnapshot&) = delete;
    X11ScreenSnapshot& operator=(const X11ScreenSnapshot&) = delete;

    QImage read() override {
        if (!connection_->usable()) return {};
        xcb_connection_t* c = connection_->connection;
        QImage image(size_, QImage::Format_RGB32);
        if (image.isNull()) return {};
        // A band at a time, each asked for once the last is in: the display
        // serves other programs (the lock among them) between two bands
        // instead of sending a whole screen at once.
        const int rowBytes = std::max(1, size_.width() * std::max(1, connection_->bitsPerPixel / 8));
        const int bandRows = std::clamp(kBandBytes / rowBytes, 1, size_.height());
        for (int top = 0; top < size_.height(); top += bandRows) {
            const int rows = std::min(bandRows, size_.height() - top);
            xcb_generic_error_t* error = nullptr;
            xcb_get_image_reply_t* reply =
                xcb_get_image_reply(c,
                                    xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, 0, std::int16_t(top),
                                                  std::uint16_t(size_.width()), std::uint16_t(rows), ~0u),
                                    &error);
            std::free(error);
            if (!reply) return {};
            const bool converted =
                reply->depth == connection_->depth &&
                connection_->convert(xcb_get_image_data(reply), std::size_t(xcb_get_image_data_length(reply)), image,
                                     top, rows);
            std::free(reply);
            if (!converted) return {};
        }
        return image;
    }

    QImage sample(QSize grid) override {
        if (grid.isEmpty() || !connection_->usable()) return {};
        xcb_connection_t* c = connection_->connection;
        // Every point is asked for before any answer is awaited: one round trip for all.
        std::vector<xcb_get_image_cookie_t> asked;
        asked.reserve(std::size_t(grid.width()) * std::size_t(grid.height()));
        for (int j = 0; j < grid.height(); ++j) {
            for (int i = 0; i < grid.width(); ++i) {
                const QPoint at = samplePoint(size_, grid, i, j);
                asked.push_back(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, std::int16_t(at.x()),
                                              std::int16_t(at.y()), 1, 1, ~0u));
            }
        }
        QImage out(grid, QImage::Format_RGB32);
        QImage point(1, 1, QImage::Format_RGB32);
        bool complete = !out.isNull() && !point.isNull();
        for (std::size_t k = 0; k < asked.size(); ++k) {
            xcb_generic_error_t* error = nullptr;
            xcb_get_image_reply_t* reply = xcb_get_image_reply(c, asked[k], &error);
            std::free(error);
            // Every answer is taken, also after a failure: none is left unread.
            complete = complete && reply && reply->depth == connection_->depth &&
                       connection_->convert(xcb_get_image_data(reply), std::size_t(xcb_get_image_data_length(reply)),
                                            point, 0, 1);
            std::free(reply);
            if (complete) out.setPixel(int(k) % grid.width(), int(k) / grid.width(), point.pixel(0, 0));
        }
        return complete ? out : QImage();
    }

private:
    std::shared_ptr<X11ScreenCapture::Connection> connection_;
    xcb_pixmap_t pixmap_;
    QSize size_;
};

// A cheap request on the GUI's connection: its answer comes after the
// display has handled every request the GUI sent before it.
class X11DisplayMark final : public DisplayMark {
public:
    explicit X11DisplayMark(xcb_connection_t* connection)
        : connection_(connection), cookie_(xcb_get_input_focus(connection)) {
        xcb_flush(connection_);
    }
    ~X11DisplayMark() override {
        if (!waited_) xcb_discard_reply(connection_, cookie_.sequence);
    }
    X11DisplayMark(const X11DisplayMark&) = delete;
    X11DisplayMark& operator=(const X11DisplayMark&) = delete;

    void wait() override {
        if (waited_) return;
        waited_ = true;
        std::free(xcb_get_input_focus_reply(connection_, cookie_, nullptr));
    }

private:
    xcb_connection_t* connection_;
    xcb_get_input_focus_cookie_t cookie_;
    bool waited_ = false;
};

// Whether a checked request failed; the error is freed.
bool failed(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    std::free(error);
    return error != nullptr;
}

}  // namespace

std::unique_ptr<DisplayMark> X11ScreenCapture::markShown() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* gui = x11 ? x11->connection() : nullptr;
    if (!gui || xcb_connection_has_error(gui)) return nullptr;
    return std::make_unique<X11DisplayMark>(gui);
}

X11ScreenCapture::X11ScreenCapture(std::string displayName) : displayName_(std::move(displayName)) {}
X11ScreenCapture::~X11ScreenCapture() = default;

std::vector<std::unique_ptr<ScreenSnapshot>> X11ScreenCapture::snapshots(const std::vector<QRect>& areas) {
    std::vector<std::unique_ptr<ScreenSnapshot>> result(areas.size());
    if (!connection_) {
        connection_ = std::make_shared<Connection>();
        if (!connection_->open(displayName_)) return result;
    }
    if (!connection_->usable() || !connection_->bitsPerPixel) return result;
    xcb_connection_t* c = connection_->connection;
    // The root's size now, not at connection time: monitors come and go.
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, connection_->root), nullptr);
    if (!geometry) return result;
    const QRect root(0, 0, geometry->width, geometry->height);
    std::free(geometry);

    // Every copy is asked for before any answer is awaited: one round trip for all.
    struct Copy {
        std::size_t index;
        QRect area;
        xcb_pixmap_t pixmap;
        xcb_void_cookie_t made, copied;
    };
    std::vector<Copy> copies;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    // The root's children are copied with it: that is what the monitors show.
    const std::uint32_t values[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 0};
    xcb_create_gc(c, gc, connection_->root, XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES, values);
    for (std::size_t i = 0; i < areas.size(); ++i) {
        const QRect bounded = areas[i].intersected(root);
        if (bounded.isEmpty()) continue;
        Copy copy{i, bounded, xcb_generate_id(c), {}, {}};
        copy.made = xcb_create_pixmap_checked(c, connection_->depth, copy.pixmap, connection_->root,
                                              std::uint16_t(bounded.width()), std::uint16_t(bounded.height()));
        copy.copied = xcb_copy_area_checked(c, connection_->root, copy.pixmap, gc, std::int16_t(bounded.x()),
                                            std::int16_t(bounded.y()), 0, 0, std::uint16_t(bounded.width()),
                                            std::uint16_t(bounded.height()));
        copies.push_back(copy);
    }
    xcb_free_gc(c, gc);
    // Waiting for the answers is what makes the copies older than any window shown after.
    for (const Copy& copy : copies) {
        const bool madeFailed = failed(c, copy.made);
        const bool copyFailed = failed(c, copy.copied);
        if (madeFailed) continue;
        // A snapshot whose copy failed gives nothing; going, it frees its pixmap.
        auto taken = std::make_unique<X11ScreenSnapshot>(connection_, copy.pixmap, copy.area.size());
        if (!copyFailed) result[copy.index] = std::move(taken);
    }
    // Errors of the requests not checked above would pile up unread.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
    return result;
}

}  // namespace tarnwick
