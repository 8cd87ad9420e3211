#include "linux/X11LockCover.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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
    XcbPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kProperty)), kProperty), nullptr));
    XcbPtr<xcb_intern_atom_reply_t> focusAtom(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kFocusProperty)), kFocusProperty), nullptr));
    if (!atom || !focusAtom) {
        xcb_disconnect(c);
        return false;
    }
    connection_ = c;
    root_ = screens.data->root;
    blackPixel_ = screens.data->black_pixel;
    atom_ = atom->atom;
    focusAtom_ = focusAtom->atom;
    return true;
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
    XcbPtr<xcb_get_geometry_reply_t> root(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr));
    if (!root) return false;
    if (window_) {
        // The screen grew or shrank: the cover follows it, where it is in the stack.
        const std::uint32_t size[] = {root->width, root->height};
        xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        sync(connection_);
        return true;
    }
    // Everything this connection makes from here on outlives it.
    xcb_set_close_down_mode(connection_, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    window_ = xcb_generate_id(connection_);
    const std::uint32_t attributes[] = {blackPixel_, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, root->width, root->height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, attributes);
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
    xcb_set_close_down_mode(connection_, XCB_CLOSE_DOWN_DESTROY_ALL);
    xcb_destroy_window(connection_, mine);
    auto windows = recorded(connection_);
    std::erase(windows, mine);
    record(connection_, windows);
    sync(connection_);
    disconnect();
}

}  // namespace tarnwick
