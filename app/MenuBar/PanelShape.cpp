#include "MenuBar/PanelShape.h"

#include <QBitmap>
#include <QPainter>

namespace tarnwick::PanelShape {

QRegion roundedRegion(const QRect& body, qreal radius) {
    if (body.isEmpty()) return {};
    // Drawn without smoothing: a pixel is in or out.
    QBitmap bits(body.size());
    bits.fill(Qt::color0);
    {
        QPainter p(&bits);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::color1);
        p.drawRoundedRect(QRectF(0, 0, body.width(), body.height()), radius, radius);
    }
    return QRegion(bits).translated(body.topLeft());
}

}  // namespace tarnwick::PanelShape
