#include "linux/X11LockPaintCheck.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "linux/X11CompositingManager.h"
#include "linux/Xcb.h"

namespace tarnwick {
namespace {

// Pixels per band: a megabyte, which the server copies out in
// about a millisecond.
constexpr int kBandPixels = 256 * 1024;
// Rows read across an area to tell whether a window shows at all.
constexpr int kSampleRows = 8;

bool samePixels(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.empty() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (((a[i] ^ b[i]) & 0xffffff) != 0) return false;
    }
    return true;
}

}  // namespace

X11LockPaintCheck::X11LockPaintCheck(std::string display, Done done) : done_(std::move(done)) {
    // The connection is made on the worker too: the caller never waits on the server.
    worker_ = std::jthread([this, display = std::move(display)](const std::stop_token& stop) {
        connect(display);
        run(stop);
    });
}

void X11LockPaintCheck::connect(const std::string& display) {
    const XcbScreen screen = connectToScreen(display);
    if (!screen.connection) return;
    xcb_connection_t* c = screen.connection;
    connection_ = c;
    root_ = screen.screen->root;
    // Read as they are: a depth whose pixels the server sends as 32-bit words in our byte order.
    const xcb_setup_t* setup = xcb_get_setup(c);
    const bool ourOrder =
        (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) == (std::endian::native == std::endian::little);
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == screen.screen->root_depth)
            readable_ = ourOrder && formats.data->bits_per_pixel == 32 && screen.screen->root_depth >= 24;
    }
    // The extension takes no request before the client has said which version it speaks.
    if (const auto* ext = xcb_get_extension_data(c, &xcb_composite_id); ext && ext->present) {
        XcbPtr<xcb_composite_query_version_reply_t> v(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        composite_ = v && (v->major_version > 0 || v->minor_version >= 2);  // window pixmaps came with 0.2
    }
    if (composite_) probe_ = makeManagerProbe(c, root_);
    xcb_flush(c);
}

X11LockPaintCheck::~X11LockPaintCheck() {
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    // The worker has ended: its connection is this thread's now, and takes the probe with it.
    if (connection_) xcb_disconnect(connection_);
}

void X11LockPaintCheck::look(std::uint64_t generation, std::vector<Window> windows) {
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) windows_.clear();
        generation_ = generation;
        // Moved, never copied: the pixels of a whole window are megabytes, on the caller's (GUI) thread.
        for (Window& w : windows) {
            const auto it = windows_.find(w.id);
            if (it == windows_.end()) {
                windows_.emplace(w.id, std::move(w));
                continue;
            }
            it->second.frame = w.frame;
            it->second.areas.insert(it->second.areas.end(), std::make_move_iterator(w.areas.begin()),
                                    std::make_move_iterator(w.areas.end()));
        }
        asked_ = true;
    }
    wake_.notify_one();
}

void X11LockPaintCheck::run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        std::uint64_t generation = 0;
        std::vector<Window> windows;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [this] { return asked_; })) return;
            asked_ = false;
            generation = generation_;
            for (auto& [id, w] : std::exchange(windows_, {})) windows.push_back(std::move(w));
        }
        std::vector<Seen> seen;
        if (connection_ && !xcb_connection_has_error(connection_)) {
            seen = read(windows);
        } else {
            // Nothing can be read: every area asked counts as drawn over.
            for (const Window& w : windows) {
                for (const Area& area : w.areas) seen.push_back({w.id, area.rect, true, false});
            }
        }
        if (done_) done_(generation, std::move(seen));
    }
}

bool X11LockPaintCheck::redirected(std::uint32_t window) {
    if (!composite_) return false;
    // Only a redirected window has a pixmap of its own to name.
    const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
    XcbPtr<xcb_generic_error_t> error(
        xcb_request_check(connection_, xcb_composite_name_window_pixmap_checked(connection_, window, pixmap)));
    if (error) return false;
    xcb_free_pixmap(connection_, pixmap);
    return true;
}

