#include "linux/X11LockWindowGuard.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdlib>

// After Qt's headers: Xlib defines macros (Bool, Status) that Qt's own names clash with.
#include <X11/Xlib.h>
#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "linux/X11CompositingManager.h"
#include "linux/Xcb.h"

namespace tarnwick {
struct X11LockWindowGuard::Findings {
    bool coveredByAnother = false;
    std::vector<xcb_window_t> unmapped, misframed, reparented, destroyed;
    std::vector<xcb_window_t> above;  // other programs' windows standing above a lock window
    struct Child {
        xcb_window_t window, lockWindow;
    };
    std::vector<Child> children;  // windows inside a lock window
    xcb_window_t lowestKept = 0;  // the kept window lowest among the root's children
    bool any() const {
        return coveredByAnother || !unmapped.empty() || !misframed.empty() || !reparented.empty() ||
               !destroyed.empty() || !children.empty();
    }
};

namespace {
// How long after the last raise the lock windows are restacked once more,
// and how long at most a stream of raises may put that off.
constexpr auto kRestackAfter = std::chrono::milliseconds(250);
constexpr auto kRestackAtMost = std::chrono::milliseconds(750);
// How long the marker window lives: the manager must have asked about it by then.
constexpr auto kMarkerLife = std::chrono::seconds(2);
// The SHAPE extension's kind of a window's visible outline.
constexpr std::uint8_t kBoundingShape = 0;
}  // namespace

X11LockWindowGuard::X11LockWindowGuard(std::string displayName)
    : displayName_(std::move(displayName)),
      context_(std::make_unique<QObject>()),
      restackTimer_(std::make_unique<QTimer>()),
      markerTimer_(std::make_unique<QTimer>()) {
    restackTimer_->setSingleShot(true);
    markerTimer_->setSingleShot(true);
    QObject::connect(restackTimer_.get(), &QTimer::timeout, context_.get(), [this] { restackAboveMarker(); });
    QObject::connect(markerTimer_.get(), &QTimer::timeout, context_.get(), [this] { dropMarker(); });
}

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
    const XcbScreen display = connectToScreen(name);
    if (!display.connection) return false;
    xcb_connection_t* connection = display.connection;
    connection_ = connection;
    root_ = display.screen->root;
    resourceMask_ = xcb_get_setup(connection)->resource_id_mask;
    ownClient_ = xcb_get_setup(connection)->resource_id_base & ~resourceMask_;
    fillPixel_ = display.screen->black_pixel;
    // What the overlay window's keeping needs, asked together: one round trip.
    xcb_prefetch_extension_data(connection, &xcb_composite_id);
    xcb_prefetch_extension_data(connection, &xcb_xfixes_id);
    xcb_prefetch_extension_data(connection, &xcb_shape_id);
    const std::string manager = "_NET_WM_CM_S" + std::to_string(display.number);
    const auto atomAsked = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(manager.size()), manager.c_str());
    const auto* composite = xcb_get_extension_data(connection, &xcb_composite_id);
    const auto* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    const auto* shape = xcb_get_extension_data(connection, &xcb_shape_id);
    // Each extension takes no request before the client has said which version it speaks.
    const bool asksComposite = composite && composite->present;
    const bool asksXfixes = xfixes && xfixes->present;
    xcb_composite_query_version_cookie_t compositeAsked{};
    xcb_xfixes_query_version_cookie_t xfixesAsked{};
    if (asksComposite) compositeAsked = xcb_composite_query_version(connection, 0, 4);
    if (asksXfixes) xfixesAsked = xcb_xfixes_query_version(connection, 5, 0);
    XcbPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(connection, atomAsked, nullptr));
    XcbPtr<xcb_composite_query_version_reply_t> compositeVersion(
        asksComposite ? xcb_composite_query_version_reply(connection, compositeAsked, nullptr) : nullptr);
    XcbPtr<xcb_xfixes_query_version_reply_t> xfixesVersion(
        asksXfixes ? xcb_xfixes_query_version_reply(connection, xfixesAsked, nullptr) : nullptr);
    if (atom) managerAtom_ = atom->atom;
    // The overlay came with Composite 0.3, window shapes from regions with XFixes 2.0.
    composite_ = compositeVersion && (compositeVersion->major_version > 0 || compositeVersion->minor_version >= 3);
    if (xfixesVersion && xfixesVersion->major_version >= 2) xfixesEvent_ = xfixes->first_event;
    if (shape && shape->present) shapeEvent_ = shape->first_event;
    if (composite_ && xfixesEvent_ && shapeEvent_ && managerAtom_) {
        probe_ = makeManagerProbe(connection, root_);
        emptyRegion_ = xcb_generate_id(connection);
        xcb_xfixes_create_region(connection, emptyRegion_, 0, nullptr);
    } else {
        composite_ = false;  // the overlay is left alone
    }
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, context_.get(), [this] { readEvents(); });
    return true;
}

