#include "linux/X11ScreenCapture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

// Xlib last: its macros (None, Bool, ...) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace tarnwick {
namespace {

// Errors from a capture (a monitor gone between the lookup and the read, a
// server that cannot share memory with us) must not end the program through
// Xlib's default handler; they make the capture fail instead.
thread_local bool captureFailed = false;
int noteError(Display*, XErrorEvent*) {
    captureFailed = true;
    return 0;
}

}  // namespace

// One connection, and one shared-memory segment kept from capture to capture:
// over shared memory the pixels need not travel through the socket, and a
// kept segment is not paged in afresh for every lock.
struct X11ScreenCapture::Connection {
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;
    Display* display = nullptr;
    bool sharedMemory = false;
    XShmSegmentInfo segment{};
    std::size_t segmentBytes = 0;
    bool attached = false;

    ~Connection() {
        releaseSegment();
        if (display) XCloseDisplay(display);
    }

    void releaseSegment() {
        if (attached) {
            XShmDetach(display, &segment);
            XSync(display, False);
            attached = false;
        }
        if (segmentBytes) shmdt(segment.shmaddr);
        segmentBytes = 0;
        segment = {};
    }

    // A segment of at least `bytes` attached to the server; false when it cannot be had.
    bool ensureSegment(std::size_t bytes) {
        if (segmentBytes >= bytes && attached) return true;
        releaseSegment();
        segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (segment.shmid < 0) return false;
        void* address = shmat(segment.shmid, nullptr, 0);
        // Removed at once: the segment goes with the last detach, even if we crash.
        shmctl(segment.shmid, IPC_RMID, nullptr);
        if (address == reinterpret_cast<void*>(-1)) return false;  // NOLINT(performance-no-int-to-ptr): shmat's failure value
        segment.shmaddr = static_cast<char*>(address);
        segment.readOnly = False;
        segmentBytes = bytes;
        captureFailed = false;
        attached = XShmAttach(display, &segment) && (XSync(display, False), !captureFailed);
        if (!attached) releaseSegment();
        return attached;
    }

    XImage* sharedMemoryImage(Window root, const QRect& area) {
        XImage* image =
            XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                            static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display))), ZPixmap, nullptr,
                            &segment, static_cast<unsigned>(area.width()), static_cast<unsigned>(area.height()));
        if (!image) return nullptr;
        if (!ensureSegment(std::size_t(image->bytes_per_line) * std::size_t(image->height))) {
            XDestroyImage(image);
            return nullptr;
        }
        image->data = segment.shmaddr;
        image->obdata = reinterpret_cast<char*>(&segment);
        captureFailed = false;
        if (!XShmGetImage(display, root, image, area.x(), area.y(), AllPlanes) ||
            (XSync(display, False), captureFailed)) {
            image->data = nullptr;
            XDestroyImage(image);
            return nullptr;
        }
        return image;
    }
};

X11ScreenCapture::X11ScreenCapture(std::string displayName) : displayName_(std::move(displayName)) {}
X11ScreenCapture::~X11ScreenCapture() = default;

QImage X11ScreenCapture::capture(const QRect& area) {
    if (area.isEmpty()) return {};
    if (!connection_) {
        connection_ = std::make_unique<Connection>();
        connection_->display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
        connection_->sharedMemory = connection_->display && XShmQueryExtension(connection_->display);
    }
    Display* d = connection_->display;
    if (!d) return {};
    const Window root = DefaultRootWindow(d);
    XWindowAttributes rootAttributes{};
    if (!XGetWindowAttributes(d, root, &rootAttributes)) return {};
    const QRect bounded = area.intersected(QRect(0, 0, rootAttributes.width, rootAttributes.height));
    if (bounded.isEmpty()) return {};

    auto* previous = XSetErrorHandler(noteError);
    XImage* image = nullptr;
    bool shared = false;
    if (connection_->sharedMemory) {
        image = connection_->sharedMemoryImage(root, bounded);
        shared = image != nullptr;
        // A server that cannot share memory with us (a remote display) is not asked again.
        if (!shared) connection_->sharedMemory = false;
    }
    if (!image) {
        captureFailed = false;
        image = XGetImage(d, root, bounded.x(), bounded.y(), static_cast<unsigned>(bounded.width()),
                          static_cast<unsigned>(bounded.height()), AllPlanes, ZPixmap);
        XSync(d, False);
        if (image && captureFailed) {
            XDestroyImage(image);
            image = nullptr;
        }
    }
    XSetErrorHandler(previous);
    if (!image) return {};

    // The usual true-colour layout reads row by row; any other is read pixel by pixel.
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0x00ff00 &&
                        image->blue_mask == 0x0000ff && image->byte_order == LSBFirst;
    QImage result(bounded.size(), QImage::Format_RGB32);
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
    // The segment's memory stays with the connection; only the image record goes.
    if (shared) image->data = nullptr;
    XDestroyImage(image);
    return result;
}

}  // namespace tarnwick
