#include "linux/X11LockPaintWatch.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include "linux/Xcb.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <utility>

// After Qt's headers: Xlib defines macros (Bool, Status) that Qt's own names clash with.
#include <X11/Xlib.h>

namespace tarnwick {
namespace {

// Where the root's paint keeps differing from the lock, the lock draws there
// again no more often than this: as often as it once redrew itself whole.
constexpr int kRootRepaintIntervalMs = 1000;
// The root's paint where the lock has just drawn itself is read this long after it.
constexpr int kVerifyIntervalMs = 1000;
// The lock's own drawing counts as just drawn for this long (and up to twice
// as long): a manager shows it within a few frames.
constexpr qint64 kJustDrawnMs = 250;
// How long after the last report of a burst everything it reported is put back once more.
constexpr int kTrailMs = 300;


// Whether the sequence number `s` comes after `than` (numbers wrap).
bool after(std::uint32_t s, std::uint32_t than) {
    return static_cast<std::int32_t>(s - than) > 0;
}

QRect toQRect(const LockPaintWatch::Rect& r) {
    return {r.x, r.y, r.width, r.height};
}

}  // namespace

X11LockPaintWatch::X11LockPaintWatch() : context_(std::make_unique<QObject>()) {
    const auto timer = [this](auto then) {
        auto* t = new QTimer(context_.get());
        t->setSingleShot(true);
        QObject::connect(t, &QTimer::timeout, context_.get(), then);
        return t;
    };
    rootTimer_ = timer([this] { releaseRootHeld(); });
    verifyTimer_ = timer([this] { checkRoot(std::exchange(rootToVerify_, {})); });
    trailTimer_ = timer([this] { putBackTrailing(); });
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
        Kept added{w, xcb_generate_id(c)};
        xcb_discard_reply(c, xcb_damage_create_checked(c, added.damage, std::uint32_t(w.window),
                                                       XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES)
                                 .sequence);
        kept_.push_back(added);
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
            display_, [this, context](std::uint64_t generation, std::vector<X11LockPaintCheck::Found> found) {
                // From the check's thread: the answer is the main thread's to act on.
                QMetaObject::invokeMethod(
                    context, [this, generation, found = std::move(found)] { checked(generation, found); },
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
    own_.clear();
    pending_.clear();
    rootPainted_ = {};
    ownDrawn_ = {};
    ownDrawnBefore_ = {};
    rootToVerify_ = {};
    rootHeld_.clear();
    trailing_.clear();
    trailingOnScreen_ = {};
    rootTimer_->stop();
    verifyTimer_->stop();
    trailTimer_->stop();
}

void X11LockPaintWatch::repaintOwn(const std::function<void()>& repaint) {
    if (!connection_ || kept_.empty() || ownDepth_ > 0) {
        repaint();
        return;
    }
    // The server does no other program's requests between these two, so
    // every drawing it reports in between is the lock's own.
    ++ownDepth_;
    const std::uint32_t from = xcb_grab_server(connection_).sequence;
    repaint();
    const std::uint32_t to = xcb_ungrab_server(connection_).sequence;
    --ownDepth_;
    xcb_flush(connection_);
    own_.push_back({from, to});
}

bool X11LockPaintWatch::ownRepaint(std::uint32_t sequence) {
    // Spans the server has gone past answer nothing more.
    while (!own_.empty() && !after(own_.front().to, sequence)) own_.pop_front();
    return std::any_of(own_.begin(), own_.end(),
                       [&](const OwnSpan& span) { return after(sequence, span.from) && after(span.to, sequence); });
}

void X11LockPaintWatch::noteOwnDrawing(const QRect& onScreen) {
    if (!ownDrawnSince_.isValid() || ownDrawnSince_.elapsed() >= kJustDrawnMs) {
        const bool long_ago = !ownDrawnSince_.isValid() || ownDrawnSince_.elapsed() >= 2 * kJustDrawnMs;
        ownDrawnBefore_ = long_ago ? QRegion() : ownDrawn_;
        ownDrawn_ = {};
        ownDrawnSince_.start();
    }
    ownDrawn_ += onScreen;
}

bool X11LockPaintWatch::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (!damageEvent_ || type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != damageEvent_ + XCB_DAMAGE_NOTIFY) return false;
    const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
    const Rect area{notify->area.x, notify->area.y, notify->area.width, notify->area.height};
    const bool own = ownRepaint(event->full_sequence);
    if (rootDamage_ && notify->damage == rootDamage_) {
        if (!own) {
            rootPainted_ += toQRect(area);
            schedule();
        }
        return true;
    }
    const auto kept =
        std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.damage == notify->damage; });
    if (kept == kept_.end()) return false;
    if (own) {
        noteOwnDrawing(toQRect(area).translated(toQRect(kept->watched.frame).topLeft()));
    } else {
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

void X11LockPaintWatch::deliver() {
    if (!connection_ || xcb_connection_has_error(connection_)) return;
    std::vector<DrawnOver> report = std::exchange(pending_, {});
    QRegion painted = std::exchange(rootPainted_, {});
    if (!painted.isEmpty() && !kept_.empty()) {
        QRegion lock;
        for (const Kept& k : kept_) lock += toQRect(k.watched.frame);
        painted &= lock;
        noteOwnDrawing({});
        // Where the lock has just drawn itself, the root's paint is mostly a
        // compositing manager showing that drawing, and the lock's next frame
        // there is shown again anyway: read once a second, not at every frame.
        const QRegion shownOwn = painted & (ownDrawn_ | ownDrawnBefore_);
        checkRoot(painted - shownOwn);
        if (!shownOwn.isEmpty()) {
            rootToVerify_ += shownOwn;
            if (!verifyTimer_->isActive()) verifyTimer_->start(kVerifyIntervalMs);
        }
    }
    if (report.empty() || !listener_) return;
    trail(report);
    listener_(report);
}

void X11LockPaintWatch::checkRoot(const QRegion& painted) {
    if (!check_ || painted.isEmpty() || kept_.empty()) return;
    std::vector<X11LockPaintCheck::Window> windows;
    for (const Kept& k : kept_) windows.push_back({std::uint32_t(k.watched.window), toQRect(k.watched.frame)});
    check_->check(generation_, std::move(windows), painted);
}

void X11LockPaintWatch::checked(std::uint64_t generation, const std::vector<X11LockPaintCheck::Found>& found) {
    if (generation != generation_ || kept_.empty()) return;
    std::vector<DrawnOver> unshown;
    for (const auto& f : found) {
        const DrawnOver d{f.window, {f.area.x(), f.area.y(), f.area.width(), f.area.height()}, f.unshown};
        (f.unshown ? unshown : rootHeld_).push_back(d);
    }
    // A window that no longer reaches the screen is told at once: only a new one shows the lock.
    if (!unshown.empty() && listener_) listener_(unshown);
    releaseRootHeld();
}

void X11LockPaintWatch::releaseRootHeld() {
    if (rootHeld_.empty() || rootTimer_->isActive()) return;
    const qint64 since = lastRootReport_.isValid() ? lastRootReport_.elapsed() : kRootRepaintIntervalMs;
    if (since < kRootRepaintIntervalMs) {
        rootTimer_->start(int(kRootRepaintIntervalMs - since));
        return;
    }
    const std::vector<DrawnOver> report = std::exchange(rootHeld_, {});
    lastRootReport_.start();
    if (!listener_) return;
    trail(report);
    listener_(report);
}

void X11LockPaintWatch::trail(const std::vector<DrawnOver>& reported) {
    for (const DrawnOver& d : reported) {
        const auto kept =
            std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.watched.window == d.window; });
        if (kept == kept_.end()) continue;
        trailing_[d.window] += toQRect(d.area);
        trailingOnScreen_ += toQRect(d.area).translated(toQRect(kept->watched.frame).topLeft());
    }
    // From the last report of a burst on: paint that raced an answer is gone a moment after it.
    trailTimer_->start(kTrailMs);
}

void X11LockPaintWatch::putBackTrailing() {
    std::vector<DrawnOver> again;
    for (const auto& [window, region] : std::exchange(trailing_, {})) {
        const QRect r = region.boundingRect();
        again.push_back({window, {r.x(), r.y(), r.width(), r.height()}});
    }
    // Read again too: a window drawn off the screen shows whether it took.
    checkRoot(std::exchange(trailingOnScreen_, {}));
    if (!again.empty() && listener_) listener_(again);
}

}  // namespace tarnwick
