#pragma once
// The small symbols of the panel, drawn in code on a 16-unit grid so that
// they need no icon theme and look the same on every desktop. A name without
// a drawing gets a neutral rounded square. GUI thread.

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace tarnwick::PanelSymbols {

// Whether `name` has a drawing of its own.
bool has(const QString& name);

// Draws `name` centred in `box` (a square of the box's smaller side), lines
// `weight` grid units wide (1.5 regular, 1.9 semibold, 2.2 bold).
void draw(QPainter& painter, const QString& name, const QRectF& box, const QColor& color, qreal weight = 1.5);

}  // namespace tarnwick::PanelSymbols
