#include "MenuBar/Sections/SectionStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>
#include <optional>

namespace tarnwick::SectionStyle {

namespace {

QColor grey(double white, double alpha) {
    return QColor::fromRgbF(float(white), float(white), float(white), float(alpha));
}

QString css(const QColor& c) {
    return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

}  // namespace

Colors colors(const QPalette& theme) {
    Colors c;
    c.dark = theme.color(QPalette::Window).lightness() < 128;
    c.text = theme.color(QPalette::WindowText);
    c.secondary = theme.color(QPalette::PlaceholderText);
    c.tertiary = c.secondary;
    c.tertiary.setAlphaF(0.7f);
    c.accent = theme.color(QPalette::Highlight);
    c.fill = c.dark ? grey(1, 0.07) : grey(0.1, 0.055);
    c.fill2 = c.dark ? grey(1, 0.11) : grey(0.1, 0.09);
    c.fill3 = c.dark ? grey(1, 0.17) : grey(0.1, 0.14);
    c.codeBackground = c.dark ? grey(1, 0.06) : grey(0.1, 0.05);
    c.warnBackground = c.dark ? QColor::fromRgbF(0.33f, 0.24f, 0.09f) : QColor::fromRgbF(0.98f, 0.89f, 0.68f);
    c.warnInk = c.dark ? QColor::fromRgbF(0.95f, 0.81f, 0.50f) : QColor::fromRgbF(0.49f, 0.31f, 0.06f);
    return c;
}

namespace {
constexpr const char* kThemeProperty = "tarnwickSectionTheme";
}  // namespace

Colors colors(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kThemeProperty);
        if (v.isValid()) return colors(v.value<QPalette>());
    }
    return colors(widget->palette());
}

void applyTheme(QWidget* section, const QPalette& theme) {
    section->setProperty(kThemeProperty, QVariant::fromValue(theme));
    section->setPalette(theme);
    section->setStyleSheet(styleSheet(theme));
}

QString styleSheet(const QPalette& theme) {
    const Colors c = colors(theme);
    return QString(
               "QLabel { color: %1; font-size: 13px; }"
               "QLabel#title { font-size: 13px; font-weight: 500; }"
               "QLabel#secondary { color: %2; font-size: 11.5px; }"
               "QLabel#small { color: %2; font-size: 11px; }"
               "QLabel#tertiary { color: %3; }"
               "QLabel#header { color: %3; font-size: 11px; font-weight: 600; letter-spacing: 0.44px; }"
               "QLabel#value { font-size: 15px; font-weight: 600; }"
               "QLabel#percent { font-size: 13px; font-weight: 600; }"
               "QLabel#warn { color: %4; font-size: 11.5px; font-weight: 600; background: %5;"
               " border-radius: 9px; padding: 3px 8px 3px 6px; }"
               "QPlainTextEdit#code { color: %1; background: %6; border: none; border-radius: 7px;"
               " padding: 4px 6px; }"
               "QPushButton#plain { color: %1; background: %7; border: none; border-radius: 8px;"
               " font-size: 12.5px; font-weight: 600; min-height: 30px; }"
               "QPushButton#plain:pressed { background: %8; }"
               "QPushButton#prominent { color: white; background: %9; border: none; border-radius: 8px;"
               " font-size: 12.5px; font-weight: 600; min-height: 30px; }")
        .arg(c.text.name(), c.secondary.name(), css(c.tertiary), c.warnInk.name(), c.warnBackground.name(),
             css(c.codeBackground), css(c.fill2), css(c.fill3), c.accent.name());
}

Symbol::Symbol(std::string name, QColor color, int size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), color_(color) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Named by the row it sits in; nothing of its own to say.
    setAccessibleName(QString());
}

void Symbol::setColor(QColor color) {
    color_ = color;
    update();
}

void Symbol::setRotation(double degrees) {
    rotation_ = degrees;
    update();
}

void Symbol::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(rotation_);
    p.translate(-width() / 2.0, -height() / 2.0);
    paint(p, QRectF(rect()).adjusted(1, 1, -1, -1), name_, color_);
}

