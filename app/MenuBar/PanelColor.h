#pragma once
// The panel's palette. Every colour has a light and a dark value and is
// resolved when a control paints, from the palette the control inherits, so a
// change of theme recolours every control without rebuilding it. GUI thread.

#include <QColor>
#include <QFont>
#include <QPalette>

class QWidget;

namespace tarnwick {

struct PanelColors {
    QColor fill;            // tracks, tiles, hover
    QColor fill2;           // chips, key caps, buttons, sparkline area
    QColor fill3;           // pressed buttons, selected states
    QColor codeBackground;  // behind command text
    QColor separator;       // hairline dividers
    QColor warnBackground;  // warning chips
    QColor warnInk;         // warning text and symbols
    QColor edge;            // the panel's outer hairline
    // The hierarchical text styles and the accent, from the theme.
    QColor primary;
    QColor secondary;
    QColor tertiary;
    QColor accent;
    QColor textBackground;
};

namespace PanelColor {

// A theme is dark when its window colour is.
bool isDark(const QPalette& palette);
// The eight fixed colours of one appearance; the text styles follow `palette`.
PanelColors resolve(const QPalette& palette);
inline PanelColors resolve(bool dark) {
    QPalette p;
    p.setColor(QPalette::Window, dark ? QColor(30, 30, 30) : QColor(246, 246, 246));
    p.setColor(QPalette::WindowText, dark ? QColor(240, 240, 240) : QColor(20, 20, 20));
    return resolve(p);
}
// What a control paints with: its own inherited palette.
PanelColors of(const QWidget* widget);

// The system font at `size` logical pixels (the panel's sizes are pixels).
QFont font(qreal size, QFont::Weight weight = QFont::Normal);

}  // namespace PanelColor

// Reduced motion is a property of the panel window that its controls read,
// the way a setting of the view environment would be.
inline constexpr const char* kReduceMotionProperty = "tarnwickReduceMotion";
bool reducesMotion(const QWidget* widget);

}  // namespace tarnwick
