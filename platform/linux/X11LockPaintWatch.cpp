#include "linux/X11LockPaintWatch.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarnwick {
namespace {

// Where the root's paint keeps differing from the lock, the lock draws there
// again no more often than this: as often as it once redrew itself whole.
constexpr int kRootRepaintIntervalMs = 1000;

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

// Whether the sequence number `s` comes after `than` (numbers wrap).
bool after(std::uint32_t s, std::uint32_t than) {
    return static_cast<std::int32_t>(s - than) > 0;
}

QRect toQRect(const LockPaintWatch::Rect& r) {
    return {r.x, r.y, r.width, r.height};
}

}  // namespace

X11LockPaintWatch::X11LockPaintWatch() : context_(std::make_unique<QObject>()) {
    rootTimer_ = new QTimer(context_.get());
    rootTimer_->setSingleShot(true);
    QObject::connect(rootTimer_, &QTimer::timeout, context_.get(), [this] { deliver(); });
}

X11LockPaintWatch::~X11LockPaintWatch() {
    stop();
    if (connection_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool X11LockPaintWatch::connect() {
    if (connection_) return damageEvent_ != 0;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c || xcb_connection_has_error(c)) return false;
    connection_ = c;
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    static constexpr char kManager[] = "_NET_WM_CM_S0";
    const auto atomAsked = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(kManager)), kManager);
    XcbPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c, atomAsked, nullptr));
    if (atom) managerAtom_ = atom->atom;
    if (!damage || !damage->present) return false;
    // The extension takes no request before the client has said which version it speaks.
    XcbPtr<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
        c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
    if (!version) return false;
    damageEvent_ = damage->first_event;
    QCoreApplication::instance()->installNativeEventFilter(this);
    return true;
}

bool X11LockPaintWatch::watch(const std::vector<Watched>& windows) {
    if (!connect()) return false;
    xcb_connection_t* c = connection_;
    // Windows no longer watched lose their damage; one already destroyed took
    // it with it, and the error of that is nobody's to read.
    for (auto it = kept_.begin(); it != kept_.end();) {
        const bool stays = std::any_of(windows.begin(), windows.end(),
                                       [&](const Watched& w) { return w.window == it->watched.window; });
        if (stays) {
            ++it;
            continue;
        }
        xcb_discard_reply(c, xcb_damage_destroy_checked(c, it->damage).sequence);
        it = kept_.erase(it);
    }
    for (const Watched& w : windows) {
        const auto known =
            std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.watched.window == w.window; });
        if (known != kept_.end()) {
            known->watched = w;
            continue;
        }
        Kept added{w, xcb_generate_id(c)};
        xcb_discard_reply(c, xcb_damage_create_checked(c, added.damage, std::uint32_t(w.window),
                                                       XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES)
                                 .sequence);
        kept_.push_back(added);
    }
    if (!rootDamage_ && !kept_.empty()) {
        XcbPtr<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, std::uint32_t(kept_.front().watched.window)), nullptr));
        if (geometry) {
            root_ = geometry->root;
            rootDamage_ = xcb_generate_id(c);
            xcb_damage_create(c, rootDamage_, root_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        }
    }
    xcb_flush(c);
    return true;
}

void X11LockPaintWatch::stop() {
    if (connection_ && !xcb_connection_has_error(connection_)) {
        for (const Kept& k : kept_) xcb_discard_reply(connection_, xcb_damage_destroy_checked(connection_, k.damage).sequence);
        if (rootDamage_) xcb_damage_destroy(connection_, rootDamage_);
        xcb_flush(connection_);
    }
    kept_.clear();
    rootDamage_ = 0;
    own_.clear();
    pending_.clear();
    rootPainted_ = {};
    rootHeld_.clear();
    rootTimer_->stop();
}

void X11LockPaintWatch::repaintOwn(const std::function<void()>& repaint) {
    if (!connection_ || kept_.empty()) {
        repaint();
        return;
    }
    // Two requests that do nothing stand either side of the repaint's own.
    const std::uint32_t from = xcb_no_operation(connection_).sequence;
    repaint();
    const std::uint32_t to = xcb_no_operation(connection_).sequence;
    xcb_flush(connection_);
    own_.push_back({from, to});
}

bool X11LockPaintWatch::ownRepaint(std::uint32_t sequence) {
    // Spans the server has gone past answer nothing more.
    while (!own_.empty() && !after(own_.front().to, sequence)) own_.pop_front();
    return std::any_of(own_.begin(), own_.end(),
                       [&](const OwnSpan& span) { return after(sequence, span.from) && after(span.to, sequence); });
}