void X11LockWindowGuard::disconnect() {
    notifier_.reset();
    if (connection_) xcb_disconnect(connection_);
    connection_ = nullptr;
    marker_ = 0;  // gone with the connection
    overlay_ = 0;
    probe_ = 0;
    emptyRegion_ = 0;
    composite_ = false;
    shapeEvent_ = xfixesEvent_ = 0;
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
    unchangedSinceCleanLook_ = false;
    if (added || moved) syncWithQt();
    if (added) awaitingReplacement_ = false;
    for (const auto& [id, frame] : next) {
        if (kept_.count(id)) continue;
        // Anything made inside a lock window, or taken into one, is reported here.
        const std::uint32_t substructure[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_change_window_attributes(connection_, id, XCB_CW_EVENT_MASK, substructure);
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
        if (composite_) {
            // Told of every new owner of the manager's selection from here on; the one there now asked.
            xcb_xfixes_select_selection_input(connection_, root_, managerAtom_,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
            XcbPtr<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
                connection_, xcb_get_selection_owner(connection_, managerAtom_), nullptr));
            selectionOwned_ = owner && owner->owner != XCB_NONE;
            followManager();
        }
    }
    xcb_flush(connection_);
    enforcePending_ = true;
    scheduleRead();
    return true;
}

void X11LockWindowGuard::keepBeneath(const std::vector<NativeWindow>& windows) {
    beneath_.clear();
    for (NativeWindow w : windows) beneath_.push_back(static_cast<std::uint32_t>(w));
}

void X11LockWindowGuard::stop() {
    const std::uint32_t none[] = {0};
    if (connection_) {
        for (const auto& [id, frame] : kept_) xcb_change_window_attributes(connection_, id, XCB_CW_EVENT_MASK, none);
    }
    kept_.clear();
    settled_.clear();
    beneath_.clear();
    coverings_.clear();
    dropStandIns();
    restackTimer_->stop();
    dropMarker();
    if (!connection_ || !watching_) return;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, none);
    if (composite_) {
        xcb_xfixes_select_selection_input(connection_, root_, managerAtom_, 0);
        releaseOverlay();
    }
    xcb_flush(connection_);
    watching_ = false;
}

void X11LockWindowGuard::followManager() {
    if (!composite_ || !connection_) return;
    const bool was = managed_;
    managed_ = managerComposites(connection_, probe_);
    if (overlay_ && managed_ == was) {
        emptyOverlay();
        return;
    }
    releaseOverlay();
    if (managed_) {
        // A manager that draws on the screen through the overlay holds it;
        // one that draws on the root does not, and there nobody may.
        XcbPtr<xcb_composite_get_overlay_window_reply_t> overlay(xcb_composite_get_overlay_window_reply(
            connection_, xcb_composite_get_overlay_window(connection_, root_), nullptr));
        if (!overlay) return;
        xcb_composite_release_overlay_window(connection_, root_);
        // Ours released, the window lives on only while another holds it.
        XcbPtr<xcb_get_window_attributes_reply_t> held(xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, overlay->overlay_win), nullptr));
        if (held) return;
    }
    holdOverlay();
}

void X11LockWindowGuard::holdOverlay() {
    XcbPtr<xcb_composite_get_overlay_window_reply_t> overlay(xcb_composite_get_overlay_window_reply(
        connection_, xcb_composite_get_overlay_window(connection_, root_), nullptr));
    if (!overlay) return;
    overlay_ = overlay->overlay_win;
    // Told of every change to its shape and of its being shown, whoever makes them.
    xcb_shape_select_input(connection_, overlay_, 1);
    const std::uint32_t mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(connection_, overlay_, XCB_CW_EVENT_MASK, mask);
    emptyOverlay();
}

void X11LockWindowGuard::emptyOverlay() {
    if (!overlay_) return;
    // Hidden, and shaped empty too: to show anything in it, another program
    // must change both, and the guard hears of each. Hidden alone would not
    // do: a shown overlay shaped empty has the server paint the root's
    // background over what a screen grows by, above everything, for a frame.
    xcb_unmap_window(connection_, overlay_);
    xcb_xfixes_set_window_shape_region(connection_, overlay_, kBoundingShape, 0, 0, emptyRegion_);
    xcb_flush(connection_);
}

