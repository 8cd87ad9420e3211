#include "linux/X11InputGuard.h"

#include "KeyCodeTable.h"
#include "linux/X11KeyTranslation.h"

#include <QGuiApplication>
#include <QTimer>
#include <QWindow>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XI2proto.h>
#include <X11/extensions/XInput2.h>
#include <cstdlib>
#include <cstring>
#include <map>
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

Display* qtDisplay() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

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

bool hasClass(const XIDeviceInfo& device, int type) {
    for (int i = 0; i < device.num_classes; ++i) {
        if (device.classes[i]->type == type) return true;
    }
    return false;
}

bool isKeyboard(const XIDeviceInfo& device) {
    switch (device.use) {
        case XIMasterKeyboard:
        case XISlaveKeyboard: return true;
        case XIMasterPointer:
        case XISlavePointer: return false;
        default: return hasClass(device, XIKeyClass) && !hasClass(device, XIValuatorClass);
    }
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
    // Whatever the session, X clients can reach the lock windows: grab and
    // filter even where the grab cannot cover everything.
    unprotected_ = isUnprotectedSession(environment_);
    display_ = qtDisplay();
    if (!display_) return unprotected_ ? StartResult::unprotectedSession : StartResult::noDisplay;

    if (!active_) {
        int event = 0, error = 0;
        if (!XQueryExtension(display_, "XInputExtension", &xiOpcode_, &event, &error)) xiOpcode_ = -1;
        if (xiOpcode_ >= 0) {
            ScopedErrorTrap trap(display_);
            int major = 2, minor = 2;
            XIQueryVersion(display_, &major, &minor);
        }
        refreshSyntheticDevices();
        pending_ = {};
        qGuiApp->installNativeEventFilter(this);
        active_ = true;
        selectRootEvents(true);
    }
    const bool held = grab();
    if (unprotected_) return StartResult::unprotectedSession;
    return held ? StartResult::held : StartResult::grabFailed;
}

void X11InputGuard::rememberFocus() {
    Display* display = qtDisplay();
    focusBefore_.reset();
    if (!display) return;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus != None) focusBefore_ = focus;
}

void X11InputGuard::restoreFocusTo(NativeWindow window) {
    if (window != None) focusBefore_ = static_cast<Window>(window);
}

void X11InputGuard::restoreFocus() {
    if (!display_ || !focusBefore_) return;
    const Window focus = *focusBefore_;
    focusBefore_.reset();
    ScopedErrorTrap trap(display_);
    if (focus == PointerRoot) {
        XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
        return;
    }
    // Only a window still there and shown can take it; otherwise the focus stays where the server puts it.
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, focus, &attributes) || attributes.map_state != IsViewable) return;
    XSetInputFocus(display_, focus, RevertToParent, CurrentTime);
}

void X11InputGuard::setInputWindow(NativeWindow inputWindow) {
    if (inputWindow == window_) return;
    window_ = inputWindow;
    if (active_) grab();
}

void X11InputGuard::selectRootEvents(bool on) {
    if (!display_ || xiOpcode_ < 0) return;
    ScopedErrorTrap trap(display_);
    for (int screen = 0; screen < ScreenCount(display_); ++screen) {
        const Window root = RootWindow(display_, screen);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        if (on) {
            XISetMask(bits, XI_RawKeyPress);
            XISetMask(bits, XI_RawKeyRelease);
            XISetMask(bits, XI_RawButtonPress);
            XISetMask(bits, XI_RawButtonRelease);
        }
        XISelectEvents(display_, root, &mask, 1);

        // Hierarchy changes are selected for all devices, a selection Qt
        // shares on this connection: add our bit to what is there and take away
        // only what we added.
        unsigned char all[XIMaskLen(XI_LASTEVENT)] = {};
        int count = 0;
        if (XIEventMask* selected = XIGetSelectedEvents(display_, root, &count)) {
            for (int i = 0; i < count; ++i) {
                if (selected[i].deviceid != XIAllDevices) continue;
                std::memcpy(all, selected[i].mask, std::min<int>(selected[i].mask_len, sizeof all));
            }
            XFree(selected);
        }
        if (on) {
            if (XIMaskIsSet(all, XI_HierarchyChanged)) continue;
            hierarchySelectedByUs_ = true;
            XISetMask(all, XI_HierarchyChanged);
        } else {
            if (!hierarchySelectedByUs_) continue;
            XIClearMask(all, XI_HierarchyChanged);
        }
        XIEventMask allMask{XIAllDevices, sizeof all, all};
        XISelectEvents(display_, root, &allMask, 1);
    }
    if (!on) hierarchySelectedByUs_ = false;
}

