#include "linux/X11LockPaintWatch.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>

#include "linux/Xcb.h"

// After Qt's headers: Xlib defines macros (Bool, Status) that Qt's own names clash with.
#include <X11/Xlib.h>

namespace tarnwick {
namespace {

// A region of more rectangles than this is read as the one rectangle around them.
constexpr int kMostAreasRead = 8;
// While drawing over a window goes on (a moving background, which puts the
// whole window back at its next frame anyway), at most this many pixels of
// it are copied and read at one look, a megabyte, one turn a second; once
// the drawing rests, all of it is read at once.
constexpr qint64 kMostPixelsReadWhileDrawn = qint64{256} * 1024;

QRect toQRect(const LockPaintWatch::Rect& r) {
    return {r.x, r.y, r.width, r.height};
}

}  // namespace

X11LockPaintWatch::X11LockPaintWatch() : context_(std::make_unique<QObject>()) {
    lookTimer_ = new QTimer(context_.get());
    lookTimer_->setSingleShot(true);
    QObject::connect(lookTimer_, &QTimer::timeout, context_.get(), [this] { lookAtDue(); });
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
    if (x11->display()) display_ = DisplayString(x11->display());
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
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
    bool changed = false;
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
        changed = true;
    }
    for (const Watched& w : windows) {
        const auto known =
            std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.watched.window == w.window; });
        if (known != kept_.end()) {
            changed = changed || !(known->watched == w);
            known->watched = w;
            continue;
        }
        Kept added;
        added.watched = w;
        added.damage = xcb_generate_id(c);
        xcb_discard_reply(c, xcb_damage_create_checked(c, added.damage, std::uint32_t(w.window),
                                                       XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES)
                                 .sequence);
        kept_.push_back(std::move(added));
        changed = true;
    }
    if (changed) ++generation_;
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
    if (!check_ && !kept_.empty() && !display_.empty()) {
        QObject* context = context_.get();  // outlives the check, which ends first
        check_ = std::make_unique<X11LockPaintCheck>(
            display_, [this, context](std::uint64_t generation, std::vector<X11LockPaintCheck::Seen> found) {
                // From the check's thread: the answer is the main thread's to act on.
                QMetaObject::invokeMethod(
                    context, [this, generation, found = std::move(found)] { seen(generation, found); },
                    Qt::QueuedConnection);
            });
    }
    return true;
}

void X11LockPaintWatch::stop() {
    // First: the check's thread ends here, and tells nothing more.
    check_.reset();
    ++generation_;
    if (connection_ && !xcb_connection_has_error(connection_)) {
        for (const Kept& k : kept_)
            xcb_discard_reply(connection_, xcb_damage_destroy_checked(connection_, k.damage).sequence);
        if (rootDamage_) xcb_damage_destroy(connection_, rootDamage_);
        xcb_flush(connection_);
    }
    kept_.clear();
    rootDamage_ = 0;
    lookTimer_->stop();
}

bool X11LockPaintWatch::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (!damageEvent_ || type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != damageEvent_ + XCB_DAMAGE_NOTIFY) return false;
    const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
    const QRect area(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
    if (rootDamage_ && notify->damage == rootDamage_) {
        for (Kept& k : kept_) {
            const QRect frame = toQRect(k.watched.frame);
            drawnOver(k, QRegion(area & frame).translated(-frame.topLeft()));
        }
        return true;
    }
    const auto kept =
        std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.damage == notify->damage; });
    if (kept == kept_.end()) return false;
    drawnOver(*kept, area);
    return true;
}

void X11LockPaintWatch::drawnOver(Kept& kept, const QRegion& area) {
    if (area.isEmpty()) return;
    if (kept.pending.isEmpty()) kept.first.start();
    kept.last.start();
    kept.pending += area;
    schedule();
}

qint64 X11LockPaintWatch::dueIn(const Kept& kept) const {
    qint64 due = std::min(kQuietMs - kept.last.elapsed(), kAtMostMs - kept.first.elapsed());
    // Found differing in the same place at two looks in a row: it is put back no more than once a second.
    if (kept.differing >= 2) due = std::max(due, kAtMostMs - kept.differed.elapsed());
    return std::max<qint64>(due, 0);
}

