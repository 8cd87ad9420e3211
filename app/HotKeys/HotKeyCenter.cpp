#include "HotKeys/HotKeyCenter.h"

#include <QTimer>

#include "KeyCodes.h"
#include "Logging/AppLog.h"

namespace tarnwick {

HotKeyCenter::HotKeyCenter(GlobalHotKeys& hotKeys) : hotKeys_(hotKeys) {}

void HotKeyCenter::registerShortcuts(std::vector<LockShortcut> shortcuts,
                                     std::function<void(const LockShortcut&)> action) {
    shortcuts_ = std::move(shortcuts);
    action_ = std::move(action);
    applyRegistration();
}

void HotKeyCenter::suspend() {
    if (isSuspended_) return;
    isSuspended_ = true;
    unregisterHotKeys();
    AppLog::write("hotkey suspended");
}

void HotKeyCenter::resume() {
    if (!isSuspended_) return;
    isSuspended_ = false;
    applyRegistration();
    AppLog::write("hotkey resumed");
}

void HotKeyCenter::unregisterHotKeys() {
    for (auto ref : hotKeyRefs_) hotKeys_.unregisterHotKey(ref);
    hotKeyRefs_.clear();
}

void HotKeyCenter::applyRegistration() {
    unregisterHotKeys();
    if (isSuspended_ || shortcuts_.empty()) return;
    if (!handlerInstalled_) {
        hotKeys_.installHandler([this](std::uint32_t, std::uint32_t id) { handlePress(id); });
        handlerInstalled_ = true;
    }
    for (std::size_t i = 0; i < shortcuts_.size(); ++i) {
        const auto& s = shortcuts_[i];
        if ((s.modifiers & LockShortcut::kModifierMask) == 0) {
            AppLog::write("hotkey skipped: no modifier in shortcut");
            continue;
        }
        // A hand-edited key code outside the key range is refused like a
        // combination the system will not grab; the others still register.
        GlobalHotKeys::Registration r{GlobalHotKeys::kUnknownKey, 0};
        if (s.keyCode >= 0 && s.keyCode <= 0xFFFFFFFF)
            r = hotKeys_.registerHotKey(static_cast<std::uint32_t>(s.keyCode),
                                        keycodes::hotKeyModifiers(static_cast<std::uint64_t>(s.modifiers)), kSignature,
                                        static_cast<std::uint32_t>(i));
        if (r.status != GlobalHotKeys::kSuccess || r.handle == 0) {
            AppLog::write("hotkey register failed status=" + std::to_string(r.status) + " for " + s.displayText());
        } else {
            hotKeyRefs_.push_back(r.handle);
            AppLog::write("hotkey registered: " + s.displayText());
        }
    }
}

void HotKeyCenter::handlePress(std::uint32_t id) {
    QTimer::singleShot(0, context_.get(), [this, id] {
        if (isSuspended_ || id >= shortcuts_.size() || !action_) return;
        auto shortcut = shortcuts_[id];  // the action may replace the list
        action_(shortcut);
    });
}

}  // namespace tarnwick
