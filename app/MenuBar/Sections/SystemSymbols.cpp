#include "MenuBar/Sections/SystemSymbols.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <functional>
#include <map>

#include "MenuBar/PanelSymbols.h"

namespace tarnwick {

namespace SystemSymbols {
namespace {

using Drawing = std::function<void(QPainter&, const QColor&, qreal, std::optional<double>)>;

QPen pen(const QColor& c, qreal w) {
    return QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void speaker(QPainter& p, const QColor& c, qreal w) {
    p.setPen(pen(c, w * 0.7));
    p.setBrush(c);
    p.drawPolygon(QPolygonF({{1.5, 6}, {4.5, 6}, {8, 2.8}, {8, 13.2}, {4.5, 10}, {1.5, 10}}));
}

void circle(QPainter& p, const QColor& c, qreal w) {
    p.setPen(pen(c, w));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
}

const std::map<QString, Drawing>& drawings() {
    static const std::map<QString, Drawing> table = {
        {"speaker.wave.2.fill",
         [](QPainter& p, const QColor& c, qreal w, auto) {
             speaker(p, c, w);
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawArc(QRectF(6.5, 5, 5, 6), -60 * 16, 120 * 16);
             p.drawArc(QRectF(6, 2.5, 9, 11), -60 * 16, 120 * 16);
         }},
        {"speaker.slash.fill",
         [](QPainter& p, const QColor& c, qreal w, auto) {
             speaker(p, c, w);
             p.setPen(pen(c, w));
             p.drawLine(QPointF(10, 5.5), QPointF(15, 10.5));
             p.drawLine(QPointF(15, 5.5), QPointF(10, 10.5));
         }},
        {"moon.fill",
         [](QPainter& p, const QColor& c, qreal, auto) {
             QPainterPath full, bite;
             full.addEllipse(QRectF(2, 2, 12, 12));
             bite.addEllipse(QRectF(6, 0, 11, 11));
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawPath(full.subtracted(bite));
         }},
        {"sun.min",
         [](QPainter& p, const QColor& c, qreal w, auto) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QRectF(5.5, 5.5, 5, 5));
             for (int i = 0; i < 8; ++i) {
                 const double a = i * M_PI / 4;
                 p.drawLine(QPointF(8 + 4.6 * std::cos(a), 8 + 4.6 * std::sin(a)),
                            QPointF(8 + 6 * std::cos(a), 8 + 6 * std::sin(a)));
             }
         }},
        {"cellularbars",
         [](QPainter& p, const QColor& c, qreal, std::optional<double> v) {
             const int lit = v ? litBars(*v) : 4;
             p.setPen(Qt::NoPen);
             for (int i = 0; i < 4; ++i) {
                 QColor bar = c;
                 if (i >= lit) bar.setAlphaF(bar.alphaF() * 0.28);
                 p.setBrush(bar);
                 const qreal h = 4 + i * 3.2;
                 p.drawRoundedRect(QRectF(1.5 + i * 3.5, 14.5 - h, 2.6, h), 0.8, 0.8);
             }
         }},
        {"wifi.slash",
         [](QPainter& p, const QColor& c, qreal w, auto) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawArc(QRectF(1.5, 3.5, 13, 13), 45 * 16, 90 * 16);
             p.drawArc(QRectF(4, 6.5, 8, 8), 45 * 16, 90 * 16);
             p.setBrush(c);
             p.drawEllipse(QRectF(7.2, 11.7, 1.6, 1.6));
             p.drawLine(QPointF(2.5, 2), QPointF(13.5, 14));
         }},
        {"timer",
         [](QPainter& p, const QColor& c, qreal w, auto) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QRectF(2, 3, 12, 12));
             p.drawLine(QPointF(8, 9), QPointF(10.5, 6.5));
             p.drawLine(QPointF(6.5, 1), QPointF(9.5, 1));
         }},
        {"hourglass",
         [](QPainter& p, const QColor& c, qreal w, auto) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawLine(QPointF(3.5, 1.5), QPointF(12.5, 1.5));
             p.drawLine(QPointF(3.5, 14.5), QPointF(12.5, 14.5));
             p.drawPolyline(QPolygonF({{4.5, 1.5}, {4.5, 4}, {8, 8}, {4.5, 12}, {4.5, 14.5}}));
             p.drawPolyline(QPolygonF({{11.5, 1.5}, {11.5, 4}, {8, 8}, {11.5, 12}, {11.5, 14.5}}));
         }},
        {"checkmark.circle",
         [](QPainter& p, const QColor& c, qreal w, auto) {
             circle(p, c, w);
             p.drawPolyline(QPolygonF({{5, 8.3}, {7.2, 10.5}, {11, 5.8}}));
         }},
        {"pause.circle",
         [](QPainter& p, const QColor& c, qreal w, auto) {
             circle(p, c, w);
             p.drawLine(QPointF(6.5, 5.5), QPointF(6.5, 10.5));
             p.drawLine(QPointF(9.5, 5.5), QPointF(9.5, 10.5));
         }},
        {"keyboard",
         [](QPainter& p, const QColor& c, qreal w, auto) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(1, 3.5, 14, 9), 1.5, 1.5);
             p.setPen(pen(c, w * 0.9));
             for (int i = 0; i < 4; ++i) p.drawPoint(QPointF(4 + i * 2.7, 6.5));
             p.drawLine(QPointF(5, 9.7), QPointF(11, 9.7));
         }},
        {"faceid",
         [](QPainter& p, const QColor& c, qreal w, auto) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawPolyline(QPolygonF({{1.5, 5}, {1.5, 1.5}, {5, 1.5}}));
             p.drawPolyline(QPolygonF({{11, 1.5}, {14.5, 1.5}, {14.5, 5}}));
             p.drawPolyline(QPolygonF({{14.5, 11}, {14.5, 14.5}, {11, 14.5}}));
             p.drawPolyline(QPolygonF({{5, 14.5}, {1.5, 14.5}, {1.5, 11}}));
             p.drawLine(QPointF(5.5, 5.5), QPointF(5.5, 7));
             p.drawLine(QPointF(10.5, 5.5), QPointF(10.5, 7));
             p.drawPolyline(QPolygonF({{8, 5.5}, {8, 9}, {7, 9}}));
             p.drawArc(QRectF(5, 7.5, 6, 3.5), -30 * 16, -120 * 16);
         }},
        {"slider.horizontal.3",
         [](QPainter& p, const QColor& c, qreal w, auto) {
             p.setPen(pen(c, w));
             p.setBrush(Qt::NoBrush);
             const qreal knobs[] = {10, 5, 9};
             for (int i = 0; i < 3; ++i) {
                 const qreal y = 3 + i * 5;
                 p.drawLine(QPointF(1.5, y), QPointF(14.5, y));
                 p.setBrush(c);
                 p.drawEllipse(QPointF(knobs[i], y), 1.6, 1.6);
                 p.setBrush(Qt::NoBrush);
             }
         }},
    };
    return table;
}

}  // namespace