bool X11LockPaintWatch::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (!damageEvent_ || type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != damageEvent_ + XCB_DAMAGE_NOTIFY) return false;
    const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
    const Rect area{notify->area.x, notify->area.y, notify->area.width, notify->area.height};
    if (rootDamage_ && notify->damage == rootDamage_) {
        rootPainted_ += toQRect(area);
        schedule();
        return true;
    }
    const auto kept =
        std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.damage == notify->damage; });
    if (kept == kept_.end()) return false;
    if (!ownRepaint(event->full_sequence)) {
        pending_.push_back({kept->watched.window, area});
        schedule();
    }
    return true;
}

void X11LockPaintWatch::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    // Every event read by now is in before the report: one report for a burst.
    QTimer::singleShot(0, context_.get(), [this] {
        scheduled_ = false;
        deliver();
    });
}

bool X11LockPaintWatch::composited() {
    if (!managerAtom_) return false;
    XcbPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, managerAtom_), nullptr));
    return owner && owner->owner != XCB_NONE;
}

std::vector<LockPaintWatch::DrawnOver> X11LockPaintWatch::drawnOverOnTheRoot(const QRegion& painted) {
    std::vector<DrawnOver> found;
    xcb_connection_t* c = connection_;
    struct Asked {
        const Kept* kept;
        QRect area;  // in the window
        xcb_get_image_cookie_t screen, window;
    };
    std::vector<Asked> asked;
    for (const Kept& k : kept_) {
        const QRect frame = toQRect(k.watched.frame);
        const QRect onScreen = (painted & frame).boundingRect();
        if (onScreen.isEmpty()) continue;
        const QRect area = onScreen.translated(-frame.topLeft());
        // Both asked for before either answer is awaited.
        asked.push_back({&k, area,
                         xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(onScreen.x()),
                                       std::int16_t(onScreen.y()), std::uint16_t(onScreen.width()),
                                       std::uint16_t(onScreen.height()), ~0u),
                         xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, std::uint32_t(k.watched.window),
                                       std::int16_t(area.x()), std::int16_t(area.y()), std::uint16_t(area.width()),
                                       std::uint16_t(area.height()), ~0u)});
    }
    for (const Asked& a : asked) {
        XcbPtr<xcb_get_image_reply_t> screen(xcb_get_image_reply(c, a.screen, nullptr));
        XcbPtr<xcb_get_image_reply_t> window(xcb_get_image_reply(c, a.window, nullptr));
        bool same = screen && window && screen->depth == window->depth &&
                    xcb_get_image_data_length(screen.get()) == xcb_get_image_data_length(window.get());
        if (same) {
            const auto* s = xcb_get_image_data(screen.get());
            const auto* w = xcb_get_image_data(window.get());
            const int length = xcb_get_image_data_length(screen.get());
            if (screen->depth == 24 && length % 4 == 0) {
                // The fourth byte of a 24-bit pixel holds nothing anyone shows.
                for (int i = 0; same && i < length; i += 4)
                    same = std::memcmp(s + i, w + i, 3) == 0;
            } else {
                same = std::memcmp(s, w, std::size_t(length)) == 0;
            }
        }
        // What cannot be read is taken as drawn over.
        if (!same)
            found.push_back({a.kept->watched.window, {a.area.x(), a.area.y(), a.area.width(), a.area.height()}});
    }
    return found;
}

void X11LockPaintWatch::deliver() {
    if (!connection_ || xcb_connection_has_error(connection_)) return;
    std::vector<DrawnOver> report = std::exchange(pending_, {});
    const QRegion painted = std::exchange(rootPainted_, {});
    if (!painted.isEmpty() && !kept_.empty() && composited()) {
        for (const DrawnOver& d : drawnOverOnTheRoot(painted)) rootHeld_.push_back(d);
    }
    if (!rootHeld_.empty() && !rootTimer_->isActive()) {
        const qint64 since = lastRootReport_.isValid() ? lastRootReport_.elapsed() : kRootRepaintIntervalMs;
        if (since >= kRootRepaintIntervalMs) {
            report.insert(report.end(), rootHeld_.begin(), rootHeld_.end());
            rootHeld_.clear();
            lastRootReport_.start();
        } else {
            rootTimer_->start(int(kRootRepaintIntervalMs - since));
        }
    }
    if (!report.empty() && listener_) listener_(report);
}

}  // namespace tarnwick
