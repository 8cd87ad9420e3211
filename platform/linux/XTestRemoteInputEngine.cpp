#include "linux/XTestRemoteInputEngine.h"

#include <QTimer>
#include <algorithm>
#include <cmath>

#include "KeyCodeTable.h"

// After Qt: the X11 headers define macros (Bool, Status) that break Qt's.
// clang-format off
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
// clang-format on

namespace tarnwick {
namespace {

// Wheel clicks posted for one event at most: a smoothed burst of clamped
// deltas must not turn into thousands of clicks.
constexpr std::int32_t kMaxClicks = 100;
// Spare key codes borrowed for text at once at most. A code is reused only
// when all are taken, and a client that has not yet read an earlier key on it
// would then read the newer character; so take many.
constexpr std::size_t kMaxSpare = 64;

unsigned long keysymForCodePoint(std::uint32_t cp) {
    if ((cp >= 0x20 && cp < 0x7f) || (cp >= 0xa0 && cp <= 0xff)) return cp;
    return 0x01000000UL | cp;
}

std::vector<std::uint32_t> codePoints(const std::string& utf8) {
    std::vector<std::uint32_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + std::size_t(len) > n) {
            ++i;  // malformed: nothing to type
            continue;
        }
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[i + std::size_t(k)] & 0x3F);
        out.push_back(cp);
        i += std::size_t(len);
    }
    return out;
}

}  // namespace

XTestRemoteInputEngine::XTestRemoteInputEngine(const std::string& displayName)
    : restoreTimer_(std::make_unique<QTimer>()) {
    restoreTimer_->setSingleShot(true);
    QObject::connect(restoreTimer_.get(), &QTimer::timeout, restoreTimer_.get(), [this] { restoreKeymap(); });
    display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (display_ == nullptr) return;
    int event = 0, error = 0, major = 0, minor = 0;
    available_ = XTestQueryExtension(display_, &event, &error, &major, &minor) != 0;
    // Key codes without any symbol are free to borrow; taken from the top,
    // where layouts leave them empty.
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display_, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display_, KeyCode(minCode), maxCode - minCode + 1, &keysymsPerKeycode_);
    if (map != nullptr) {
        for (int code = maxCode; code >= minCode && spare_.size() < kMaxSpare; --code) {
            const KeySym* syms = map + std::ptrdiff_t(code - minCode) * keysymsPerKeycode_;
            if (std::all_of(syms, syms + keysymsPerKeycode_, [](KeySym s) { return s == NoSymbol; }))
                spare_.push_back(unsigned(code));
        }
        XFree(map);
    }
}

XTestRemoteInputEngine::~XTestRemoteInputEngine() {
    if (display_ == nullptr) return;
    XTestRemoteInputEngine::releaseAll();
    restoreKeymap();
    XSync(display_, False);
    XCloseDisplay(display_);
}

void XTestRemoteInputEngine::remember(Injected e) {
    record_.push_back(e);
    while (record_.size() > kRecordSize) record_.pop_front();
}

void XTestRemoteInputEngine::fakeKey(unsigned keycode, bool down) {
    XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
    remember({Injected::Kind::key, int(keycode), down, 0, 0});
}

void XTestRemoteInputEngine::fakeButton(unsigned xButton, bool down) {
    XTestFakeButtonEvent(display_, xButton, down ? True : False, CurrentTime);
    remember({Injected::Kind::button, int(xButton), down, 0, 0});
}

void XTestRemoteInputEngine::refreshFrameState() {
    if (frameStateKnown_) return;
    frameStateKnown_ = true;
    const Window root = DefaultRootWindow(display_);
    Window rootReturn = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // The user may have moved the pointer by hand since the last frame; the
    // fraction we keep is only ours while the pixel is still ours.
    if (XQueryPointer(display_, root, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask) &&
        (int(std::floor(x_)) != rx || int(std::floor(y_)) != ry)) {
        x_ = rx;
        y_ = ry;
    }
    screens_.clear();
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, root, True, &count);
    for (int i = 0; i < count; ++i)
        screens_.push_back(
            {double(monitors[i].x), double(monitors[i].y), double(monitors[i].width), double(monitors[i].height)});
    if (monitors != nullptr) XRRFreeMonitors(monitors);
}