bool has(const QString& name) {
    return drawings().count(name) > 0 || PanelSymbols::has(name);
}

int litBars(double variableValue) {
    if (!std::isfinite(variableValue) || variableValue <= 0) return 0;
    return static_cast<int>(std::ceil(std::min(variableValue, 1.0) * 4 - 1e-9));
}

void draw(QPainter& painter, const QString& name, const QRectF& box, const QColor& color, qreal weight,
          std::optional<double> variableValue) {
    const auto it = drawings().find(name);
    if (it == drawings().end()) {
        PanelSymbols::draw(painter, name, box, color, weight);
        return;
    }
    const qreal side = std::min(box.width(), box.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 16, side / 16);
    it->second(painter, color, weight, variableValue);
    painter.restore();
}

}  // namespace SystemSymbols

SectionSymbol::SectionSymbol(const QString& name, qreal size, PanelTone tone, qreal boxWidth, QWidget* parent,
                             qreal weight)
    : QWidget(parent), name_(name), size_(size), tone_(tone), boxWidth_(boxWidth), weight_(weight) {
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SectionSymbol::set(const QString& name, PanelTone tone, std::optional<double> variableValue) {
    if (name == name_ && tone == tone_ && variableValue == variable_) return;
    name_ = name;
    tone_ = tone;
    variable_ = variableValue;
    update();
}

QSize SectionSymbol::sizeHint() const {
    return QSize(int(std::ceil(boxWidth_ > 0 ? boxWidth_ : size_)), int(std::ceil(size_ + 2)));
}

void SectionSymbol::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF box((width() - size_) / 2, (height() - size_) / 2, size_, size_);
    SystemSymbols::draw(p, name_, box, panelToneColor(PanelColor::of(this), tone_), weight_, variable_);
}

}  // namespace tarnwick
