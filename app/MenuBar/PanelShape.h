#pragma once
// The outline a window is cut to where no compositor runs: a rounded
// rectangle as a region of whole pixels (a window's shape has no partial
// pixels). GUI thread.

#include <QRect>
#include <QRegion>

namespace tarnwick::PanelShape {

// The pixels of `body` inside its rounded corners of `radius`.
QRegion roundedRegion(const QRect& body, qreal radius);

}  // namespace tarnwick::PanelShape
