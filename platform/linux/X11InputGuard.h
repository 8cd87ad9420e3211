#pragma once
// The input guard over X11: the lock window holds an active keyboard and
// pointer grab, so no other client gets keys or clicks and no other client can
// take a grab of its own. Events that another client synthesised through the
// XTEST extension, and events delivered with send_event set, are dropped in
// Qt's native event filter before any widget sees them.
//
// The core grab covers only the client's own master keyboard and pointer. Every
// other master device (another client may create one and attach the real
// keyboard to it) is held with an XInput2 device grab, and where a master is
// already held by another client its physical slave devices are grabbed
// instead: a grabbed slave leaves its master for the duration of the grab, so
// its keys reach us and no longer the other client. Hierarchy changes re-run
// all of this at once. Keys that arrive through such a grab are XInput2 events
// Qt does not read; the guard hands them to the input window as key events.
//
// XTEST input is recognised through XInput2: the server reports a raw event
// (which names the source device) to this connection just before the core or
// XI2 event it belongs to, so the source of every core key and button event is
// known when it arrives. Devices carrying the "XTEST Device" property are the
// synthetic ones.
//
// Under a Wayland session an X11 grab only covers X clients: start() still
// grabs and filters (X clients can still type at the lock) but reports the
// session as unprotected, and the guard never counts as held.
// Main thread only; needs a QGuiApplication on the xcb platform.

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "InputGuard.h"

typedef struct _XDisplay Display;

namespace tarnwick {

class X11InputGuard final : public InputGuard, private QAbstractNativeEventFilter {
public:
    using Environment = std::function<std::string(const char* name)>;

    // Key codes and modifier flags are translated through the platform's key-code table.
    explicit X11InputGuard(Environment environment = {});
    X11InputGuard(const X11InputGuard&) = delete;
    X11InputGuard& operator=(const X11InputGuard&) = delete;
    ~X11InputGuard() override;

    void rememberFocus() override;
    void restoreFocusTo(NativeWindow window) override;
    StartResult start(NativeWindow inputWindow) override;
    void setInputWindow(NativeWindow inputWindow) override;
    bool reassert() override;
    void stop() override;
    bool isHeld() const override;
    void setKeyDownFilter(KeyDownFilter filter) override { filter_ = std::move(filter); }
    void setObserver(Observer observer) override { observer_ = std::move(observer); }
    bool isKeyDown(int keyCode) const override;
    std::uint32_t heldModifierFlags() const override;

    // A session in which an X11 grab protects nothing (Wayland), by its environment.
    static bool isUnprotectedSession(const Environment& environment);

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    bool grab();
    // XInput2 grabs of every device the core grab leaves out. Sets whether all
    // keyboards and all pointers now deliver to us alone.
    void grabDevices(bool coreKeyboard, bool corePointer);
    bool grabDevice(int deviceId, bool keyboard, bool master);
    void releaseDevices(bool slavesOnly);
    void selectRootEvents(bool on);
    void scheduleRegrab();
    bool handleDeviceKey(const void* message, bool press);
    void refreshSyntheticDevices();
    bool isSyntheticDevice(int deviceId);
    void notify(ObservedInput input);
    void restoreFocus();

    Environment environment_;
    KeyDownFilter filter_;
    Observer observer_;
    Display* display_ = nullptr;
    int xiOpcode_ = -1;
    bool active_ = false;
    bool unprotected_ = false;
    bool keyboardHeld_ = false;
    bool pointerHeld_ = false;
    bool coreHeld_ = false;  // the core keyboard and pointer grabs, as opposed to device grabs
    bool regrabScheduled_ = false;
    bool hierarchySelectedByUs_ = false;
    NativeWindow window_ = 0;
    // The focus before the lock: a window, or PointerRoot; absent when none was noted.
    std::optional<unsigned long> focusBefore_;
    std::set<int> syntheticDevices_;
    std::set<int> realDevices_;
    std::set<int> deviceGrabs_;  // devices we hold with an XInput2 grab
    std::set<int> slaveGrabs_;   // those of them that are slaves
    std::unique_ptr<QTimer> coreRetry_;
    // The raw event just before a core event names its source.
    struct PendingSource {
        int type = 0;  // 0 none, 2 key press, 3 key release, 4 button press, 5 button release
        unsigned detail = 0;
        bool synthetic = false;
    } pending_;
    std::unique_ptr<QObject> context_;
};

}  // namespace tarnwick
