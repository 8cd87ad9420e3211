#pragma once
// The owner of the global lock hot keys. It registers the shortcuts it is
// given and calls one action with the shortcut whose combination was pressed.
// While suspended (the settings window records a new shortcut) nothing is
// registered and presses are dropped.
//
// GUI thread only. A press is handed to the action in a separate event-loop
// turn, never inside the system's event dispatch.

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "GlobalHotKeys.h"
#include "HotKeys/LockShortcut.h"

namespace tarnwick {

class HotKeyCenter {
public:
    static constexpr std::uint32_t kSignature = 0x5452574B;  // 'TRWK'

    // Over the platform's hot keys, which must outlive the center.
    explicit HotKeyCenter(GlobalHotKeys& hotKeys);

    void registerShortcuts(std::vector<LockShortcut> shortcuts, std::function<void(const LockShortcut&)> action);
    void suspend();
    void resume();

    bool isSuspended() const { return isSuspended_; }
    const std::vector<LockShortcut>& shortcuts() const { return shortcuts_; }
    std::size_t registeredCount() const { return hotKeyRefs_.size(); }

private:
    void applyRegistration();
    void unregisterHotKeys();
    void handlePress(std::uint32_t id);

    GlobalHotKeys& hotKeys_;
    std::vector<GlobalHotKeys::Handle> hotKeyRefs_;
    bool handlerInstalled_ = false;
    std::vector<LockShortcut> shortcuts_;
    std::function<void(const LockShortcut&)> action_;
    bool isSuspended_ = false;
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
};

}  // namespace tarnwick
