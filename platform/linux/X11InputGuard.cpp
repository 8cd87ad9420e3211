#include "linux/X11InputGuard.h"

#include "KeyCodeTable.h"

#include <QGuiApplication>
#include <QTimer>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XI2proto.h>
#include <X11/extensions/XInput2.h>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace tarnwick {
namespace {

// Xlib's default handler ends the process; a refused request here must not.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

struct ScopedErrorTrap {
    Display* display;
    int (*previous)(Display*, XErrorEvent*);
    explicit ScopedErrorTrap(Display* d) : display(d), previous(XSetErrorHandler(ignoreXError)) {}
    ScopedErrorTrap(const ScopedErrorTrap&) = delete;
    ScopedErrorTrap& operator=(const ScopedErrorTrap&) = delete;
    ~ScopedErrorTrap() {
        XSync(display, False);
        XSetErrorHandler(previous);
    }
};

std::uint32_t canonicalFlags(unsigned state) { return keycodes::flagsForX11Mask(state); }

// xcb stores a 32-bit full sequence number after the first 32 bytes of every
// event, so fields of a long XI2 event past that point sit 4 bytes later.
template <typename T>
T readField(const void* event, std::size_t wireOffset) {
    const auto* bytes = static_cast<const unsigned char*>(event);
    const std::size_t offset = wireOffset >= 32 ? wireOffset + 4 : wireOffset;
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

}  // namespace

X11InputGuard::X11InputGuard(Environment environment)
    : environment_(std::move(environment)), context_(std::make_unique<QObject>()) {
    if (!environment_) {
        environment_ = [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value ? value : "");
        };
    }
}

X11InputGuard::~X11InputGuard() { stop(); }

bool X11InputGuard::isUnprotectedSession(const Environment& environment) {
    return !environment("WAYLAND_DISPLAY").empty() || environment("XDG_SESSION_TYPE") == "wayland";
}

InputGuard::StartResult X11InputGuard::start(NativeWindow inputWindow) {
    window_ = inputWindow;
    if (isUnprotectedSession(environment_)) return StartResult::unprotectedSession;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    display_ = x11 ? x11->display() : nullptr;
    if (!display_) return StartResult::noDisplay;

    if (!active_) {
        int event = 0, error = 0;
        if (!XQueryExtension(display_, "XInputExtension", &xiOpcode_, &event, &error)) xiOpcode_ = -1;
        if (xiOpcode_ >= 0) {
            ScopedErrorTrap trap(display_);
            int major = 2, minor = 2;
            XIQueryVersion(display_, &major, &minor);
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
            XISetMask(bits, XI_RawKeyPress);
            XISetMask(bits, XI_RawKeyRelease);
            XISetMask(bits, XI_RawButtonPress);
            XISetMask(bits, XI_RawButtonRelease);
            for (int screen = 0; screen < ScreenCount(display_); ++screen) {
                XISelectEvents(display_, RootWindow(display_, screen), &mask, 1);
            }
        }
        refreshSyntheticDevices();
        pending_ = {};
        qGuiApp->installNativeEventFilter(this);
        active_ = true;
    }
    return grab() ? StartResult::held : StartResult::grabFailed;
}

void X11InputGuard::setInputWindow(NativeWindow inputWindow) {
    if (inputWindow == window_) return;
    window_ = inputWindow;
    if (active_) grab();
}