void X11LockPaintWatch::schedule() {
    qint64 next = std::numeric_limits<qint64>::max();
    for (const Kept& k : kept_) {
        if (!k.pending.isEmpty()) next = std::min(next, dueIn(k));
    }
    if (next == std::numeric_limits<qint64>::max()) return;
    // A timer already due sooner stands.
    if (lookTimer_->isActive() && lookTimer_->remainingTime() <= next) return;
    lookTimer_->start(int(next));
}

void X11LockPaintWatch::lookAtDue() {
    if (!check_ || !connection_ || xcb_connection_has_error(connection_)) return;
    std::vector<X11LockPaintCheck::Window> windows;
    for (Kept& k : kept_) {
        if (k.pending.isEmpty() || dueIn(k) > 0) continue;
        X11LockPaintCheck::Window w{std::uint32_t(k.watched.window), toQRect(k.watched.frame), {}};
        std::vector<QRect> areas;
        if (k.pending.rectCount() > kMostAreasRead) {
            areas.push_back(k.pending.boundingRect());
        } else {
            areas.assign(k.pending.begin(), k.pending.end());
        }
        qint64 budget = k.last.elapsed() >= kQuietMs ? std::numeric_limits<qint64>::max() : kMostPixelsReadWhileDrawn;
        QRegion looked;
        for (QRect area : areas) {
            area &= QRect(QPoint(0, 0), toQRect(k.watched.frame).size());
            if (area.isEmpty()) continue;
            if (budget <= 0) break;
            area.setHeight(int(std::min<qint64>(area.height(), std::max<qint64>(1, budget / area.width()))));
            budget -= qint64(area.width()) * area.height();
            looked += area;
            // As it stands now: what the lock draws from here on is drawn over it, and looked at in its turn.
            const Rect r{area.x(), area.y(), area.width(), area.height()};
            w.areas.push_back({area, ownDrawing_ ? ownDrawing_(k.watched.window, r) : std::vector<std::uint32_t>{}});
        }
        // From here on, what is drawn over it is what happened after the read was asked; what
        // was left out waits its turn.
        k.pending -= looked;
        k.pending &= QRect(QPoint(0, 0), toQRect(k.watched.frame).size());
        if (!k.pending.isEmpty()) k.first.start();
        if (!w.areas.empty()) windows.push_back(std::move(w));
    }
    if (!windows.empty()) check_->look(generation_, std::move(windows));
    schedule();
}

void X11LockPaintWatch::seen(std::uint64_t generation, const std::vector<X11LockPaintCheck::Seen>& found) {
    if (generation != generation_) return;
    std::vector<DrawnOver> unshown, differing;
    std::map<NativeWindow, QRegion> differedNow;
    for (const X11LockPaintCheck::Seen& s : found) {
        const auto kept =
            std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.watched.window == s.window; });
        if (kept == kept_.end()) continue;
        const Rect area{s.area.x(), s.area.y(), s.area.width(), s.area.height()};
        if (s.unshown) {
            unshown.push_back({kept->watched.window, area, true});
            continue;
        }
        if (!s.differs) continue;
        // What was drawn over again since the read was asked is looked at in its own turn.
        const QRegion left = QRegion(s.area) - kept->pending;
        for (const QRect& r : left) differing.push_back({kept->watched.window, {r.x(), r.y(), r.width(), r.height()}});
        differedNow[kept->watched.window] += left;
    }
    for (Kept& k : kept_) {
        const QRegion now = differedNow.count(k.watched.window) ? differedNow[k.watched.window] : QRegion();
        if (now.isEmpty() &&
            !std::any_of(found.begin(), found.end(), [&](const auto& s) { return s.window == k.watched.window; }))
            continue;
        // In the same place as at the last look: a window read in turns differs in each turn's own place.
        k.differing = now.isEmpty() ? 0 : now.intersects(k.differedAt) ? k.differing + 1 : 1;
        if (!now.isEmpty()) {
            k.differed.start();
            k.differedAt = now;
        }
    }
    // A window that no longer reaches the screen is told at once: only a new one shows the lock.
    if (!unshown.empty() && listener_) listener_(unshown);
    if (!differing.empty() && listener_) listener_(differing);
    schedule();
}

}  // namespace tarnwick