bool X11InputGuard::grab() {
    if (!display_ || !window_) return false;
    const Window w = static_cast<Window>(window_);
    // Keys all go to the input window whatever has focus; clicks keep going to
    // the lock window under the pointer, so a click on another display moves the input there.
    const bool coreKeyboard =
        XGrabKeyboard(display_, w, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    const bool corePointer = XGrabPointer(display_, w, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                          GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
    keyboardHeld_ = coreKeyboard;
    pointerHeld_ = corePointer;
    const bool core = coreKeyboard && corePointer;
    if (core && !coreHeld_) {
        // The slaves we took while another client held the core devices were
        // stand-ins: back with their master (ours now), their keys take Qt's own path again.
        releaseDevices(/*slavesOnly=*/true);
    }
    coreHeld_ = core;
    if (xiOpcode_ >= 0) grabDevices(coreKeyboard, corePointer);
    XFlush(display_);
    // Held through device grabs alone, the core devices stay open to other
    // clients (and to what they synthesise): keep asking for them.
    if (core) {
        coreRetry_.reset();
    } else if (!coreRetry_) {
        coreRetry_ = std::make_unique<QTimer>();
        QObject::connect(coreRetry_.get(), &QTimer::timeout, context_.get(), [this] {
            if (active_ && !coreHeld_) grab();
        });
        coreRetry_->start(250);
    }
    return isHeld();
}

bool X11InputGuard::grabDevice(int deviceId, bool keyboard, bool master) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (keyboard) {
        XISetMask(bits, XI_KeyPress);
        XISetMask(bits, XI_KeyRelease);
        XISetMask(bits, XI_FocusOut);
    } else {
        XISetMask(bits, XI_ButtonPress);
        XISetMask(bits, XI_ButtonRelease);
        XISetMask(bits, XI_Motion);
    }
    XIEventMask mask{deviceId, sizeof bits, bits};
    const bool held = XIGrabDevice(display_, deviceId, static_cast<Window>(window_), CurrentTime, None,
                                   GrabModeAsync, GrabModeAsync, False, &mask) == GrabSuccess;
    if (held) deviceGrabs_.insert(deviceId);
    if (held && !master) slaveGrabs_.insert(deviceId);
    return held;
}

void X11InputGuard::grabDevices(bool coreKeyboard, bool corePointer) {
    ScopedErrorTrap trap(display_);
    refreshSyntheticDevices();
    int clientPointer = 0;
    XIGetClientPointer(display_, None, &clientPointer);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    int clientKeyboard = 0;
    std::set<int> present;
    for (int i = 0; i < count; ++i) {
        if (devices[i].deviceid == clientPointer) clientKeyboard = devices[i].attachment;
        present.insert(devices[i].deviceid);
    }
    // A removed device's number may come back for a new one, which is not ours.
    for (auto it = deviceGrabs_.begin(); it != deviceGrabs_.end();) {
        if (present.count(*it)) {
            ++it;
        } else {
            slaveGrabs_.erase(*it);
            it = deviceGrabs_.erase(it);
        }
    }

    // Covered until some device that can deliver to another client stays out of our hands.
    bool keyboards = true, pointers = true;
    std::set<int> heldMasters;
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo& device = devices[i];
        if (device.use != XIMasterKeyboard && device.use != XIMasterPointer) continue;
        const bool byCore = (device.deviceid == clientKeyboard && coreKeyboard) ||
                            (device.deviceid == clientPointer && corePointer);
        if (byCore || grabDevice(device.deviceid, device.use == XIMasterKeyboard, true)) {
            heldMasters.insert(device.deviceid);
        }
    }
    // A master that is ours covers its slaves; for any other, its physical
    // slaves are taken one by one. XTEST slaves stay: what a client types
    // through them is its own, and the lock drops it anyway.
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo& device = devices[i];
        if (device.use != XISlaveKeyboard && device.use != XISlavePointer && device.use != XIFloatingSlave) continue;
        if (!device.enabled || syntheticDevices_.count(device.deviceid)) continue;
        const bool keyboard = isKeyboard(device);
        const bool floating = device.use == XIFloatingSlave;
        if (deviceGrabs_.count(device.deviceid)) {
            if (floating) continue;
            // Another client attached a slave we hold to a master: its keys
            // would go to that master as well. Letting go and grabbing again
            // detaches it once more (or leaves it with a master that is ours).
            XIUngrabDevice(display_, device.deviceid, CurrentTime);
            deviceGrabs_.erase(device.deviceid);
            slaveGrabs_.erase(device.deviceid);
        }
        if (!floating && heldMasters.count(device.attachment)) continue;
        if (!grabDevice(device.deviceid, keyboard, false)) (keyboard ? keyboards : pointers) = false;
    }
    XIFreeDeviceInfo(devices);
    keyboardHeld_ = keyboards;
    pointerHeld_ = pointers;
}

void X11InputGuard::releaseDevices(bool slavesOnly) {
    if (!display_) return;
    ScopedErrorTrap trap(display_);
    // A released slave goes back to the master it had before our grab.
    for (int device : slavesOnly ? slaveGrabs_ : deviceGrabs_) {
        XIUngrabDevice(display_, device, CurrentTime);
        if (slavesOnly) deviceGrabs_.erase(device);
    }
    if (!slavesOnly) deviceGrabs_.clear();
    slaveGrabs_.clear();
}

