#include "linux/X11LockWindowGuard.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdlib>

// After Qt's headers: Xlib defines macros (Bool, Status) that Qt's own names clash with.
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace tarnwick {
namespace {

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

struct X11LockWindowGuard::Findings {
    bool coveredByAnother = false;
    std::vector<xcb_window_t> unmapped, misframed, reparented, destroyed;
    bool any() const {
        return coveredByAnother || !unmapped.empty() || !misframed.empty() || !reparented.empty() || !destroyed.empty();
    }
};

X11LockWindowGuard::X11LockWindowGuard(std::string displayName)
    : displayName_(std::move(displayName)), context_(std::make_unique<QObject>()) {}

X11LockWindowGuard::~X11LockWindowGuard() {
    stop();
    disconnect();
}

bool X11LockWindowGuard::connect() {
    if (connection_) return true;
    std::string name = displayName_;
    if (name.empty()) {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->display()) return false;
        name = DisplayString(x11->display());
    }
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(name.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(connection);
        return false;
    }
    connection_ = connection;
    root_ = screens.data->root;
    fillPixel_ = screens.data->black_pixel;
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, context_.get(), [this] { readEvents(); });
    return true;
}

void X11LockWindowGuard::disconnect() {
    notifier_.reset();
    if (connection_) xcb_disconnect(connection_);
    connection_ = nullptr;
    watching_ = false;
}

void X11LockWindowGuard::syncWithQt() {
    // Qt creates and maps its windows on its own connection and sends the
    // requests when it gets round to it; a round trip there makes sure the
    // server knows a new window before this connection asks about it.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* qt = x11->connection();
    XcbPtr<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(qt, xcb_get_input_focus(qt), nullptr));
}

bool X11LockWindowGuard::keep(std::vector<KeptWindow> windows) {
    if (!connect()) return false;
    std::map<xcb_window_t, Frame> next;
    bool added = false, moved = false;
    for (const auto& w : windows) {
        const auto id = static_cast<xcb_window_t>(w.window);
        if (!id) continue;
        next[id] = w.frame;
        const auto known = kept_.find(id);
        if (known == kept_.end()) {
            added = true;
        } else if (!(known->second == w.frame)) {
            // Moved by its owner (a display changed): putting it there is no repair.
            moved = true;
            settled_.erase(id);
        }
    }
    if (next == kept_) return true;
    if (added || moved) syncWithQt();
    if (added) awaitingReplacement_ = false;
    for (const auto& [id, frame] : next) {
        if (kept_.count(id)) continue;
        // The server fills a newly shown or uncovered part of the window at
        // once, before the application has drawn it: what is underneath
        // never shows through a lock window, however late the drawing comes.
        const std::uint32_t fill[] = {fillPixel_};
        xcb_change_window_attributes(connection_, id, XCB_CW_BACK_PIXEL, fill);
        // A new window already shown holds what was under it until it is drawn.
        xcb_clear_area(connection_, 0, id, 0, 0, 0, 0);
    }
    kept_ = std::move(next);
    std::erase_if(settled_, [this](xcb_window_t id) { return !kept_.count(id); });
    if (!watching_ && !kept_.empty()) {
        const std::uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, mask);
        watching_ = true;
    }
    xcb_flush(connection_);
    enforcePending_ = true;
    scheduleRead();
    return true;
}

void X11LockWindowGuard::stop() {
    kept_.clear();
    settled_.clear();
    dropStandIns();
    if (!connection_ || !watching_) return;
    const std::uint32_t none[] = {0};
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, none);
    xcb_flush(connection_);
    watching_ = false;
}

X11LockWindowGuard::Findings X11LockWindowGuard::inspect() {
    Findings found;
    if (!connection_ || kept_.empty()) return found;
    // All questions go out before the first answer is read: one round trip.
    const auto treeCookie = xcb_query_tree(connection_, root_);
    struct Asked {
        xcb_window_t window;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
    };
    std::vector<Asked> asked;
    for (const auto& [id, frame] : kept_) {
        asked.push_back({id, xcb_get_window_attributes(connection_, id), xcb_get_geometry(connection_, id)});
    }
    XcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, treeCookie, nullptr));
    std::vector<xcb_window_t> children;
    if (tree) {
        const xcb_window_t* first = xcb_query_tree_children(tree.get());
        children.assign(first, first + xcb_query_tree_children_length(tree.get()));
    }
    // Children come bottom to top.
    std::size_t lowestKept = children.size();
    for (const Asked& a : asked) {
        xcb_generic_error_t* attributesError = nullptr;
        xcb_generic_error_t* geometryError = nullptr;
        XcbPtr<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection_, a.attributes, &attributesError));
        XcbPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection_, a.geometry, &geometryError));
        const bool gone = attributesError || geometryError || !attributes || !geometry;
        std::free(attributesError);
        std::free(geometryError);
        if (gone) {
            found.destroyed.push_back(a.window);
            continue;
        }
        const auto at = std::find(children.begin(), children.end(), a.window);
        if (at == children.end()) {
            found.reparented.push_back(a.window);
            continue;
        }
        lowestKept = std::min(lowestKept, static_cast<std::size_t>(at - children.begin()));
        const bool shown = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        if (!shown) found.unmapped.push_back(a.window);
        const Frame& want = kept_[a.window];
        const bool framed = geometry->x == want.x && geometry->y == want.y && geometry->width == want.width &&
                            geometry->height == want.height && geometry->border_width == 0;
        if (!framed) found.misframed.push_back(a.window);
        if (shown && framed) settled_.insert(a.window);
    }
    for (xcb_window_t standIn : standIns_) {
        const auto at = std::find(children.begin(), children.end(), standIn);
        if (at != children.end()) lowestKept = std::min(lowestKept, static_cast<std::size_t>(at - children.begin()));
    }
    for (std::size_t i = lowestKept + 1; i < children.size(); ++i) {
        if (!kept_.count(children[i]) &&
            std::find(standIns_.begin(), standIns_.end(), children[i]) == standIns_.end()) {
            found.coveredByAnother = true;
            break;
        }
    }
    // Waiting for the answers may have read events that the notifier will not announce again.
    scheduleRead();
    return found;
}

