#include "MenuBar/PanelSymbols.h"

#include <QPainter>
#include <QPainterPath>
#include <functional>
#include <map>

namespace tarnwick::PanelSymbols {

namespace {

using Drawing = std::function<void(QPainter&, const QColor&, qreal)>;

QPen pen(const QColor& c, qreal w) {
    return QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void padlock(QPainter& p, const QColor& c, qreal w, bool closed, bool filled) {
    p.setPen(pen(c, w));
    p.setBrush(filled ? QBrush(c) : Qt::NoBrush);
    p.drawRoundedRect(QRectF(3, 7, 10, 7.5), 1.6, 1.6);
    p.setBrush(Qt::NoBrush);
    QPainterPath s;
    s.moveTo(5.2, 7);
    s.lineTo(5.2, 5);
    s.arcTo(QRectF(5.2, 1.6, 5.6, 6.8), 180, closed ? -180 : -150);
    if (closed) s.lineTo(10.8, 7);
    p.drawPath(s);
}

const std::map<QString, Drawing>& drawings() {
    static const std::map<QString, Drawing> table = {
        {"checkmark",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w * 1.2));
             p.drawPolyline(QPolygonF({{2.5, 8.5}, {6.3, 12.2}, {13.5, 3.8}}));
         }},
        {"lock.fill", [](QPainter& p, const QColor& c, qreal w) { padlock(p, c, w, true, true); }},
        {"lock", [](QPainter& p, const QColor& c, qreal w) { padlock(p, c, w, true, false); }},
        {"lock.open", [](QPainter& p, const QColor& c, qreal w) { padlock(p, c, w, false, false); }},
        {"key.fill",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(c);
             p.drawEllipse(QRectF(1.5, 4, 7, 7));
             p.drawLine(QPointF(7.5, 7.5), QPointF(14.5, 7.5));
             p.drawLine(QPointF(12.5, 7.5), QPointF(12.5, 10.5));
             p.drawLine(QPointF(10.5, 7.5), QPointF(10.5, 9.5));
         }},
        {"laptopcomputer",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(3, 3.5, 10, 7), 1, 1);
             p.drawLine(QPointF(1, 12.5), QPointF(15, 12.5));
         }},
        {"terminal",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 2, 2);
             p.drawPolyline(QPolygonF({{4.5, 6}, {6.5, 8}, {4.5, 10}}));
             p.drawLine(QPointF(8, 10.5), QPointF(11, 10.5));
         }},
        {"play.circle",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawPolygon(QPolygonF({{6.3, 4.9}, {11.3, 8}, {6.3, 11.1}}));
         }},
        {"checkmark.circle",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
             p.drawPolyline(QPolygonF({{5, 8.3}, {7.2, 10.4}, {11.2, 5.8}}));
         }},
        {"chevron.right",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawPolyline(QPolygonF({{5.5, 2.5}, {11, 8}, {5.5, 13.5}}));
         }},
        {"touchid",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w * 0.8));
             p.setBrush(Qt::NoBrush);
             for (qreal r : {2.0, 4.2, 6.4}) p.drawArc(QRectF(8 - r, 8 - r, 2 * r, 2 * r), 30 * 16, 300 * 16);
         }},
        {"cup.and.saucer",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             QPainterPath cup;
             cup.moveTo(2.5, 4);
             cup.lineTo(11, 4);
             cup.lineTo(11, 8.5);
             cup.quadTo(11, 11.5, 8, 11.5);
             cup.lineTo(5.5, 11.5);
             cup.quadTo(2.5, 11.5, 2.5, 8.5);
             cup.closeSubpath();
             p.drawPath(cup);
             p.drawArc(QRectF(10, 5, 4, 4), 90 * 16, -180 * 16);
             p.drawLine(QPointF(1.5, 14), QPointF(14.5, 14));
         }},
        {"cup.and.saucer.fill",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(c);
             p.drawRoundedRect(QRectF(2.5, 4, 8.5, 7.5), 2, 2);
             p.setBrush(Qt::NoBrush);
             p.drawArc(QRectF(10, 5, 4, 4), 90 * 16, -180 * 16);
             p.drawLine(QPointF(1.5, 14), QPointF(14.5, 14));
         }},
        {"iphone",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(4.5, 1.5, 7, 13), 1.8, 1.8);
             p.drawLine(QPointF(7, 3.5), QPointF(9, 3.5));
         }},
        {"gearshape",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QPointF(8, 8), 4.3, 4.3);
             p.drawEllipse(QPointF(8, 8), 1.6, 1.6);
             p.save();
             p.translate(8, 8);
             for (int i = 0; i < 8; ++i) {
                 p.drawLine(QPointF(0, -4.6), QPointF(0, -6.5));
                 p.rotate(45);
             }
             p.restore();
         }},
        {"qrcode",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w * 0.8));
             p.setBrush(Qt::NoBrush);
             for (QPointF o : {QPointF(2, 2), QPointF(9, 2), QPointF(2, 9)}) p.drawRect(QRectF(o, QSizeF(5, 5)));
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawRect(QRectF(9.5, 9.5, 2, 2));
             p.drawRect(QRectF(12, 12, 2, 2));
             p.drawRect(QRectF(12, 9.5, 2, 1.5));
         }},
        {"power",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawArc(QRectF(2.5, 3, 11, 11), 125 * 16, 290 * 16);
             p.drawLine(QPointF(8, 1.5), QPointF(8, 7.5));
         }},
        {"exclamationmark.triangle",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawPolygon(QPolygonF({{8, 1.8}, {14.8, 13.8}, {1.2, 13.8}}));
             p.drawLine(QPointF(8, 6.2), QPointF(8, 9.4));
             p.drawPoint(QPointF(8, 11.7));
         }},
        {"exclamationmark.triangle.fill",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(c);
             p.drawPolygon(QPolygonF({{8, 1.8}, {14.8, 13.8}, {1.2, 13.8}}));
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             p.setPen(pen(Qt::black, 1.5));
             p.drawLine(QPointF(8, 6.2), QPointF(8, 9.4));
             p.drawPoint(QPointF(8, 11.7));
         }},
        {"hand.tap",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawLine(QPointF(6.5, 14.5), QPointF(6.5, 6));
             p.drawArc(QRectF(3.5, 1.5, 6, 6), 20 * 16, 140 * 16);
             QPainterPath palm;
             palm.moveTo(6.5, 9);
             palm.lineTo(12.5, 10);
             palm.quadTo(13.5, 13, 11.5, 14.5);
             p.drawPath(palm);
         }},
        {"bell",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             QPainterPath bell;
             bell.moveTo(2.5, 12);
             bell.quadTo(4, 10.5, 4, 8);
             bell.lineTo(4, 6.5);
             bell.arcTo(QRectF(4, 2.5, 8, 8), 180, -180);
             bell.lineTo(12, 8);
             bell.quadTo(12, 10.5, 13.5, 12);
             bell.closeSubpath();
             p.drawPath(bell);
             p.drawLine(QPointF(8, 1.5), QPointF(8, 2.5));
             p.drawArc(QRectF(6.2, 12.2, 3.6, 3), 180 * 16, 180 * 16);
         }},
        {"moon.zzz",
         [](QPainter& p, const QColor& c, qreal w) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             QPainterPath moon;
             moon.moveTo(7, 3);
             moon.arcTo(QRectF(1.5, 3, 11, 11), 100, 250);
             moon.quadTo(6, 12, 7, 3);
             p.drawPath(moon);
             p.setPen(pen(c, w * 0.7));
             p.drawPolyline(QPolygonF({{10, 1.5}, {14, 1.5}, {10, 5.5}, {14, 5.5}}));
         }},
    };
    return table;
}

}  // namespace

bool has(const QString& name) {
    return drawings().count(name) > 0;
}

void draw(QPainter& painter, const QString& name, const QRectF& box, const QColor& color, qreal weight) {
    const qreal side = std::min(box.width(), box.height());
    if (side <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 16, side / 16);
    auto it = drawings().find(name);
    if (it != drawings().end()) {
        it->second(painter, color, weight);
    } else {
        painter.setPen(pen(color, weight));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(3, 3, 10, 10), 3, 3);
    }
    painter.restore();
}

}  // namespace tarnwick::PanelSymbols