void X11LockWindowGuard::releaseOverlay() {
    if (!overlay_) return;
    xcb_shape_select_input(connection_, overlay_, 0);
    const std::uint32_t none[] = {0};
    xcb_change_window_attributes(connection_, overlay_, XCB_CW_EVENT_MASK, none);
    // As the server made it: a manager that takes it next draws on the whole screen through it.
    xcb_xfixes_set_window_shape_region(connection_, overlay_, kBoundingShape, 0, 0, XCB_NONE);
    xcb_map_window(connection_, overlay_);
    xcb_composite_release_overlay_window(connection_, root_);
    xcb_flush(connection_);
    overlay_ = 0;
}

void X11LockWindowGuard::overlayChanged() {
    // Hidden and emptied before anything is asked: until then it shows what is drawn in it.
    emptyOverlay();
    // A manager starting takes it and gives it its shape: then it is the manager's.
    followManager();
}

X11LockWindowGuard::Findings X11LockWindowGuard::inspect() {
    Findings found;
    unchangedSinceCleanLook_ = false;
    if (!connection_ || kept_.empty()) return found;
    // All questions go out before the first answer is read: one round trip.
    const auto treeCookie = xcb_query_tree(connection_, root_);
    struct Asked {
        xcb_window_t window;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_query_tree_cookie_t children;
    };
    std::vector<Asked> asked;
    for (const auto& [id, frame] : kept_) {
        asked.push_back({id, xcb_get_window_attributes(connection_, id), xcb_get_geometry(connection_, id),
                         xcb_query_tree(connection_, id)});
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
        XcbPtr<xcb_query_tree_reply_t> inside(xcb_query_tree_reply(connection_, a.children, nullptr));
        const bool gone = attributesError || geometryError || !attributes || !geometry;
        std::free(attributesError);
        std::free(geometryError);
        if (inside) {
            // The lock windows have no native children of their own: whatever is there is another program's.
            const xcb_window_t* child = xcb_query_tree_children(inside.get());
            for (int i = 0; i < xcb_query_tree_children_length(inside.get()); ++i) {
                found.children.push_back({child[i], a.window});
            }
        }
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
    const auto ours = [this](xcb_window_t w) {
        return kept_.count(w) || std::find(standIns_.begin(), standIns_.end(), w) != standIns_.end();
    };
    if (lowestKept < children.size()) found.lowestKept = children[lowestKept];
    for (xcb_window_t standIn : standIns_) {
        const auto at = std::find(children.begin(), children.end(), standIn);
        if (at != children.end()) lowestKept = std::min(lowestKept, static_cast<std::size_t>(at - children.begin()));
    }
    for (std::size_t i = lowestKept + 1; i < children.size(); ++i) {
        if (ours(children[i])) continue;
        // A cover of ours above the lock hides it too, but is nobody's attack.
        found.coveredByAnother = true;
        if (std::find(beneath_.begin(), beneath_.end(), children[i]) == beneath_.end())
            found.above.push_back(children[i]);
    }
    // Waiting for the answers may have read events that the notifier will not
    // announce again; the read that follows clears this again if any tells of a change.
    unchangedSinceCleanLook_ = !found.any();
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
    for (const auto& child : found.children) {
        // Out to the root at once, and under the lock, where it shows nothing.
        const Frame f = kept_.count(child.lockWindow) ? kept_[child.lockWindow] : Frame{};
        xcb_reparent_window(connection_, child.window, root_, static_cast<std::int16_t>(f.x),
                            static_cast<std::int16_t>(f.y));
        if (found.lowestKept) {
            const std::uint32_t below[] = {found.lowestKept, XCB_STACK_MODE_BELOW};
            xcb_configure_window(connection_, child.window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE,
                                 below);
        }
        repair.evicted = true;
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
        raiseAll();
        repair.raised = found.coveredByAnother;
        restackSoon();
    }
    stopFloods(found.above, repair);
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

void X11LockWindowGuard::stopFloods(const std::vector<std::uint32_t>& above, Repair& repair) {
    if (above.empty() || !resourceMask_) return;
    const auto now = std::chrono::steady_clock::now();
    const auto clientOf = [this](xcb_window_t w) { return w & ~resourceMask_; };
    std::set<std::uint32_t> ownClients;
    for (const auto& [id, frame] : kept_) ownClients.insert(clientOf(id));
    std::set<std::uint32_t> counted;
    for (xcb_window_t window : above) {
        const std::uint32_t client = clientOf(window);
        // Never our own (the toolkit's windows, the stand-ins, the covers),
        // and one covering per program per round, however many windows it used.
        if (ownClients.count(client) || client == ownClient_ || !counted.insert(client).second) continue;
        auto& times = coverings_[client];
        times.push_back(now);
        while (!times.empty() && now - times.front() > std::chrono::seconds(1)) times.pop_front();
        if (static_cast<int>(times.size()) < kMaxCoveringsPerSecond) continue;
        // No person raises a window this often: the program is racing the
        // guard, and now and then it would win. Its connection is closed
        // (its windows go with it unless it kept them).
        xcb_kill_client(connection_, window);
        repair.stopped.push_back({window, static_cast<int>(times.size())});
        coverings_.erase(client);
    }
    // Programs not seen for a while are forgotten.
    std::erase_if(coverings_, [now](const auto& entry) {
        return entry.second.empty() || now - entry.second.back() > std::chrono::seconds(1);
    });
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
    // What the server has said so far first; a look costs a round trip, which
    // an idle lock asked every second would pay for nothing.
    readEvents();
    // A selection owned by a program that draws nothing, or a manager that
    // took no selection: asked again at each check, until the two agree.
    if (watching_ && selectionOwned_ != managed_) followManager();
    if (unchangedSinceCleanLook_) return true;
    return !inspect().any();
}

void X11LockWindowGuard::raiseAll() {
    // Raising each in turn keeps their order among themselves; they do not overlap anyway.
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    for (xcb_window_t id : beneath_) xcb_configure_window(connection_, id, XCB_CONFIG_WINDOW_STACK_MODE, above);
    for (xcb_window_t id : standIns_) xcb_configure_window(connection_, id, XCB_CONFIG_WINDOW_STACK_MODE, above);
    for (const auto& [id, frame] : kept_) xcb_configure_window(connection_, id, XCB_CONFIG_WINDOW_STACK_MODE, above);
}

void X11LockWindowGuard::restackSoon() {
    const auto now = std::chrono::steady_clock::now();
    if (!restackTimer_->isActive()) {
        restackAskedSince_ = now;
    } else if (now - restackAskedSince_ >= kRestackAtMost - kRestackAfter) {
        return;  // a stream of raises: due soon regardless
    }
    restackTimer_->start(kRestackAfter);
}

void X11LockWindowGuard::restackAboveMarker() {
    if (!connection_ || kept_.empty()) return;
    dropMarker();
    // Made on top of every other window, so the lock windows truly move when raised above it.
    marker_ = xcb_generate_id(connection_);
    const std::uint32_t values[] = {1};
    xcb_create_window(connection_, 0, marker_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    raiseAll();
    xcb_flush(connection_);
    markerTimer_->start(kMarkerLife);
}

void X11LockWindowGuard::dropMarker() {
    markerTimer_->stop();
    if (!marker_) return;
    if (connection_) {
        xcb_destroy_window(connection_, marker_);
        xcb_flush(connection_);
    }
    marker_ = 0;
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
            case XCB_MAP_NOTIFY:
                if (overlay_ && reinterpret_cast<const xcb_map_notify_event_t*>(event.get())->window == overlay_) {
                    overlayChanged();
                    break;
                }
                changed = true;
                unchangedSinceCleanLook_ = false;
                break;
            case XCB_UNMAP_NOTIFY:
                // The guard's own hiding of the overlay changes nothing of the lock's windows.
                if (overlay_ && reinterpret_cast<const xcb_unmap_notify_event_t*>(event.get())->window == overlay_)
                    break;
                changed = true;
                unchangedSinceCleanLook_ = false;
                break;
            case XCB_CREATE_NOTIFY:
            case XCB_CONFIGURE_NOTIFY:
            case XCB_CIRCULATE_NOTIFY:
            case XCB_REPARENT_NOTIFY:
            case XCB_DESTROY_NOTIFY:
                changed = true;
                unchangedSinceCleanLook_ = false;
                break;
            default: {
                const auto type = static_cast<std::uint8_t>(event->response_type & 0x7f);
                if (shapeEvent_ && type == shapeEvent_ + XCB_SHAPE_NOTIFY) {
                    const auto* shape = reinterpret_cast<const xcb_shape_notify_event_t*>(event.get());
                    // Its own empty shape, as this guard gave it, is no change.
                    const bool empty = shape->shaped && shape->extents_width == 0 && shape->extents_height == 0;
                    if (overlay_ && shape->affected_window == overlay_ && shape->shape_kind == kBoundingShape && !empty)
                        overlayChanged();
                } else if (xfixesEvent_ && type == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
                    const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event.get());
                    if (watching_ && notify->selection == managerAtom_) {
                        selectionOwned_ = notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                                          notify->owner != XCB_NONE;
                        followManager();
                    }
                }
                // Otherwise errors of our own requests on a window just destroyed; the next check finds it gone.
                break;
            }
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
