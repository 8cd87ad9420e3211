#include "Lock/LockBadge.h"

#include <QPainter>
#include <QPainterPathStroker>
#include <QPen>

namespace tarnwick {

LockBadge::LockBadge(QWidget* parent, int diameter) : QWidget(parent) {
    setFixedSize(diameter, diameter);
}

void LockBadge::setColors(QColor fill, QColor border, QColor symbol) {
    fill_ = fill;
    border_ = border;
    symbol_ = symbol;
    update();
}

QPainterPath LockBadge::padlock() const {
    // A padlock about 34 points tall: the shackle above, the body below.
    const QPointF c = QRectF(rect()).center();
    const QRectF body(c.x() - 12, c.y() - 2, 24, 18);
    QPainterPath lock;
    lock.addRoundedRect(body, 4, 4);
    const QRectF arc(c.x() - 8, c.y() - 16, 16, 16);
    QPainterPath shackle;
    shackle.moveTo(arc.left(), body.top());
    shackle.lineTo(arc.left(), arc.center().y());
    shackle.arcTo(arc, 180, -180);
    shackle.lineTo(arc.right(), body.top());
    QPainterPathStroker stroke;
    stroke.setWidth(3.5);
    stroke.setCapStyle(Qt::FlatCap);
    return lock.united(stroke.createStroke(shackle)).simplified();
}

void LockBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(border_, 1));
    p.setBrush(fill_);
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    p.fillPath(padlock(), symbol_);
}

}  // namespace tarnwick
