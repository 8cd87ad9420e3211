#pragma once
// The tray padlock, drawn in code on a 24-unit grid so that it stays crisp at
// every size the tray asks for. Trays on this desktop do not tint template
// images, so the caller passes the tint (the theme's window-text colour).
// GUI thread only; nothing is cached, every call draws afresh.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <optional>

#include "MenuBar/StatusIconState.h"

class QPainter;

namespace tarnwick {

namespace StatusIcon {

// Draws the padlock scaled by rect.width() / 24 from rect's top-left corner.
void drawPadlock(QPainter& painter, const QRectF& rect, const StatusIconState& state, const QColor& tint);

// The padlock alone, size x size pixels.
QImage image(const StatusIconState& state, int size, const QColor& tint);

// The padlock with its mark beside it: as tall as `size`, as wide as the mark
// plus 19/16 of `size` (the padlock and a gap). For AwakeBadge::none the
// padlock alone. The image's text "label" holds statusIconLabel().
QImage image(const StatusIconState& state, AwakeBadge badge, int size, const QColor& tint);

// The same with the agent count after it (after the mark when there is
// one), 3/16 of `size` apart, in semibold digits; without a count the same
// as the image above. The image grows by the count's width and the gap.
QImage image(const StatusIconState& state, AwakeBadge badge, int size, const QColor& tint, std::optional<int> count);

// The width of the mark at 16 px; the composed icon is this plus 19 wide.
inline constexpr int kMarkWidth16 = 11;

}  // namespace StatusIcon

}  // namespace tarnwick
