#include "MenuBar/StatusIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace tarnwick::StatusIcon {

void drawPadlock(QPainter& p, const QRectF& rect, const StatusIconState& state, const QColor& tint) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(rect.topLeft());
    const qreal k = rect.width() / 24.0;
    p.scale(k, k);

    QPen pen(tint, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    const QRectF body(4.5, 10.5, 15, 10.5);
    const bool locked = state.kind == StatusIconState::Kind::locked;

    p.setPen(pen);
    p.setBrush(locked ? QBrush(tint) : Qt::NoBrush);
    p.drawRoundedRect(body, 2.5, 2.5);

    // Qt's angles run counter-clockwise on screen (y down), so the arc over
    // the top from the left side is a negative sweep.
    QPainterPath shackle;
    if (locked) {
        shackle.moveTo(8, 10.5);
        shackle.lineTo(8, 7.5);
        shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
        shackle.lineTo(16, 10.5);
    } else {
        shackle.moveTo(8, 10.5);
        shackle.lineTo(8, 7);
        // Stops 20.5 degrees short of the right side: the shackle is open.
        shackle.arcTo(QRectF(8, 3, 8, 8), 180, -159.5);
    }
    p.setBrush(Qt::NoBrush);
    p.drawPath(shackle);

    if (state.kind == StatusIconState::Kind::agentsRunning) {
        QPainterPath play;
        play.moveTo(10.5, 13.5);
        play.lineTo(10.5, 17.5);
        play.lineTo(14, 15.5);
        play.closeSubpath();
        p.setPen(QPen(tint, 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(tint);
        p.drawPath(play);
    }
    p.restore();
}

namespace {

QImage blank(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

// A cup on a saucer, in an 11 x 11 box at 16 px (scaled by k).
void drawCup(QPainter& p, qreal x, qreal y, qreal k, const QColor& tint) {
    p.save();
    p.translate(x, y);
    p.scale(k, k);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    QPainterPath cup;
    cup.moveTo(1, 2.5);
    cup.lineTo(8, 2.5);
    cup.lineTo(8, 6.5);
    cup.quadTo(8, 8.5, 6, 8.5);
    cup.lineTo(3, 8.5);
    cup.quadTo(1, 8.5, 1, 6.5);
    cup.closeSubpath();
    p.drawPath(cup);
    p.setPen(QPen(tint, 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(7.4, 3.4, 3, 2.8));
    p.setPen(QPen(tint, 1.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0.6, 10.2), QPointF(9.4, 10.2));
    p.restore();
}

// A filled warning triangle with its exclamation mark cut out.
void drawWarning(QPainter& p, qreal x, qreal y, qreal k, const QColor& tint) {
    p.save();
    p.translate(x, y);
    p.scale(k, k);
    QPainterPath tri;
    tri.moveTo(5.5, 0.8);
    tri.lineTo(10.6, 10.2);
    tri.lineTo(0.4, 10.2);
    tri.closeSubpath();
    p.setPen(QPen(tint, 0.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(tint);
    p.drawPath(tri);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(QPen(Qt::black, 1.3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(5.5, 4.0), QPointF(5.5, 6.8));
    p.drawPoint(QPointF(5.5, 8.6));
    p.restore();
}

}  // namespace

QImage image(const StatusIconState& state, int size, const QColor& tint) {
    QImage img = blank(size, size);
    QPainter p(&img);
    drawPadlock(p, QRectF(0, 0, size, size), state, tint);
    p.end();
    img.setText("label", QString::fromStdString(state.accessibilityLabel()));
    return img;
}

QImage image(const StatusIconState& state, AwakeBadge badge, int size, const QColor& tint) {
    if (badge == AwakeBadge::none) return image(state, size, tint);
    const qreal k = size / 16.0;
    const int width = qRound((kMarkWidth16 + 19) * k);
    QImage img = blank(width, size);
    QPainter p(&img);
    drawPadlock(p, QRectF(0, 0, size, size), state, tint);
    const qreal markY = (16 - kMarkWidth16) / 2.0 * k;
    if (badge == AwakeBadge::keepingAwake)
        drawCup(p, 19 * k, markY, k, tint);
    else
        drawWarning(p, 19 * k, markY, k, tint);
    p.end();
    img.setText("label", QString::fromStdString(statusIconLabel(state, badge)));
    return img;
}

QImage image(const StatusIconState& state, AwakeBadge badge, int size, const QColor& tint, std::optional<int> count) {
    QImage base = image(state, badge, size, tint);
    if (!count) return base;
    const qreal k = size / 16.0;
    QFont font;
    font.setPixelSize(std::max(1, qRound(12 * k)));
    font.setWeight(QFont::DemiBold);
    const QString digits = QString::number(*count);
    const int gap = qRound(3 * k);
    const int textWidth = int(std::ceil(QFontMetricsF(font).horizontalAdvance(digits)));
    QImage img = blank(base.width() + gap + textWidth, size);
    QPainter p(&img);
    p.drawImage(0, 0, base);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(tint);
    p.drawText(QRectF(base.width() + gap, 0, textWidth + 1, size), Qt::AlignLeft | Qt::AlignVCenter, digits);
    p.end();
    img.setText("label", base.text("label"));
    return img;
}

}  // namespace tarnwick::StatusIcon
