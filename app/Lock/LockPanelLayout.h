#pragma once
// What one display's lock panel shows and how it is measured, decided from the
// settings and the display alone so that tests can read it without a window.

#include <string>

#include "Settings/LockSettingsTypes.h"

namespace tarnwick {

struct Rgba {
    double white = 1;  // grey level; the lock screen only uses white or black with alpha
    double alpha = 1;
    bool operator==(const Rgba&) const = default;
};

struct LockForegroundColors {
    Rgba primary, secondary, touchIDButton, glassText, glassPlaceholder, badgeFill, badgeBorder;
    static LockForegroundColors forAppearance(LockForegroundAppearance appearance);
};

// The shadow under every line of the lock's text: dark under light text,
// light under dark. The offset is in the toolkit's coordinates (y down).
struct LockTextShadow {
    Rgba colour;
    double blurRadius = 0;
    double dx = 0, dy = 0;
    static LockTextShadow forAppearance(LockForegroundAppearance appearance);
};

// Screens shorter than this get the compact layout.
inline constexpr double kCompactHeightLimit = 950;
inline bool isCompactScreen(double screenHeight) { return screenHeight < kCompactHeightLimit; }

struct LockPanelInputs {
    double screenHeight = 1080;
    UnlockStyle style = UnlockStyle::password;
    bool touchIDAvailable = false;
    int pinLength = 4;  // as stored; anything but 6 is 4
    std::string title = "Tarnwick";
};

struct LockPanelLayout {
    enum class ExtraButton { none, touchID, forgotPin };

    bool compact = false;
    int clockTop = 110;
    int timeFontSize = 88;
    int dateFontSize = 19;
    int titleFontSize = 26;
    int subtitleFontSize = 14;
    int statusBottom = 44;
    int stackCenterOffset = 60;
    int spacingAfterBadge = 18;
    int spacingAfterSubtitle = 18;
    std::string title;
    std::string subtitle;
    std::string placeholder;  // password style only
    ExtraButton extraButton = ExtraButton::none;
    int pinLength = 4;

    static LockPanelLayout make(const LockPanelInputs& in);
};

// "Unlock with Touch ID (<key name>)"
std::string touchIDButtonToolTip(const std::string& keyName);

}  // namespace tarnwick
