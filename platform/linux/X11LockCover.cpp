#include "linux/X11LockCover.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "linux/Xcb.h"

namespace tarnwick {
namespace {

// Names each cover window, so that an id read back later is only ever taken
// for a cover: a window number of a client long gone may belong to another
// program by then, which must not be ended in its place.
constexpr const char* kCoverName = "Tarnwick lock cover";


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

// What the screen can grow by at once, beside it: the monitors plugged in
// and not yet given a place (connected outputs with no CRTC), side by side,
// each at its largest mode; and, however many wait, one more monitor as large
// as the largest one shown (one placed the moment it is plugged in grows the
// screen with no word before). None when RandR cannot tell.
X11LockCover::Room X11LockCover::roomToGrow(xcb_connection_t* c, std::uint32_t root) {
    XcbPtr<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!resources) return {};
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    std::vector<xcb_randr_get_output_info_cookie_t> outputsAsked;
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcsAsked;
    outputsAsked.reserve(resources->num_outputs);
    crtcsAsked.reserve(resources->num_crtcs);
    for (int i = 0; i < resources->num_outputs; ++i) {
        outputsAsked.push_back(xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp));
    }
    for (int i = 0; i < resources->num_crtcs; ++i) {
        crtcsAsked.push_back(xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp));
    }
    Room room;
    for (const auto& cookie : outputsAsked) {
        XcbPtr<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(c, cookie, nullptr));
        if (!output || output->connection != XCB_RANDR_CONNECTION_CONNECTED || output->crtc != XCB_NONE) continue;
        const xcb_randr_mode_t* offered = xcb_randr_get_output_info_modes(output.get());
        std::uint32_t width = 0, height = 0;
        for (int m = 0; m < xcb_randr_get_output_info_modes_length(output.get()); ++m) {
            for (int i = 0; i < modeCount; ++i) {
                if (modes[i].id != offered[m]) continue;
                if (std::uint64_t(modes[i].width) * modes[i].height > std::uint64_t(width) * height) {
                    width = modes[i].width;
                    height = modes[i].height;
                }
            }
        }
        room.waiting.width += width;
        room.waiting.height = std::max(room.waiting.height, height);
    }
    room.kept = room.waiting;
    for (const auto& cookie : crtcsAsked) {
        XcbPtr<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(c, cookie, nullptr));
        if (!crtc || crtc->mode == XCB_NONE) continue;
        room.kept.width = std::max<std::uint32_t>(room.kept.width, crtc->width);
        room.kept.height = std::max<std::uint32_t>(room.kept.height, crtc->height);
    }
    return room;
}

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
        const std::scoped_lock lock(mutex_);
        shown_ = 0;
        size_ = {};
        pieces_.clear();
    }
    if (connection_) return true;
    const XcbScreen display = connectToScreen(displayName_);
    if (!display.connection) return false;
    xcb_connection_t* c = display.connection;
    const int screenNumber = display.number;
    // Every question asked before any answer is awaited, whether the server
    // has RandR (for the cover's size) among them: one round trip for all.
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    xcb_prefetch_extension_data(c, &xcb_composite_id);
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
    // These extensions take no request before the client has said which version it speaks.
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
        xcb_discard_reply(c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION).sequence);
    }
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
    hasComposite_ = composite && composite->present;
    if (hasComposite_) {
        xcb_discard_reply(
            c, xcb_composite_query_version(c, XCB_COMPOSITE_MAJOR_VERSION, XCB_COMPOSITE_MINOR_VERSION).sequence);
    }
    connection_ = c;
    root_ = display.screen->root;
    blackPixel_ = display.screen->black_pixel;
    atom_ = atom->atom;
    focusAtom_ = focusAtom->atom;
    compositorAtom_ = compositorAtom->atom;
    return true;
}

void X11LockCover::disconnect() {
    if (!connection_) return;
    if (watcher_.joinable()) {
        // Wakes the watch from its wait, whatever the server does: the
        // connection reads its end and fails everything after.
        shutdown(xcb_get_file_descriptor(connection_), SHUT_RDWR);
        watcher_.join();
    }
    xcb_disconnect(connection_);
    connection_ = nullptr;
    gc_ = 0;
}

void X11LockCover::noteScreen(Size screen) {
    screen_ = {std::max(screen_.width, screen.width), std::max(screen_.height, screen.height)};
}

X11LockCover::Size X11LockCover::reachLocked(Size room) const {
    Size reach{screen_.width + room.width, std::max(screen_.height, room.height)};
    if (bounded_) {
        reach = {std::min(reach.width, largest_.width), std::min(reach.height, largest_.height)};
    }
    return {std::max(reach.width, screen_.width), std::max(reach.height, screen_.height)};
}

