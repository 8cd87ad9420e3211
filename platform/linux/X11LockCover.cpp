#include "linux/X11LockCover.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace tarnwick {
namespace {

// Names each cover window, so that an id read back later is only ever taken
// for a cover: a window number of a client long gone may belong to another
// program by then, which must not be ended in its place.
constexpr const char* kCoverName = "Tarnwick lock cover";

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

void sync(xcb_connection_t* c) {
    XcbPtr<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

bool isCover(xcb_connection_t* c, std::uint32_t window) {
    XcbPtr<xcb_get_property_reply_t> name(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr));
    if (!name) return false;
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(name.get()));
    return length == std::strlen(kCoverName) &&
           std::memcmp(xcb_get_property_value(name.get()), kCoverName, length) == 0;
}

}  // namespace

X11LockCover::X11LockCover(std::string displayName) : displayName_(std::move(displayName)) {}

X11LockCover::~X11LockCover() {
    // With a cover up the connection ends in RetainPermanent mode: the
    // window stays for the next run to take down.
    disconnect();
}

bool X11LockCover::connect() {
    if (connection_ && xcb_connection_has_error(connection_)) {
        // Cut off by another client: whatever it held is gone with it.
        disconnect();
        window_ = 0;
        size_ = {};
    }
    if (connection_) return true;
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screenNumber);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(c);
        return false;
    }
    // Every question asked before any answer is awaited, whether the server
    // has RandR (for the cover's size) among them: one round trip for all.
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    const auto intern = [c](const std::string& name) {
        return xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    };
    const xcb_intern_atom_cookie_t asked[] = {
        intern(kProperty), intern(kFocusProperty),
        // Owned by the compositing manager of this screen, while one runs.
        intern("_NET_WM_CM_S" + std::to_string(screenNumber))};
    XcbPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c, asked[0], nullptr));
    XcbPtr<xcb_intern_atom_reply_t> focusAtom(xcb_intern_atom_reply(c, asked[1], nullptr));
    XcbPtr<xcb_intern_atom_reply_t> compositorAtom(xcb_intern_atom_reply(c, asked[2], nullptr));
    if (!atom || !focusAtom || !compositorAtom) {
        xcb_disconnect(c);
        return false;
    }
    connection_ = c;
    root_ = screens.data->root;
    blackPixel_ = screens.data->black_pixel;
    atom_ = atom->atom;
    focusAtom_ = focusAtom->atom;
    compositorAtom_ = compositorAtom->atom;
    return true;
}

std::optional<X11LockCover::Size> X11LockCover::coverSize() {
    // The extension's answer came with the atoms' (asked for in connect()):
    // no wait here. The three questions go out together.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    const bool hasRandr = randr && randr->present;
    const auto geometryAsked = xcb_get_geometry(connection_, root_);
    const auto ownerAsked = xcb_get_selection_owner(connection_, compositorAtom_);
    xcb_randr_get_screen_size_range_cookie_t rangeAsked{};
    if (hasRandr) rangeAsked = xcb_randr_get_screen_size_range(connection_, root_);
    XcbPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection_, geometryAsked, nullptr));
    XcbPtr<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(connection_, ownerAsked, nullptr));
    XcbPtr<xcb_randr_get_screen_size_range_reply_t> range(
        hasRandr ? xcb_randr_get_screen_size_range_reply(connection_, rangeAsked, nullptr) : nullptr);
    if (!geometry) return std::nullopt;
    const Size root{geometry->width, geometry->height};
    // A plain window costs the server nothing for its size: it keeps no
    // picture of it (no backing store) and paints its background pixel only
    // where it shows. A compositing manager, though, has the server keep a
    // picture of every top-level window as large as the window, a gigabyte
    // for RandR's usual 16384 x 16384: there the cover is the screen's size.
    const bool composited = owner && owner->owner != XCB_NONE;
    if (composited || !range) return root;
    return Size{std::max<std::uint32_t>(root.width, range->max_width),
                std::max<std::uint32_t>(root.height, range->max_height)};
}

void X11LockCover::disconnect() {
    if (connection_) xcb_disconnect(connection_);
    connection_ = nullptr;
}

