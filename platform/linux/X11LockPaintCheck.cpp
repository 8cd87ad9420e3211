#include "linux/X11LockPaintCheck.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "linux/Xcb.h"

namespace tarnwick {
namespace {

// The SHAPE extension's kind of a window's visible outline.
constexpr std::uint8_t kBoundingShape = 0;

bool sameImages(const xcb_get_image_reply_t* screen, const xcb_get_image_reply_t* window) {
    if (!screen || !window || screen->depth != window->depth) return false;
    const int length = xcb_get_image_data_length(screen);
    if (length != xcb_get_image_data_length(window)) return false;
    const auto* s = xcb_get_image_data(screen);
    const auto* w = xcb_get_image_data(window);
    if (screen->depth == 24 && length % 4 == 0) {
        // The fourth byte of a 24-bit pixel holds nothing anyone shows.
        for (int i = 0; i < length; i += 4) {
            if (std::memcmp(s + i, w + i, 3) != 0) return false;
        }
        return true;
    }
    return std::memcmp(s, w, std::size_t(length)) == 0;
}

}  // namespace

X11LockPaintCheck::X11LockPaintCheck(std::string display, Done done) : done_(std::move(done)) {
    // The connection is made on the worker too: the caller never waits on the server.
    worker_ = std::jthread([this, display = std::move(display)](const std::stop_token& stop) {
        if (connect(display)) run(stop);
    });
}

bool X11LockPaintCheck::connect(const std::string& display) {
    const XcbScreen screen = connectToScreen(display);
    if (!screen.connection) return false;
    xcb_connection_t* c = screen.connection;
    connection_ = c;
    root_ = screen.screen->root;
    const std::string manager = "_NET_WM_CM_S" + std::to_string(screen.number);
    XcbPtr<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(manager.size()), manager.c_str()), nullptr));
    if (atom) managerAtom_ = atom->atom;
    // Each extension takes no request before the client has said which version it speaks.
    if (const auto* ext = xcb_get_extension_data(c, &xcb_composite_id); ext && ext->present) {
        XcbPtr<xcb_composite_query_version_reply_t> v(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        composite_ = v && (v->major_version > 0 || v->minor_version >= 3);  // the overlay came with 0.3
    }
    if (const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext && ext->present) {
        XcbPtr<xcb_xfixes_query_version_reply_t> v(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        xfixes_ = v && v->major_version >= 2;  // window shapes from regions came with 2.0
    }
    if (xfixes_) {
        emptyRegion_ = xcb_generate_id(c);
        xcb_xfixes_create_region(c, emptyRegion_, 0, nullptr);
    }
    return true;
}

X11LockPaintCheck::~X11LockPaintCheck() {
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    // The worker has ended: its connection is this thread's now.
    if (!connection_) return;
    releaseOverlay();
    xcb_disconnect(connection_);
}

void X11LockPaintCheck::check(std::uint64_t generation, std::vector<Window> windows, const QRegion& painted) {
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) painted_ = {};
        generation_ = generation;
        windows_ = std::move(windows);
        painted_ += painted;
        asked_ = true;
    }
    wake_.notify_one();
}

void X11LockPaintCheck::run(const std::stop_token& stop) {
    const bool startManaged = managed();
    keepOverlayEmpty(startManaged, true);
    wasManaged_ = startManaged;
    while (!stop.stop_requested()) {
        std::uint64_t generation = 0;
        std::vector<Window> windows;
        QRegion painted;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [this] { return asked_; })) return;
            asked_ = false;
            generation = generation_;
            windows = windows_;
            painted = std::exchange(painted_, {});
        }
        if (xcb_connection_has_error(connection_)) return;
        std::vector<Found> found = read(windows, painted);
        if (done_) done_(generation, std::move(found));
    }
}

bool X11LockPaintCheck::managed() {
    if (!managerAtom_) return false;
    XcbPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, managerAtom_), nullptr));
    return owner && owner->owner != XCB_NONE;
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

