#include "MenuBar/PanelColor.h"

#include <QWidget>

namespace tarnwick {

namespace {

QColor white(double level, double alpha) {
    return QColor::fromRgbF(float(level), float(level), float(level), float(alpha));
}
QColor rgb(double r, double g, double b) {
    return QColor::fromRgbF(float(r), float(g), float(b));
}
QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(float(alpha));
    return c;
}

}  // namespace

namespace PanelColor {

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

PanelColors resolve(const QPalette& palette) {
    const bool dark = isDark(palette);
    PanelColors c;
    c.fill = dark ? white(1.0, 0.07) : white(0.1, 0.055);
    c.fill2 = dark ? white(1.0, 0.11) : white(0.1, 0.09);
    c.fill3 = dark ? white(1.0, 0.17) : white(0.1, 0.14);
    c.codeBackground = dark ? white(1.0, 0.06) : white(0.1, 0.05);
    c.separator = dark ? white(1.0, 0.13) : white(0.1, 0.12);
    c.warnBackground = dark ? rgb(0.33, 0.24, 0.09) : rgb(0.98, 0.89, 0.68);
    c.warnInk = dark ? rgb(0.95, 0.81, 0.50) : rgb(0.49, 0.31, 0.06);
    c.edge = dark ? white(1.0, 0.16) : white(1.0, 0.65);
    const QColor text = palette.color(QPalette::WindowText);
    c.primary = text;
    c.secondary = withAlpha(text, dark ? 0.55 : 0.5);
    c.tertiary = withAlpha(text, dark ? 0.35 : 0.3);
    c.accent = palette.color(QPalette::Highlight);
    c.textBackground = palette.color(QPalette::Base);
    return c;
}

PanelColors of(const QWidget* widget) {
    return resolve(widget->palette());
}

QFont font(qreal size, QFont::Weight weight) {
    QFont f;
    // Point sizes at 96 dpi give these logical pixels; pixel sizes would round
    // 11.5 and 12.5 away.
    f.setPointSizeF(size * 0.75);
    f.setWeight(weight);
    return f;
}

}  // namespace PanelColor

bool reducesMotion(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kReduceMotionProperty);
        if (v.isValid()) return v.toBool();
    }
    return false;
}

}  // namespace tarnwick