std::vector<std::uint32_t> X11LockCover::recorded(xcb_connection_t* c) {
    std::vector<std::uint32_t> windows;
    XcbPtr<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root_, atom_, XCB_ATOM_CARDINAL, 0, 256), nullptr));
    if (!reply || reply->format != 32) return windows;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    windows.assign(values, values + xcb_get_property_value_length(reply.get()) / 4);
    return windows;
}

void X11LockCover::record(xcb_connection_t* c, const std::vector<std::uint32_t>& windows) {
    if (windows.empty()) {
        xcb_delete_property(c, root_, atom_);
        xcb_delete_property(c, root_, focusAtom_);
    } else {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root_, atom_, XCB_ATOM_CARDINAL, 32,
                            static_cast<std::uint32_t>(windows.size()), windows.data());
    }
}

bool X11LockCover::raise() {
    if (!connect()) return false;
    const std::optional<Size> coverable = coverSize();
    if (!coverable) return false;
    const Size wanted = *coverable;
    if (window_) {
        // Grown where the screen outgrew it (under a compositing manager),
        // never shrunk while up: a screen that shrinks may grow back at any time.
        const Size size{std::max(size_.width, wanted.width), std::max(size_.height, wanted.height)};
        if (size.width != size_.width || size.height != size_.height) {
            const std::uint32_t values[] = {size.width, size.height};
            xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
            size_ = size;
        }
        sync(connection_);
        return !xcb_connection_has_error(connection_);
    }
    // Everything this connection makes from here on outlives it.
    xcb_set_close_down_mode(connection_, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    window_ = xcb_generate_id(connection_);
    size_ = wanted;
    const std::uint32_t attributes[] = {blackPixel_, XCB_BACKING_STORE_NOT_USEFUL, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, static_cast<std::uint16_t>(size_.width),
                      static_cast<std::uint16_t>(size_.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_BACKING_STORE | XCB_CW_OVERRIDE_REDIRECT, attributes);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(std::strlen(kCoverName)), kCoverName);
    // The focus as the user left it, unless an earlier run's cover is still
    // up: then the focus is on that cover, and the earlier run noted the
    // user's window.
    XcbPtr<xcb_get_property_reply_t> noted(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, root_, focusAtom_, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!noted || noted->type == XCB_NONE) {
        XcbPtr<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        if (focus && focus->focus != XCB_NONE) {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, focusAtom_, XCB_ATOM_WINDOW, 32, 1,
                                &focus->focus);
        }
    }
    // Recorded before it is shown: a kill right after still finds it.
    auto windows = recorded(connection_);
    windows.push_back(window_);
    record(connection_, windows);
    xcb_map_window(connection_, window_);
    // Keys that come while no lock window holds them land here, where nobody reads them.
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, window_, XCB_CURRENT_TIME);
    sync(connection_);
    return !xcb_connection_has_error(connection_);
}

std::vector<LockCover::NativeWindow> X11LockCover::windows() const {
    if (!window_) return {};
    return {window_};
}

std::optional<LockCover::NativeWindow> X11LockCover::focusBeforeCover() {
    if (!connect()) return std::nullopt;
    XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, root_, focusAtom_, XCB_ATOM_WINDOW, 0, 1), nullptr));
    std::optional<NativeWindow> focus;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) == 4) {
        const auto window = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        if (window != XCB_NONE) focus = window;
    }
    if (!window_) disconnect();
    return focus;
}

void X11LockCover::removeLeftovers() {
    if (!connect()) return;
    std::vector<std::uint32_t> kept;
    for (std::uint32_t window : recorded(connection_)) {
        if (window == window_) {
            kept.push_back(window);
            continue;
        }
        // Ends the retained client and everything it kept.
        if (isCover(connection_, window)) xcb_kill_client(connection_, window);
    }
    record(connection_, kept);
    sync(connection_);
    if (!window_) disconnect();
}

void X11LockCover::remove() {
    if (!window_) return;
    if (!connect() || !window_) return;
    const std::uint32_t mine = window_;
    window_ = 0;
    size_ = {};
    xcb_set_close_down_mode(connection_, XCB_CLOSE_DOWN_DESTROY_ALL);
    xcb_destroy_window(connection_, mine);
    auto windows = recorded(connection_);
    std::erase(windows, mine);
    record(connection_, windows);
    sync(connection_);
    disconnect();
}

}  // namespace tarnwick