void Symbol::paint(QPainter& p, const QRectF& box, const std::string& name, const QColor& color) {
    const double s = std::min(box.width(), box.height());
    const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    QPen pen(color, std::max(1.2, s / 11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    auto at = [&](double x, double y) { return QPointF(r.left() + x * s, r.top() + y * s); };
    if (name == "play.circle") {
        p.drawEllipse(r.adjusted(s * 0.05, s * 0.05, -s * 0.05, -s * 0.05));
        QPainterPath tri;
        tri.moveTo(at(0.40, 0.30));
        tri.lineTo(at(0.72, 0.50));
        tri.lineTo(at(0.40, 0.70));
        tri.closeSubpath();
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawPath(tri);
    } else if (name == "exclamationmark.triangle") {
        QPainterPath tri;
        tri.moveTo(at(0.5, 0.08));
        tri.lineTo(at(0.95, 0.88));
        tri.lineTo(at(0.05, 0.88));
        tri.closeSubpath();
        p.drawPath(tri);
        p.drawLine(at(0.5, 0.38), at(0.5, 0.60));
        p.drawPoint(at(0.5, 0.74));
    } else if (name == "checkmark.circle") {
        p.drawEllipse(r.adjusted(s * 0.05, s * 0.05, -s * 0.05, -s * 0.05));
        p.drawPolyline(QPolygonF({at(0.30, 0.52), at(0.45, 0.66), at(0.71, 0.37)}));
    } else if (name == "chevron.right") {
        p.drawPolyline(QPolygonF({at(0.35, 0.15), at(0.68, 0.5), at(0.35, 0.85)}));
    } else if (name == "terminal") {
        p.drawRoundedRect(QRectF(at(0.05, 0.15), at(0.95, 0.85)), s * 0.1, s * 0.1);
        p.drawPolyline(QPolygonF({at(0.22, 0.35), at(0.38, 0.5), at(0.22, 0.65)}));
        p.drawLine(at(0.45, 0.66), at(0.70, 0.66));
    } else if (name == "iphone") {
        p.drawRoundedRect(QRectF(at(0.28, 0.05), at(0.72, 0.95)), s * 0.1, s * 0.1);
        p.drawLine(at(0.44, 0.14), at(0.56, 0.14));
    } else if (name == "touchid") {
        for (double k : {0.12, 0.24, 0.36})
            p.drawArc(QRectF(at(0.5 - k, 0.5 - k), at(0.5 + k, 0.5 + k)), 20 * 16, 300 * 16);
    }
}

Chip::Chip(QString title, std::string symbol, bool warning, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), symbol_(std::move(symbol)), warning_(warning) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont Chip::chipFont() const {
    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(QFont::DemiBold);
    return f;
}

QSize Chip::sizeHint() const {
    const QFontMetrics fm(chipFont());
    return {6 + 11 + 5 + fm.horizontalAdvance(title_) + 8, fm.height() + 6};
}

void Chip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Colors c = colors(this);
    const QColor ink = warning_ ? c.warnInk : c.text;
    p.setPen(Qt::NoPen);
    p.setBrush(warning_ ? c.warnBackground : c.fill2);
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    const double symbolTop = (height() - 11) / 2.0;
    Symbol::paint(p, QRectF(6, symbolTop, 11, 11), symbol_, ink);
    p.setFont(chipFont());
    p.setPen(ink);
    p.drawText(QRectF(6 + 11 + 5, 0, width() - 22, height()), Qt::AlignLeft | Qt::AlignVCenter, title_);
}

Header::Header(const QString& title, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 4);
    row->setSpacing(8);
    title_ = new QLabel(title.toUpper(), this);
    title_->setObjectName("header");
    title_->setAccessibleName(title);
    trailing_ = new QLabel(this);
    trailing_->setObjectName("secondary");
    trailing_->hide();
    row->addWidget(title_, 0, Qt::AlignBaseline);
    row->addStretch(1);
    row->addWidget(trailing_, 0, Qt::AlignBaseline);
}

void Header::setTrailing(const std::optional<std::string>& trailing) {
    trailing_->setText(trailing ? QString::fromStdString(*trailing) : QString());
    trailing_->setVisible(trailing.has_value());
}

QString Header::trailingText() const {
    return trailing_->isHidden() ? QString() : trailing_->text();
}

}  // namespace tarnwick::SectionStyle
