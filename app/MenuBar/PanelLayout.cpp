#include "MenuBar/PanelLayout.h"

#include <cmath>

namespace tarnwick::PanelLayout {

namespace {

bool opensUpward(const Rect& anchor, const Rect& visible) {
    return anchor.y + anchor.height / 2 > visible.y + visible.height / 2;
}

}  // namespace

double maxHeight(const Rect& anchor, const Rect& visible) {
    if (opensUpward(anchor, visible)) {
        const double edge = std::min(visible.bottom(), anchor.top()) - 5;
        return std::max(edge - visible.top() - kPanelInsets, kMinRoom);
    }
    const double edge = std::max(visible.top(), anchor.bottom()) + 5;
    return std::max(visible.bottom() - edge - kPanelInsets, kMinRoom);
}

Placement place(const Rect& anchor, const Rect& visible, double contentHeight) {
    Placement out;
    out.opensUpward = opensUpward(anchor, visible);
    out.maxHeight = maxHeight(anchor, visible);
    const double w = kContentWidth;
    double x0 = anchor.midX() + 24 - w;
    x0 = std::max(x0, visible.left() + 8);
    x0 = std::min(visible.right() - 8 - w, x0);  // the right-hand limit wins when both apply
    out.window.x = x0 - kMarginLeft;
    out.window.width = w + kMarginLeft + kMarginRight;
    out.window.height = contentHeight + kMarginTop + kMarginBottom;
    if (out.opensUpward) {
        const double edge = std::min(visible.bottom(), anchor.top()) - 5;
        out.window.y = edge - contentHeight - kMarginTop;
    } else {
        const double edge = std::max(visible.top(), anchor.bottom()) + 5;
        out.window.y = edge - kMarginTop;
    }
    out.anchorX = anchor.midX() - out.window.x;
    return out;
}

double contentHeight(double measured, double lastPositive, double maxHeight) {
    const double h = measured > 0 ? measured : lastPositive;
    return std::max(std::min(maxHeight, h), kMinContentHeight);
}

std::optional<Rect> refit(const Rect& window, double contentHeight, bool opensUpward) {
    const double wanted = contentHeight + kMarginTop + kMarginBottom;
    if (std::abs(wanted - window.height) <= 0.5) return std::nullopt;
    Rect out = window;
    out.height = wanted;
    if (opensUpward) out.y = window.bottom() - wanted;
    return out;
}

}  // namespace tarnwick::PanelLayout