std::vector<std::uint32_t> X11LockPaintCheck::pixelsOf(std::uint32_t drawable, const QRect& area) {
    std::vector<std::uint32_t> pixels;
    if (!readable_ || area.isEmpty()) return pixels;
    pixels.resize(std::size_t(area.width()) * std::size_t(area.height()));
    const int band = std::max(1, kBandPixels / area.width());
    for (int y = area.top(); y <= area.bottom(); y += band) {
        const int rows = std::min(band, area.bottom() + 1 - y);
        XcbPtr<xcb_get_image_reply_t> image(
            xcb_get_image_reply(connection_,
                                xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(area.x()),
                                              std::int16_t(y), std::uint16_t(area.width()), std::uint16_t(rows), ~0u),
                                nullptr));
        const std::size_t bytes = std::size_t(area.width()) * std::size_t(rows) * 4;
        if (!image || std::size_t(xcb_get_image_data_length(image.get())) != bytes) return {};
        std::memcpy(pixels.data() + std::size_t(y - area.top()) * std::size_t(area.width()),
                    xcb_get_image_data(image.get()), bytes);
    }
    return pixels;
}

std::vector<std::uint32_t> X11LockPaintCheck::rowsOf(std::uint32_t drawable, const QRect& area) {
    std::vector<std::uint32_t> pixels;
    if (!readable_ || area.isEmpty()) return pixels;
    const int rows = std::min(kSampleRows, area.height());
    std::vector<xcb_get_image_cookie_t> asked;
    for (int i = 0; i < rows; ++i) {
        const int y = area.top() + (rows > 1 ? i * (area.height() - 1) / (rows - 1) : 0);
        asked.push_back(xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(area.x()),
                                      std::int16_t(y), std::uint16_t(area.width()), 1, ~0u));
    }
    bool whole = true;
    for (const auto& cookie : asked) {
        XcbPtr<xcb_get_image_reply_t> row(xcb_get_image_reply(connection_, cookie, nullptr));
        const std::size_t bytes = std::size_t(area.width()) * 4;
        if (!row || std::size_t(xcb_get_image_data_length(row.get())) != bytes) {
            whole = false;
            continue;
        }
        const std::size_t at = pixels.size();
        pixels.resize(at + std::size_t(area.width()));
        std::memcpy(pixels.data() + at, xcb_get_image_data(row.get()), bytes);
    }
    if (!whole) pixels.clear();
    return pixels;
}

bool X11LockPaintCheck::unshown(std::uint32_t window, const QRect& area, const QRect& onScreen) {
    xcb_connection_t* c = connection_;
    const std::vector<std::uint32_t> own = rowsOf(window, area);
    if (own.empty()) return false;
    if (samePixels(rowsOf(root_, onScreen), own)) return false;
    // With no manager, only the server itself may show a redirected window
    // (an automatic redirection), and then it shows it again as soon as the
    // window is drawn into: the window's own pixels are put back on
    // themselves, and the screen read once more. Where it still differs,
    // nothing shows the window at all.
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    xcb_copy_area(c, window, window, gc, std::int16_t(area.x()), std::int16_t(area.y()), std::int16_t(area.x()),
                  std::int16_t(area.y()), std::uint16_t(area.width()), std::uint16_t(area.height()));
    xcb_free_gc(c, gc);
    // The server shows redirected windows between requests: one round trip first.
    XcbPtr<xcb_get_input_focus_reply_t> synced(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return !samePixels(rowsOf(root_, onScreen), own);
}

std::vector<X11LockPaintCheck::Seen> X11LockPaintCheck::read(const std::vector<Window>& windows) {
    std::vector<Seen> seen;
    // Asked once per read, and only where a window turns out redirected.
    std::optional<bool> managed;
    for (const Window& w : windows) {
        const bool isRedirected = redirected(w.id);
        if (isRedirected && !managed) managed = probe_ && managerComposites(connection_, probe_);
        for (const Area& asked : w.areas) {
            const QRect area = asked.rect & QRect(QPoint(0, 0), w.frame.size());
            if (area.isEmpty()) continue;
            const QRect onScreen = area.translated(w.frame.topLeft());
            if (isRedirected && !*managed && unshown(w.id, area, onScreen)) {
                // Only a new window shows the lock again: what it drew there matters no more.
                seen.push_back({w.id, area, true, true});
                continue;
            }
            // What cannot be read, or was drawn where the window no longer reaches, differs.
            const bool same = area == asked.rect && samePixels(pixelsOf(root_, onScreen), asked.drawn);
            seen.push_back({w.id, area, !same, false});
        }
    }
    return seen;
}

}  // namespace tarnwick