void XTestRemoteInputEngine::apply(const PointerEvent& event) {
    if (!available_) return;
    if (!isAllowed()) {
        releaseAll();
        return;
    }
    if (const auto* m = std::get_if<PointerEvent::Move>(&event.value)) {
        move(m->dx, m->dy);
    } else if (const auto* b = std::get_if<PointerEvent::Button>(&event.value)) {
        button(b->button, b->down);
    } else if (const auto* s = std::get_if<PointerEvent::Scroll>(&event.value)) {
        scroll(s->dx, s->dy, s->phase);
    } else if (const auto* g = std::get_if<PointerEvent::Gesture>(&event.value)) {
        const auto it = gestureKeys.find(g->gesture);
        if (it != gestureKeys.end()) press(it->second.key, it->second.modifiers);
    }
}

void XTestRemoteInputEngine::move(double dx, double dy) {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    refreshFrameState();
    const PointD target = RemoteInputMapping::clamp({x_ + dx, y_ + dy}, screens_);
    // X coordinates are 16-bit; without any monitor to clamp to, the sum
    // must still not run past them.
    x_ = std::clamp(target.x, -32768.0, 32767.0);
    y_ = std::clamp(target.y, -32768.0, 32767.0);
    const int ix = int(std::floor(x_)), iy = int(std::floor(y_));
    XTestFakeMotionEvent(display_, -1, ix, iy, CurrentTime);
    remember({Injected::Kind::motion, 0, false, ix, iy});
}

void XTestRemoteInputEngine::button(PointerButton b, bool down) {
    bool& held = b == PointerButton::left ? leftDown_ : rightDown_;
    if (held == down) return;
    fakeButton(b == PointerButton::left ? 1 : 3, down);
    held = down;
}

void XTestRemoteInputEngine::scroll(double dx, double dy, ScrollPhase phase) {
    const auto w = RemoteInputMapping::wheelDelta(dx, dy, naturalScrolling);
    const double per = pixelsPerWheelStep > 0 ? pixelsPerWheelStep : 1;
    const auto steps = residue_.take(w.x / per, w.y / per);
    auto clicks = [this](std::int32_t n, unsigned positive, unsigned negative) {
        const unsigned b = n > 0 ? positive : negative;
        for (std::int32_t i = 0; i < std::min(std::abs(std::max(n, -kMaxClicks)), kMaxClicks); ++i) {
            fakeButton(b, true);
            fakeButton(b, false);
        }
    };
    // Up and left are the positive directions of the wheel.
    clicks(steps.y, 4, 5);
    clicks(steps.x, 6, 7);
    if (phase == ScrollPhase::ended || phase == ScrollPhase::momentumEnded) residue_.reset();
}

void XTestRemoteInputEngine::stroke(unsigned keycode, KeyModifiers modifiers, bool shift) {
    std::vector<unsigned> held;
    auto hold = [&](KeySym sym) {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        if (code != 0) held.push_back(code);
    };
    if (modifiers.contains(KeyModifiers::command())) hold(XK_Super_L);
    if (modifiers.contains(KeyModifiers::option())) hold(XK_Alt_L);
    if (modifiers.contains(KeyModifiers::control())) hold(XK_Control_L);
    if (shift || modifiers.contains(KeyModifiers::shift())) hold(XK_Shift_L);
    // Asked once: from here every key that goes down comes up again, even if
    // the machine locks in between.
    if (!isAllowed()) {
        releaseAll();
        return;
    }
    for (unsigned m : held) fakeKey(m, true);
    fakeKey(keycode, true);
    fakeKey(keycode, false);
    for (auto it = held.rbegin(); it != held.rend(); ++it) fakeKey(*it, false);
}

void XTestRemoteInputEngine::press(SpecialKey key, KeyModifiers modifiers) {
    const auto sym = keycodes::keysymForKeyCode(RemoteInputMapping::keyCode(key));
    if (!sym) return;
    const KeyCode code = XKeysymToKeycode(display_, *sym);
    if (code != 0) stroke(code, modifiers, false);
}