void X11InputGuard::scheduleRegrab() {
    if (regrabScheduled_) return;
    regrabScheduled_ = true;
    QTimer::singleShot(0, context_.get(), [this] {
        regrabScheduled_ = false;
        if (active_) grab();
    });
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
        releaseDevices(false);
        selectRootEvents(false);
        // The next keys go where they went before the lock, not to the root.
        restoreFocus();
        XFlush(display_);
    }
    keyboardHeld_ = pointerHeld_ = coreHeld_ = false;
    coreRetry_.reset();
    pending_ = {};
}

bool X11InputGuard::isHeld() const {
    return active_ && !unprotected_ && keyboardHeld_ && pointerHeld_;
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

bool X11InputGuard::handleDeviceKey(const void* message, bool press) {
    if (isSyntheticDevice(readField<std::uint16_t>(message, offsetof(xXIDeviceEvent, sourceid)))) return true;
    const auto keycode = readField<std::uint32_t>(message, offsetof(xXIDeviceEvent, detail));
    const auto mods = readField<std::uint32_t>(message, offsetof(xXIDeviceEvent, mods) +
                                                            offsetof(xXIModifierInfo, effective_mods));
    const auto group = readField<std::uint8_t>(message, offsetof(xXIDeviceEvent, group) +
                                                           offsetof(xXIGroupInfo, effective_group));
    const auto flags = readField<std::uint32_t>(message, offsetof(xXIDeviceEvent, flags));
    const unsigned state = (mods & 0xff) | ((group & 3u) << 13);

    const auto keysym = static_cast<std::uint32_t>(XkbKeycodeToKeysym(display_, keycode, 0, 0));
    const int keyCode = keycodes::keyCodeForKeysym(keysym).value_or(-1);
    const std::uint32_t canonical = canonicalFlags(state);
    if (press && keyCode >= 0 && filter_ && filter_(keyCode, canonical)) {
        notify({ObservedInput::Kind::keyDown, keyCode, canonical});
        return true;
    }
    const X11TranslatedKey key = translateX11Key(display_, keycode, state);
    const bool repeat = (flags & XIKeyRepeat) != 0;
    const NativeWindow target = window_;
    // Delivered after the filter returns, in arrival order, to the window that holds the input.
    QTimer::singleShot(0, context_.get(), [this, key, keycode, state, press, repeat, target] {
        if (!active_) return;
        QWindow* window = nullptr;
        for (QWindow* w : QGuiApplication::topLevelWindows()) {
            if (w->handle() && w->winId() == target) window = w;
        }
        if (!window) window = QGuiApplication::focusWindow();
        if (!window) return;
        sendX11Key(window, press, key, keycode, state, repeat);
    });
    notify({press ? ObservedInput::Kind::keyDown : ObservedInput::Kind::keyUp, keyCode, canonical});
    return true;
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
            case XI_HierarchyChanged:
                // A master added, a slave moved or freed: whatever changed, every
                // device must be ours again before the next key.
                scheduleRegrab();
                return false;  // Qt follows the devices too
            case XI_FocusOut: {
                const auto device = readField<std::uint16_t>(message, offsetof(xXIFocusOutEvent, deviceid));
                if (!deviceGrabs_.count(device)) return false;
                if (readField<std::uint8_t>(message, offsetof(xXIFocusOutEvent, mode)) == XINotifyUngrab) {
                    deviceGrabs_.erase(device);
                    slaveGrabs_.erase(device);
                    scheduleRegrab();
                }
                return true;
            }
            case XI_KeyPress:
            case XI_KeyRelease:
                if (deviceGrabs_.count(readField<std::uint16_t>(message, offsetof(xXIDeviceEvent, deviceid)))) {
                    return handleDeviceKey(message, evtype == XI_KeyPress);
                }
                return isSyntheticDevice(readField<std::uint16_t>(message, offsetof(xXIDeviceEvent, sourceid)));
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
        // (Only ours: a stale one for a window of an earlier lock is no news.)
        if (focus->mode == XCB_NOTIFY_MODE_UNGRAB && focus->event == window_) {
            coreHeld_ = false;
            scheduleRegrab();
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

// Before the first lock the guard has no display of its own yet, and a hot
// key still held must read as held: Qt's connection answers as well.
bool X11InputGuard::isKeyDown(int keyCode) const {
    Display* display = display_ ? display_ : qtDisplay();
    if (!display) return false;
    const auto keysym = keycodes::keysymForKeyCode(keyCode);
    if (!keysym) return false;
    const KeyCode code = XKeysymToKeycode(display, *keysym);
    if (!code) return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    return (keys[code / 8] >> (code % 8)) & 1;
}

std::uint32_t X11InputGuard::heldModifierFlags() const {
    Display* display = display_ ? display_ : qtDisplay();
    if (!display) return 0;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return canonicalFlags(mask);
}

}  // namespace tarnwick