void X11LockPaintCheck::keepOverlayEmpty(bool managed, bool changed) {
    if (!composite_ || !xfixes_) return;
    xcb_connection_t* c = connection_;
    if (changed) {
        releaseOverlay();
        if (managed) {
            // A manager that draws on the screen through the overlay holds it;
            // one that draws on the root does not, and there nobody may.
            XcbPtr<xcb_composite_get_overlay_window_reply_t> overlay(
                xcb_composite_get_overlay_window_reply(c, xcb_composite_get_overlay_window(c, root_), nullptr));
            if (!overlay) return;
            xcb_composite_release_overlay_window(c, root_);
            // Ours released, the window lives on only while another holds it.
            XcbPtr<xcb_get_window_attributes_reply_t> held(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, overlay->overlay_win), nullptr));
            if (held) return;
        }
        XcbPtr<xcb_composite_get_overlay_window_reply_t> overlay(
            xcb_composite_get_overlay_window_reply(c, xcb_composite_get_overlay_window(c, root_), nullptr));
        if (!overlay) return;
        overlay_ = overlay->overlay_win;
    }
    if (!overlay_) return;
    // Again each time: any program may give it back its shape.
    xcb_xfixes_set_window_shape_region(c, overlay_, kBoundingShape, 0, 0, emptyRegion_);
    xcb_flush(c);
}

void X11LockPaintCheck::releaseOverlay() {
    if (!overlay_) return;
    // Its own shape back: a manager that takes it next draws on the whole screen through it.
    xcb_xfixes_set_window_shape_region(connection_, overlay_, kBoundingShape, 0, 0, XCB_NONE);
    xcb_composite_release_overlay_window(connection_, root_);
    xcb_flush(connection_);
    overlay_ = 0;
}

std::vector<X11LockPaintCheck::Found> X11LockPaintCheck::read(const std::vector<Window>& windows,
                                                              const QRegion& painted) {
    xcb_connection_t* c = connection_;
    const bool isManaged = managed();
    keepOverlayEmpty(isManaged, isManaged != wasManaged_);
    wasManaged_ = isManaged;
    std::vector<Found> found;
    for (const Window& w : windows) {
        const QRect onScreen = (painted & w.frame).boundingRect();
        if (onScreen.isEmpty()) continue;
        // A window drawn on the screen itself hears of every paint over it from its own damage.
        if (!redirected(w.id)) continue;
        const QRect area = onScreen.translated(-w.frame.topLeft());
        // Both asked for before either answer is awaited.
        const auto screenAsked =
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(onScreen.x()), std::int16_t(onScreen.y()),
                          std::uint16_t(onScreen.width()), std::uint16_t(onScreen.height()), ~0u);
        const auto windowAsked =
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w.id, std::int16_t(area.x()), std::int16_t(area.y()),
                          std::uint16_t(area.width()), std::uint16_t(area.height()), ~0u);
        XcbPtr<xcb_get_image_reply_t> screen(xcb_get_image_reply(c, screenAsked, nullptr));
        XcbPtr<xcb_get_image_reply_t> window(xcb_get_image_reply(c, windowAsked, nullptr));
        // What cannot be read is taken as drawn over.
        if (sameImages(screen.get(), window.get())) continue;
        // With no manager, only the server itself may show a redirected
        // window (an automatic redirection), and then it shows it again as
        // soon as the window is drawn into: the window's own pixels are put
        // back on themselves, and the screen read once more. Where it still
        // differs, nothing shows the window at all.
        bool unshown = false;
        if (!isManaged && window) {
            const xcb_gcontext_t gc = xcb_generate_id(c);
            xcb_create_gc(c, gc, w.id, 0, nullptr);
            xcb_copy_area(c, w.id, w.id, gc, std::int16_t(area.x()), std::int16_t(area.y()), std::int16_t(area.x()),
                          std::int16_t(area.y()), std::uint16_t(area.width()), std::uint16_t(area.height()));
            xcb_free_gc(c, gc);
            // The server shows redirected windows between requests: one round trip first.
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            XcbPtr<xcb_get_image_reply_t> again(
                xcb_get_image_reply(c,
                                    xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(onScreen.x()),
                                                  std::int16_t(onScreen.y()), std::uint16_t(onScreen.width()),
                                                  std::uint16_t(onScreen.height()), ~0u),
                                    nullptr));
            if (sameImages(again.get(), window.get())) continue;
            unshown = true;
        }
        found.push_back({w.id, area, unshown});
    }
    return found;
}

}  // namespace tarnwick