std::optional<unsigned> XTestRemoteInputEngine::borrowKeycode(unsigned long keysym) {
    if (auto it = byKeysym_.find(keysym); it != byKeysym_.end()) return it->second;
    if (spare_.empty() || keysymsPerKeycode_ <= 0) return std::nullopt;
    std::optional<unsigned> code;
    for (unsigned c : spare_)
        if (std::none_of(borrowed_.begin(), borrowed_.end(), [c](const Borrowed& b) { return b.keycode == c; })) {
            code = c;
            break;
        }
    if (!code) {
        // Every spare code holds a character typed moments ago: take the
        // oldest once the server has handled what was sent for it.
        XSync(display_, False);
        Borrowed oldest = borrowed_.front();
        borrowed_.pop_front();
        std::erase_if(byKeysym_, [&](const auto& kv) { return kv.second == oldest.keycode; });
        XChangeKeyboardMapping(display_, int(oldest.keycode), keysymsPerKeycode_, oldest.original.data(), 1);
        code = oldest.keycode;
    }
    int per = 0;
    KeySym* original = XGetKeyboardMapping(display_, KeyCode(*code), 1, &per);
    Borrowed b{*code, std::vector<unsigned long>(std::size_t(keysymsPerKeycode_), NoSymbol)};
    if (original != nullptr) {
        std::copy_n(original, std::min(per, keysymsPerKeycode_), b.original.begin());
        XFree(original);
    }
    std::vector<KeySym> syms(std::size_t(keysymsPerKeycode_), NoSymbol);
    syms[0] = keysym;
    if (syms.size() > 1) syms[1] = keysym;
    XChangeKeyboardMapping(display_, int(*code), keysymsPerKeycode_, syms.data(), 1);
    borrowed_.push_back(std::move(b));
    byKeysym_[keysym] = *code;
    return code;
}

void XTestRemoteInputEngine::typeCodePoint(std::uint32_t cp) {
    if (cp < 0x20 || cp == 0x7f) return;
    const KeySym sym = keysymForCodePoint(cp);
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code != 0 && XkbKeycodeToKeysym(display_, code, 0, 0) == sym) return stroke(code, {}, false);
    if (code != 0 && XkbKeycodeToKeysym(display_, code, 0, 1) == sym) return stroke(code, {}, true);
    if (!isAllowed()) return;  // nothing is remapped for a key that will not be posted
    if (auto borrowed = borrowKeycode(sym)) {
        stroke(*borrowed, {}, false);
        restoreTimer_->start(keymapGraceMillis);
    }
}

void XTestRemoteInputEngine::apply(const KeyEvent& event) {
    if (!available_) return;
    if (!isAllowed()) {
        releaseAll();
        return;
    }
    if (const auto* t = std::get_if<KeyEvent::Text>(&event.value)) {
        for (const auto& piece : RemoteInputMapping::pieces(t->text, 20)) {
            if (const auto* key = std::get_if<SpecialKey>(&piece.value))
                press(*key, {});
            else
                for (std::uint32_t cp : codePoints(std::get<std::string>(piece.value))) typeCodePoint(cp);
        }
    } else if (const auto* k = std::get_if<KeyEvent::Key>(&event.value)) {
        press(k->key, k->modifiers);
    } else if (const auto* s = std::get_if<KeyEvent::Shortcut>(&event.value)) {
        const auto code = RemoteInputMapping::keyCodeForShortcut(s->character);
        const auto sym = code ? keycodes::keysymForKeyCode(*code) : std::nullopt;
        const KeyCode xcode = sym ? XKeysymToKeycode(display_, *sym) : 0;
        if (xcode != 0) stroke(xcode, s->modifiers, false);
    }
}

void XTestRemoteInputEngine::releaseAll() {
    residue_.reset();
    if (display_ == nullptr) return;
    if (leftDown_) fakeButton(1, false);
    if (rightDown_) fakeButton(3, false);
    leftDown_ = rightDown_ = false;
    XFlush(display_);
}

void XTestRemoteInputEngine::flush() {
    frameStateKnown_ = false;
    if (display_ != nullptr) XFlush(display_);
}

void XTestRemoteInputEngine::restoreKeymap() {
    restoreTimer_->stop();
    if (display_ == nullptr || borrowed_.empty()) return;
    for (auto& b : borrowed_)
        XChangeKeyboardMapping(display_, int(b.keycode), keysymsPerKeycode_, b.original.data(), 1);
    borrowed_.clear();
    byKeysym_.clear();
    XSync(display_, False);  // put back before anyone asks for the map again
}

}  // namespace tarnwick
