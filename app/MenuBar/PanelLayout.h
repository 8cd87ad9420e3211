#pragma once
// Where the panel opens and how tall its parts may be. Screen coordinates in
// logical pixels with y growing downwards (Qt's). Pure functions.

#include <algorithm>
#include <optional>

namespace tarnwick::PanelLayout {

inline constexpr double kContentWidth = 320;
inline constexpr double kMinContentHeight = 120;
inline constexpr double kDefaultContentHeight = 480;  // before the content has been measured
inline constexpr double kMinRoom = 240;
// Room around the content for the shadow.
inline constexpr double kMarginLeft = 26, kMarginRight = 26, kMarginTop = 2, kMarginBottom = 36;
// The panel's own insets above and below its content.
inline constexpr double kPanelInsets = 12;

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    double left() const { return x; }
    double right() const { return x + width; }
    double top() const { return y; }
    double bottom() const { return y + height; }
    double midX() const { return x + width / 2; }
    bool operator==(const Rect&) const = default;
};

struct Placement {
    Rect window;           // the panel window, margins included
    double maxHeight = 0;  // the room for the content, never below kMinRoom
    bool opensUpward = false;
    double anchorX = 0;  // the tray icon's centre, in window coordinates
    bool operator==(const Placement&) const = default;
};

// The room for the content on the side of the anchor (the tray icon, else a
// 1 x 1 rectangle at the pointer) that faces the screen's middle: a tray at
// the top opens the panel below it, one at the bottom opens it above.
double maxHeight(const Rect& anchor, const Rect& visible);

// The window for content of the given height, its content's near edge 5 px
// off the anchor and its sides kept 8 px inside the visible area.
Placement place(const Rect& anchor, const Rect& visible, double contentHeight);

// The content's height: what it measured (else the last positive height),
// within kMinContentHeight and maxHeight.
double contentHeight(double measured, double lastPositive, double maxHeight);

// The window after the content asked for `contentHeight`: the edge next to
// the tray stays put (the top when the panel opens downwards, the bottom when
// upwards), as do x and the width. Nothing when the window height would
// change by 0.5 px or less.
std::optional<Rect> refit(const Rect& window, double contentHeight, bool opensUpward);

// The scroll area: the room left by the chrome and the insets, or the
// sections' own height when smaller; never negative.
inline double scrollAreaHeight(double maxHeight, double chromeHeight, double sectionsHeight) {
    return std::max(0.0, std::min(maxHeight - chromeHeight - kPanelInsets, sectionsHeight));
}

}  // namespace tarnwick::PanelLayout
