#include "linux/X11ScreenCapture.h"

#include <cstring>

// Xlib last: its macros (None, Bool, ...) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarnwick {

struct X11ScreenCapture::Connection {
    Display* display = nullptr;
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

X11ScreenCapture::X11ScreenCapture() = default;
X11ScreenCapture::~X11ScreenCapture() = default;

namespace {

// Errors from a capture (a monitor gone between the lookup and the read) must
// not end the program through Xlib's default handler.
int ignoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

QImage X11ScreenCapture::capture(const QRect& area) {
    if (area.isEmpty()) return {};
    if (!connection_) {
        connection_ = std::make_unique<Connection>();
        connection_->display = XOpenDisplay(nullptr);
    }
    Display* d = connection_->display;
    if (!d) return {};
    const Window root = DefaultRootWindow(d);
    XWindowAttributes rootAttributes{};
    if (!XGetWindowAttributes(d, root, &rootAttributes)) return {};
    const QRect bounded = area.intersected(QRect(0, 0, rootAttributes.width, rootAttributes.height));
    if (bounded.isEmpty()) return {};

    auto* previous = XSetErrorHandler(ignoreError);
    XImage* image = XGetImage(d, root, bounded.x(), bounded.y(), static_cast<unsigned>(bounded.width()),
                              static_cast<unsigned>(bounded.height()), AllPlanes, ZPixmap);
    XSync(d, False);
    XSetErrorHandler(previous);
    if (!image) return {};

    QImage result;
    // The usual true-colour layout reads row by row; any other is read pixel by pixel.
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                        image->green_mask == 0x00ff00 && image->blue_mask == 0x0000ff &&
                        image->byte_order == LSBFirst;
    result = QImage(bounded.size(), QImage::Format_RGB32);
    if (!result.isNull()) {
        for (int y = 0; y < bounded.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(result.scanLine(y));
            if (direct) {
                std::memcpy(row, image->data + std::ptrdiff_t(y) * image->bytes_per_line,
                            std::size_t(bounded.width()) * 4);
                for (int x = 0; x < bounded.width(); ++x) row[x] |= 0xff000000u;
                continue;
            }
            for (int x = 0; x < bounded.width(); ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                const auto channel = [p](unsigned long mask) {
                    if (!mask) return 0;
                    int shift = 0;
                    while (!((mask >> shift) & 1)) ++shift;
                    const unsigned long max = mask >> shift;
                    return int(((p & mask) >> shift) * 255 / max);
                };
                row[x] = qRgb(channel(image->red_mask), channel(image->green_mask), channel(image->blue_mask));
            }
        }
    }
    XDestroyImage(image);
    return result;
}

}  // namespace tarnwick
