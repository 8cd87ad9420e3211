#pragma once
// The settings the lock screen reads, as one snapshot. The controller asks for
// a fresh snapshot at every use, so a changed setting applies at the next read.

#include <cstdint>
#include <optional>
#include <string>

#include "App/LockTrigger.h"
#include "Companion/UnlockVerification.h"
#include "Lock/LockPanelLayout.h"

namespace tarnwick {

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

// How a verified unlock is named in the log.
inline std::string describe(const UnlockVerification& verification) {
    return "companion(" + verification.companion.deviceName + ")";
}

}  // namespace tarnwick