X11LockCover::Size X11LockCover::wantedLocked() const {
    // As far as the screen can grow at once: the screen as large as it has
    // been (it never shrinks while up: a screen that shrinks may grow back at
    // any time), with room beside it. A plain window costs the server nothing
    // for its size: it keeps no picture of it (no backing store) and paints
    // its background pixel only where it shows, so without a compositing
    // manager the cover reaches RandR's largest screen as well. A manager has
    // the server keep a picture of every top-level window as large as the
    // window, a gigabyte for RandR's usual 16384 x 16384.
    const Size reach = reachLocked(room_.kept);
    if (composited_) return reach;
    return {std::max(reach.width, largest_.width), std::max(reach.height, largest_.height)};
}

bool X11LockCover::resizeLocked(Why why) {
    if (!shown_) return false;
    const Size size = wantedLocked();
    if (size == size_) return false;
    if (composited_ && why != Why::managerChanged) {
        // Under a compositing manager a cover that still covers the screen
        // and the monitors waiting to be shown keeps its size: a cover
        // already there as the screen grows is painted there by the server,
        // and then by the manager, with nothing between. Just as the screen
        // changed, the monitors it now shows may still be taken for waiting
        // ones: the room is asked for next.
        const Size needed = reachLocked(why == Why::screenChanged ? Size{} : room_.waiting);
        if (size_.width >= needed.width && size_.height >= needed.height) return false;
        // One that must reach further is never resized either: the manager
        // drops its picture of a window that changes size, and may paint the
        // screen without it until it has the new one, the desktop showing
        // through wherever the screen grows meanwhile. It gets pieces beside
        // it instead, while it keeps its own picture.
        if (size.width >= size_.width && size.height >= size_.height) {
            addPieceLocked(size_.width, 0, size.width - size_.width, size.height);
            addPieceLocked(0, size_.height, size_.width, size.height - size_.height);
            size_ = size;
            xcb_flush(connection_);
            return true;
        }
    }
    // With the manager gone or come, one window of the whole size again.
    const std::uint32_t values[] = {size.width, size.height};
    size_ = size;
    xcb_configure_window(connection_, shown_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    for (const Piece& piece : pieces_) xcb_destroy_window(connection_, piece.window);
    pieces_.clear();
    paintLocked();
    xcb_flush(connection_);
    return true;
}

void X11LockCover::addPieceLocked(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    if (!width || !height) return;
    const Piece piece{xcb_generate_id(connection_), width, height};
    const std::uint32_t attributes[] = {blackPixel_, XCB_BACKING_STORE_NOT_USEFUL, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, piece.window, root_, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_BACKING_STORE | XCB_CW_OVERRIDE_REDIRECT, attributes);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, piece.window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(std::strlen(kCoverName)), kCoverName);
    // Right under the cover: above whatever it hides, below the lock's windows.
    const std::uint32_t stacking[] = {shown_, XCB_STACK_MODE_BELOW};
    xcb_configure_window(connection_, piece.window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE,
                         stacking);
    xcb_map_window(connection_, piece.window);
    paintWindowLocked(piece.window, width, height);
    pieces_.push_back(piece);
}

void X11LockCover::paintLocked() {
    paintWindowLocked(shown_, size_.width, size_.height);
    for (const Piece& piece : pieces_) paintWindowLocked(piece.window, piece.width, piece.height);
}

