#pragma once
// The settings the lock screen reads, as one snapshot. The controller asks for
// a fresh snapshot at every use, so a changed setting applies at the next read.

#include <cstdint>
#include <optional>
#include <string>

#include "Lock/LockPanelLayout.h"

namespace tarnwick {

enum class InputAppearanceMode { automatic, light, dark };

struct LockScreenOptions {
    UnlockStyle unlockStyle = UnlockStyle::password;
    int pinLength = 4;
    std::optional<std::string> unlockDisplayName;  // none when unset or empty
    std::string displayTitle = "Tarnwick";
    bool liquidGlassInputs = false;
    InputAppearanceMode inputAppearance = InputAppearanceMode::automatic;
    // What `automatic` gives with the current background (the plain colour by default).
    LockForegroundAppearance automaticAppearance = LockForegroundAppearance::light;
    bool useTouchID = false;
    bool touchIDPromptOnLock = false;
    std::string touchIDTriggerKeyName = "Return";
    int touchIDTriggerKeyCode = 36;
    bool capturePhotoOnFailure = false;
    int maxFailedAttemptPhotos = 20;

    LockForegroundAppearance appearance() const {
        switch (inputAppearance) {
            case InputAppearanceMode::light: return LockForegroundAppearance::light;
            case InputAppearanceMode::dark: return LockForegroundAppearance::dark;
            case InputAppearanceMode::automatic: break;
        }
        return automaticAppearance;
    }
};

// Why a lock was asked for. A lock by global shortcut carries the shortcut's
// key and modifiers (canonical codes), so input waits until they are released.
struct LockTrigger {
    struct HotKey {
        int keyCode = 0;
        std::uint32_t modifierFlags = 0;
    };
    std::optional<HotKey> hotKey;

    static LockTrigger manual() { return {}; }
    static LockTrigger byHotKey(int keyCode, std::uint32_t modifierFlags) { return {HotKey{keyCode, modifierFlags}}; }
};

// How an unlock was verified outside the lock screen.
struct UnlockVerification {
    std::string companionDeviceName;
    std::string description() const { return "companion(" + companionDeviceName + ")"; }
};

}  // namespace tarnwick
