#include "linux/X11GlobalHotKeys.h"

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <algorithm>

// After Qt: the X11 headers define macros (Bool, Status) that break Qt's.
// clang-format off
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on

#include "KeyCodeTable.h"

namespace tarnwick {
namespace {

// Xlib reports grab conflicts asynchronously through a process-wide handler;
// we install ours only around the XSync that flushes our own requests.
int gLastError = 0;
int recordError(Display*, XErrorEvent* event) {
    gLastError = event->error_code;
    return 0;
}

constexpr unsigned kRelevantMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

}  // namespace

X11GlobalHotKeys::X11GlobalHotKeys(const std::string& displayName) : context_(std::make_unique<QObject>()) {
    display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (display_ == nullptr) return;

    if (XModifierKeymap* map = XGetModifierMapping(display_)) {
        KeyCode numLock = XKeysymToKeycode(display_, XK_Num_Lock);
        for (int mod = 0; mod < 8 && numLock != 0; ++mod)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[mod * map->max_keypermod + k] == numLock) numLockMask_ = 1u << mod;
        XFreeModifiermap(map);
    }
    // Without this a held key repeats as release/press pairs; with it the
    // server sends one press per physical press.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);

    notifier_ = new QSocketNotifier(ConnectionNumber(display_), QSocketNotifier::Read, context_.get());
    QObject::connect(notifier_, &QSocketNotifier::activated, context_.get(), [this] { drainEvents(); });
}

X11GlobalHotKeys::~X11GlobalHotKeys() {
    context_.reset();
    if (display_ != nullptr) {
        for (const auto& g : grabs_) ungrab(g);
        XCloseDisplay(display_);
    }
}

void X11GlobalHotKeys::installHandler(PressHandler handler) {
    handler_ = std::move(handler);
}

std::vector<unsigned> X11GlobalHotKeys::lockVariants() const {
    std::vector<unsigned> v{0, LockMask};
    if (numLockMask_ != 0) {
        v.push_back(numLockMask_);
        v.push_back(numLockMask_ | LockMask);
    }
    return v;
}

GlobalHotKeys::Registration X11GlobalHotKeys::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                             std::uint32_t signature, std::uint32_t id) {
    if (display_ == nullptr) return {kUnavailable, 0};
    if (keyCode > 0xFFFF) return {kUnknownKey, 0};
    auto keysym = keycodes::keysymForKeyCode(static_cast<int>(keyCode));
    if (!keysym) return {kUnknownKey, 0};
    KeyCode code = XKeysymToKeycode(display_, *keysym);
    if (code == 0) return {kUnknownKey, 0};

    Grab grab{nextHandle_, code, keycodes::x11MaskForHotKeyModifiers(modifiers), signature, id};
    Window root = DefaultRootWindow(display_);
    XSync(display_, False);
    gLastError = 0;
    auto previous = XSetErrorHandler(recordError);
    for (unsigned variant : lockVariants())
        XGrabKey(display_, code, grab.mask | variant, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    int error = gLastError;
    // XSync may have moved pending events into Xlib's queue, where the socket
    // notifier cannot see them.
    QMetaObject::invokeMethod(
        context_.get(), [this] { drainEvents(); }, Qt::QueuedConnection);
    if (error != 0) {
        ungrab(grab);
        return {error, 0};
    }
    grabs_.push_back(grab);
    ++nextHandle_;
    return {kSuccess, grab.handle};
}

void X11GlobalHotKeys::ungrab(const Grab& grab) {
    Window root = DefaultRootWindow(display_);
    for (unsigned variant : lockVariants())
        XUngrabKey(display_, static_cast<int>(grab.keycode), grab.mask | variant, root);
    XFlush(display_);
}

void X11GlobalHotKeys::unregisterHotKey(Handle handle) {
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.handle == handle; });
    if (it == grabs_.end()) return;
    if (display_ != nullptr) ungrab(*it);
    grabs_.erase(it);
}

void X11GlobalHotKeys::drainEvents() {
    if (display_ == nullptr) return;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != KeyPress) continue;
        unsigned state = event.xkey.state & kRelevantMask;
        for (const auto& g : grabs_) {
            if (g.keycode == event.xkey.keycode && g.mask == state) {
                // The press activated our passive grab, which would hold the
                // keyboard on this connection until the key is released: what
                // the press starts (the lock screen) must be able to take the
                // keyboard at once. The round trip makes the release land
                // before any request the handler makes on another connection.
                XUngrabKeyboard(display_, event.xkey.time);
                XSync(display_, False);
                if (handler_) handler_(g.signature, g.id);
                break;
            }
        }
    }
}

}  // namespace tarnwick