bool X11InputGuard::grab() {
    if (!display_ || !window_) return false;
    const Window w = static_cast<Window>(window_);
    // Keys all go to the input window whatever has focus; clicks keep going to
    // the lock window under the pointer, so a click on another display moves the input there.
    keyboardHeld_ = XGrabKeyboard(display_, w, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    pointerHeld_ = XGrabPointer(display_, w, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
    XFlush(display_);
    return keyboardHeld_ && pointerHeld_;
}

bool X11InputGuard::reassert() {
    if (!active_) return false;
    return grab();
}

void X11InputGuard::stop() {
    if (!active_) return;
    active_ = false;
    qGuiApp->removeNativeEventFilter(this);
    if (display_) {
        XUngrabKeyboard(display_, CurrentTime);
        XUngrabPointer(display_, CurrentTime);
        if (xiOpcode_ >= 0) {
            ScopedErrorTrap trap(display_);
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
            for (int screen = 0; screen < ScreenCount(display_); ++screen) {
                XISelectEvents(display_, RootWindow(display_, screen), &mask, 1);
            }
        }
        XFlush(display_);
    }
    keyboardHeld_ = pointerHeld_ = false;
    pending_ = {};
}

bool X11InputGuard::isHeld() const {
    return active_ && keyboardHeld_ && pointerHeld_;
}

void X11InputGuard::refreshSyntheticDevices() {
    syntheticDevices_.clear();
    realDevices_.clear();
    if (!display_ || xiOpcode_ < 0) return;
    ScopedErrorTrap trap(display_);
    const Atom xtestProperty = XInternAtom(display_, "XTEST Device", False);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        int propertyCount = 0;
        Atom* properties = XIListProperties(display_, devices[i].deviceid, &propertyCount);
        bool synthetic = false;
        for (int p = 0; p < propertyCount; ++p) synthetic = synthetic || properties[p] == xtestProperty;
        if (properties) XFree(properties);
        (synthetic ? syntheticDevices_ : realDevices_).insert(devices[i].deviceid);
    }
    if (devices) XIFreeDeviceInfo(devices);
}

bool X11InputGuard::isSyntheticDevice(int deviceId) {
    if (syntheticDevices_.count(deviceId)) return true;
    if (realDevices_.count(deviceId)) return false;
    // A device created while locked (another client may add a master pair with
    // its own XTEST device): look again, and treat it as synthetic if still unknown.
    refreshSyntheticDevices();
    return !realDevices_.count(deviceId);
}

void X11InputGuard::notify(ObservedInput input) {
    if (!observer_) return;
    // After the event has been dispatched, never from inside the filter.
    QTimer::singleShot(0, context_.get(), [this, input] {
        if (active_ && observer_) observer_(input);
    });
}

bool X11InputGuard::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!active_ || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t type = event->response_type & 0x7f;
    const bool sentByClient = (event->response_type & 0x80) != 0;

    if (type == XCB_GE_GENERIC && xiOpcode_ >= 0) {
        const auto* generic = static_cast<const xcb_ge_generic_event_t*>(message);
        if (generic->extension != xiOpcode_) return false;
        const auto evtype = readField<std::uint16_t>(message, offsetof(xXIRawEvent, evtype));
        switch (evtype) {
            case XI_RawKeyPress:
            case XI_RawKeyRelease:
            case XI_RawButtonPress:
            case XI_RawButtonRelease: {
                static constexpr int coreTypes[] = {KeyPress, KeyRelease, ButtonPress, ButtonRelease};
                pending_.type = coreTypes[evtype - XI_RawKeyPress];
                pending_.detail = readField<std::uint32_t>(message, offsetof(xXIRawEvent, detail));
                pending_.synthetic =
                    isSyntheticDevice(readField<std::uint16_t>(message, offsetof(xXIRawEvent, sourceid)));
                return true;  // selected by us alone
            }
            case XI_KeyPress:
            case XI_KeyRelease:
            case XI_ButtonPress:
            case XI_ButtonRelease:
            case XI_Motion:
                return isSyntheticDevice(readField<std::uint16_t>(message, offsetof(xXIDeviceEvent, sourceid)));
            default:
                return false;
        }
    }

    if (type == FocusOut) {
        // A keyboard grab ends silently when its window goes unviewable (its
        // display was removed); the focus-out that reports it is the moment to take it back.
        const auto* focus = static_cast<const xcb_focus_out_event_t*>(message);
        if (focus->mode == XCB_NOTIFY_MODE_UNGRAB) {
            keyboardHeld_ = false;
            QTimer::singleShot(0, context_.get(), [this] { reassert(); });
        }
        return false;
    }
    if (type != KeyPress && type != KeyRelease && type != ButtonPress && type != ButtonRelease &&
        type != MotionNotify) {
        return false;
    }
    if (sentByClient) return true;
    if (type == MotionNotify) return false;

    const auto* input = static_cast<const xcb_key_press_event_t*>(message);  // same layout for buttons
    const PendingSource source = pending_;
    pending_ = {};
    if (source.type == type && source.detail == input->detail && source.synthetic) return true;

    if (type == ButtonPress) {
        notify({input->detail >= 4 && input->detail <= 7 ? ObservedInput::Kind::scroll
                                                          : ObservedInput::Kind::pointerDown,
                -1, canonicalFlags(input->state)});
        return false;
    }
    if (type == ButtonRelease) return false;

    // The unshifted symbol names the key, as the stored codes name keys, not characters.
    const auto keysym = static_cast<std::uint32_t>(XkbKeycodeToKeysym(display_, input->detail, 0, 0));
    const int keyCode = keycodes::keyCodeForKeysym(keysym).value_or(-1);
    const std::uint32_t flags = canonicalFlags(input->state);
    if (type == KeyPress) {
        notify({ObservedInput::Kind::keyDown, keyCode, flags});
        return keyCode >= 0 && filter_ && filter_(keyCode, flags);
    }
    notify({ObservedInput::Kind::keyUp, keyCode, flags});
    return false;
}

bool X11InputGuard::isKeyDown(int keyCode) const {
    if (!display_) return false;
    const auto keysym = keycodes::keysymForKeyCode(keyCode);
    if (!keysym) return false;
    const KeyCode code = XKeysymToKeycode(display_, *keysym);
    if (!code) return false;
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    return (keys[code / 8] >> (code % 8)) & 1;
}

std::uint32_t X11InputGuard::heldModifierFlags() const {
    if (!display_) return 0;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return canonicalFlags(mask);
}

}  // namespace tarnwick
