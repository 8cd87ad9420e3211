#include "Lock/LockPanelLayout.h"

namespace tarnwick {

LockForegroundColors LockForegroundColors::forAppearance(LockForegroundAppearance appearance) {
    if (appearance == LockForegroundAppearance::light) {
        return {{1, 1}, {1, 0.7}, {1, 0.85}, {1, 0.96}, {1, 0.58}, {1, 0.14}, {1, 0.22}};
    }
    return {{0, 0.88}, {0, 0.62}, {0, 0.85}, {0, 0.86}, {0, 0.46}, {0, 0.10}, {0, 0.18}};
}

LockTextShadow LockTextShadow::forAppearance(LockForegroundAppearance appearance) {
    // One point below the text.
    if (appearance == LockForegroundAppearance::light) return {{0, 0.55}, 9, 0, 1};
    return {{1, 0.58}, 8, 0, 1};
}

LockPanelLayout LockPanelLayout::make(const LockPanelInputs& in) {
    LockPanelLayout l;
    const bool pin = in.style == UnlockStyle::pin;
    l.compact = isCompactScreen(in.screenHeight);
    if (l.compact) {
        l.clockTop = 64;
        l.timeFontSize = 64;
        l.dateFontSize = 16;
        l.titleFontSize = 22;
        l.subtitleFontSize = 13;
        l.statusBottom = 28;
        l.stackCenterOffset = 36;
        l.spacingAfterBadge = 12;
        l.spacingAfterSubtitle = pin ? 18 : 14;
    } else {
        l.spacingAfterSubtitle = pin ? 26 : 18;
    }
    l.title = in.title;
    l.subtitle = pin ? "Enter your passcode to unlock" : "Enter your password to unlock";
    if (pin) {
        l.extraButton = ExtraButton::forgotPin;
        l.pinLength = in.pinLength == 6 ? 6 : 4;
    } else {
        l.placeholder = "Password or recovery code";
        l.extraButton = in.touchIDAvailable ? ExtraButton::touchID : ExtraButton::none;
    }
    return l;
}

std::string touchIDButtonToolTip(const std::string& keyName) { return "Unlock with Touch ID (" + keyName + ")"; }

}  // namespace tarnwick