void X11LockCover::paintWindowLocked(std::uint32_t window, std::uint32_t width, std::uint32_t height) {
    if (!composited_ || !hasComposite_ || !window) return;
    // The server paints a window's background only where it shows, but a
    // compositing manager shows the whole picture it keeps of it: a part
    // beyond the screen (room for a monitor, a screen that shrank) holds
    // whatever that memory held before, and shows so the moment the screen
    // grows over it, ahead of the server's paint. The whole picture is
    // painted black at once; a manager gone meanwhile makes this an error
    // nobody waits for.
    const std::uint32_t picture = xcb_generate_id(connection_);
    xcb_composite_name_window_pixmap(connection_, window, picture);
    if (!gc_) {
        gc_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {blackPixel_};
        xcb_create_gc(connection_, gc_, root_, XCB_GC_FOREGROUND, values);
    }
    const xcb_rectangle_t whole{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(connection_, picture, gc_, 1, &whole);
    xcb_free_pixmap(connection_, picture);
}

void X11LockCover::watch() {
    xcb_connection_t* c = connection_;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    const bool hasRandr = randr && randr->present;
    const bool hasXfixes = xfixes && xfixes->present;
    if (hasRandr) {
        xcb_randr_select_input(c, root_, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    std::uint32_t cover = 0;
    {
        // Told when the cover is raised again (the lock raises it over a
        // window that covered it), to bring its pieces along.
        const std::scoped_lock lock(mutex_);
        cover = shown_;
        const std::uint32_t mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_change_window_attributes(c, cover, XCB_CW_EVENT_MASK, mask);
    }
    const auto makeRoom = [&] {
        if (!hasRandr) return;
        const Room room = roomToGrow(c, root_);
        const std::scoped_lock lock(mutex_);
        room_ = room;
        resizeLocked();
    };
    if (hasXfixes) {
        xcb_xfixes_select_selection_input(c, root_, compositorAtom_,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    // What changed before the events were asked for: from here on every change comes as one.
    const auto geometryAsked = xcb_get_geometry(c, root_);
    const auto ownerAsked = xcb_get_selection_owner(c, compositorAtom_);
    XcbPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryAsked, nullptr));
    XcbPtr<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(c, ownerAsked, nullptr));
    if (!geometry || !owner) return;
    {
        const std::scoped_lock lock(mutex_);
        noteScreen({geometry->width, geometry->height});
        const bool was = composited_;
        composited_ = owner->owner != XCB_NONE;
        resizeLocked(composited_ != was ? Why::managerChanged : Why::told);
    }
    makeRoom();
    while (XcbPtr<xcb_generic_event_t> event{xcb_wait_for_event(c)}) {
        const auto type = static_cast<std::uint8_t>(event->response_type & 0x7f);
        if (hasRandr && type == randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
            // The event's own size, without a round trip: the compositing
            // manager is told at the same moment and paints the new part as
            // soon as it can.
            const auto* change = reinterpret_cast<const xcb_randr_screen_change_notify_event_t*>(event.get());
            Size screen{change->width, change->height};
            // Told as the first monitor's rotation shows it.
            if (change->rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) {
                std::swap(screen.width, screen.height);
            }
            {
                const std::scoped_lock lock(mutex_);
                noteScreen(screen);
                if (!resizeLocked(Why::screenChanged) && composited_) {
                    // Some managers paint the part a screen gained only where
                    // a window changed since: painting the cover again tells
                    // them of all of it.
                    paintLocked();
                    xcb_flush(c);
                }
            }
            makeRoom();
        } else if (hasRandr && type == randr->first_event + XCB_RANDR_NOTIFY) {
            // A monitor plugged in, given its place or taken out.
            if (reinterpret_cast<const xcb_randr_notify_event_t*>(event.get())->subCode ==
                XCB_RANDR_NOTIFY_OUTPUT_CHANGE) {
                makeRoom();
            }
        } else if (type == XCB_CONFIGURE_NOTIFY &&
                   reinterpret_cast<const xcb_configure_notify_event_t*>(event.get())->window == cover) {
            const std::scoped_lock lock(mutex_);
            if (shown_ != cover) continue;
            const std::uint32_t stacking[] = {cover, XCB_STACK_MODE_BELOW};
            for (const Piece& piece : pieces_) {
                xcb_configure_window(c, piece.window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE,
                                     stacking);
            }
            if (!pieces_.empty()) xcb_flush(c);
        } else if (hasXfixes && type == xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event.get());
            if (notify->selection != compositorAtom_) continue;
            const std::scoped_lock lock(mutex_);
            composited_ = notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                          notify->owner != XCB_NONE;
            resizeLocked(Why::managerChanged);
        }
    }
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
    if (window_) {
        // The watch grows the cover as the server tells of a larger screen;
        // this is for a screen the lock's windows saw first.
        XcbPtr<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr));
        if (!geometry) return false;
        {
            const std::scoped_lock lock(mutex_);
            noteScreen({geometry->width, geometry->height});
            resizeLocked();
        }
        sync(connection_);
        return !xcb_connection_has_error(connection_);
    }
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
    if (!geometry) return false;
    const Room room = hasRandr ? roomToGrow(connection_, root_) : Room{};
    // Everything this connection makes from here on outlives it.
    xcb_set_close_down_mode(connection_, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    window_ = xcb_generate_id(connection_);
    Size size;
    {
        const std::scoped_lock lock(mutex_);
        screen_ = {geometry->width, geometry->height};
        largest_ = range ? Size{range->max_width, range->max_height} : screen_;
        // A server whose largest screen is the one it has (a nested server,
        // whose screen follows its window) grows past it all the same.
        bounded_ = largest_.width > screen_.width || largest_.height > screen_.height;
        composited_ = owner && owner->owner != XCB_NONE;
        room_ = room;
        size = size_ = wantedLocked();
    }
    const std::uint32_t attributes[] = {blackPixel_, XCB_BACKING_STORE_NOT_USEFUL, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, static_cast<std::uint16_t>(size.width),
                      static_cast<std::uint16_t>(size.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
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
    if (xcb_connection_has_error(connection_)) return false;
    {
        const std::scoped_lock lock(mutex_);
        shown_ = window_;
        paintLocked();
    }
    // Painted before the lock goes on: a screen may grow the next moment.
    sync(connection_);
    watcher_ = std::thread([this] { watch(); });
    return true;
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
    {
        // The watch leaves it alone from here on.
        const std::scoped_lock lock(mutex_);
        shown_ = 0;
        size_ = {};
        for (const Piece& piece : pieces_) xcb_destroy_window(connection_, piece.window);
        pieces_.clear();
    }
    xcb_set_close_down_mode(connection_, XCB_CLOSE_DOWN_DESTROY_ALL);
    xcb_destroy_window(connection_, mine);
    auto windows = recorded(connection_);
    std::erase(windows, mine);
    record(connection_, windows);
    sync(connection_);
    disconnect();
}

}  // namespace tarnwick
