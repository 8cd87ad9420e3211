#pragma once
// Why a lock was asked for: by hand (panel, settings window, phone, walk-away,
// relaunch while marked locked) or by a global hot key, with the shortcut that
// fired so that the lock screen can wait for its keys to be released.

#include <optional>

#include "HotKeys/LockShortcut.h"

namespace tarnwick {

struct LockTrigger {
    std::optional<LockShortcut> hotKey;  // none: manual
    // The program started while marked locked: the last run ended locked.
    bool relaunched = false;

    static LockTrigger manual() { return {}; }
    static LockTrigger relaunch() { return {std::nullopt, true}; }
    static LockTrigger byHotKey(LockShortcut shortcut) { return {std::move(shortcut)}; }
    bool isManual() const { return !hotKey.has_value(); }
    bool operator==(const LockTrigger&) const = default;
};

}  // namespace tarnwick