LockWindowGuard::Repair X11LockWindowGuard::act(const Findings& found) {
    Repair repair;
    for (xcb_window_t id : found.destroyed) {
        // Until its owner has made a new window, a plain one of ours covers the
        // display: making a window is one request, drawing a new lock screen takes longer.
        const Frame f = kept_[id];
        const xcb_window_t standIn = xcb_generate_id(connection_);
        const std::uint32_t values[] = {fillPixel_, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, standIn, root_, static_cast<std::int16_t>(f.x),
                          static_cast<std::int16_t>(f.y), static_cast<std::uint16_t>(f.width),
                          static_cast<std::uint16_t>(f.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, standIn);
        standIns_.push_back(standIn);
        awaitingReplacement_ = true;
        kept_.erase(id);
        settled_.erase(id);
        repair.destroyed.push_back(id);
    }
    // A window that was never in place yet is one the application is still
    // showing: putting it in place is no repair of another program's doing.
    const auto settled = [this](xcb_window_t id) { return settled_.count(id) > 0; };
    for (xcb_window_t id : found.reparented) {
        const Frame& f = kept_[id];
        xcb_reparent_window(connection_, id, root_, static_cast<std::int16_t>(f.x), static_cast<std::int16_t>(f.y));
        xcb_map_window(connection_, id);
        repair.remapped = true;
    }
    for (xcb_window_t id : found.misframed) {
        repair.reframed = repair.reframed || settled(id);
        const Frame& f = kept_[id];
        const std::uint32_t values[] = {static_cast<std::uint32_t>(f.x), static_cast<std::uint32_t>(f.y),
                                        static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), 0};
        xcb_configure_window(connection_, id,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_BORDER_WIDTH,
                             values);
    }
    bool mapped = !found.reparented.empty();
    for (xcb_window_t id : found.unmapped) {
        xcb_map_window(connection_, id);
        mapped = true;
        repair.remapped = repair.remapped || settled(id);
    }
    if (found.coveredByAnother || !found.reparented.empty() || !found.unmapped.empty()) {
        // Raising each in turn keeps their order among themselves; they do not overlap anyway.
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        for (xcb_window_t id : standIns_) xcb_configure_window(connection_, id, XCB_CONFIG_WINDOW_STACK_MODE, above);
        for (const auto& [id, frame] : kept_)
            xcb_configure_window(connection_, id, XCB_CONFIG_WINDOW_STACK_MODE, above);
        repair.raised = found.coveredByAnother;
    }
    if (mapped) {
        // The owner re-takes its grabs on these windows next, on another
        // connection; the server must have shown them first, or it refuses.
        XcbPtr<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    } else {
        xcb_flush(connection_);
    }
    return repair;
}

bool X11LockWindowGuard::enforce() {
    const Findings found = inspect();
    if (!found.any()) {
        // Everything kept is in place again, the new windows included.
        if (!awaitingReplacement_) dropStandIns();
        return false;
    }
    report(act(found));
    return true;
}

bool X11LockWindowGuard::isIntact() {
    return !inspect().any();
}

void X11LockWindowGuard::dropStandIns() {
    if (standIns_.empty() || !connection_) return;
    for (xcb_window_t id : standIns_) xcb_destroy_window(connection_, id);
    standIns_.clear();
    awaitingReplacement_ = false;
    xcb_flush(connection_);
}

void X11LockWindowGuard::readEvents() {
    if (!connection_) return;
    bool changed = false;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
        XcbPtr<xcb_generic_event_t> event(raw);
        switch (event->response_type & 0x7f) {
            case XCB_CREATE_NOTIFY:
            case XCB_MAP_NOTIFY:
            case XCB_UNMAP_NOTIFY:
            case XCB_CONFIGURE_NOTIFY:
            case XCB_CIRCULATE_NOTIFY:
            case XCB_REPARENT_NOTIFY:
            case XCB_DESTROY_NOTIFY:
                changed = true;
                break;
            default:
                // Errors of our own requests on a window just destroyed; the next check finds it gone.
                break;
        }
    }
    if (xcb_connection_has_error(connection_)) {
        // The display server is gone; Qt's own connection ends the application.
        disconnect();
        return;
    }
    if ((changed || enforcePending_) && !kept_.empty()) {
        enforcePending_ = false;
        enforce();
    }
}

void X11LockWindowGuard::scheduleRead() {
    if (readScheduled_) return;
    readScheduled_ = true;
    QTimer::singleShot(0, context_.get(), [this] {
        readScheduled_ = false;
        readEvents();
    });
}

void X11LockWindowGuard::report(Repair repair) {
    if (!repair.any()) return;
    QTimer::singleShot(0, context_.get(), [this, repair = std::move(repair)] {
        if (listener_) listener_(repair);
    });
}

}  // namespace tarnwick
