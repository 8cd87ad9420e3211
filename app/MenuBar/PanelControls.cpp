#include "MenuBar/PanelControls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "MenuBar/PanelSymbols.h"

namespace tarnwick {

QColor panelToneColor(const PanelColors& c, PanelTone tone) {
    switch (tone) {
        case PanelTone::primary:
            return c.primary;
        case PanelTone::secondary:
            return c.secondary;
        case PanelTone::tertiary:
            return c.tertiary;
        case PanelTone::warnInk:
            return c.warnInk;
        case PanelTone::white:
            return Qt::white;
        case PanelTone::accent:
            return c.accent;
    }
    return c.primary;
}

QColor panelFillColor(const PanelColors& c, PanelFill fill) {
    switch (fill) {
        case PanelFill::clear:
            return Qt::transparent;
        case PanelFill::fill:
            return c.fill;
        case PanelFill::fill2:
            return c.fill2;
        case PanelFill::fill3:
            return c.fill3;
        case PanelFill::codeBackground:
            return c.codeBackground;
        case PanelFill::warnBackground:
            return c.warnBackground;
        case PanelFill::accent:
            return c.accent;
    }
    return Qt::transparent;
}

namespace {

// Texts read as static text, section titles as headings (Qt's generic widget
// role says neither).
QAccessibleInterface* panelAccessible(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("tarnwick::PanelHeadingText"))
        return new QAccessibleWidget(widget, QAccessible::Heading);
    if (className == QLatin1String("tarnwick::PanelText"))
        return new QAccessibleWidget(widget, QAccessible::StaticText);
    return nullptr;
}

void installAccessibleRoles() {
    static const bool installed = [] {
        QAccessible::installFactory(panelAccessible);
        return true;
    }();
    (void)installed;
}

}  // namespace

// ---- PanelText --------------------------------------------------------------

PanelText::PanelText(const QString& text, qreal size, QFont::Weight weight, PanelTone tone, QWidget* parent)
    : QWidget(parent), text_(text), tone_(tone) {
    installAccessibleRoles();
    setFont(PanelColor::font(size, weight));
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void PanelText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void PanelText::setTone(PanelTone tone) {
    tone_ = tone;
    update();
}

void PanelText::setWraps(bool wraps) {
    wraps_ = wraps;
    QSizePolicy policy(QSizePolicy::Preferred, wraps ? QSizePolicy::Minimum : QSizePolicy::Fixed);
    policy.setHeightForWidth(wraps);
    setSizePolicy(policy);
    updateGeometry();
}

void PanelText::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

void PanelText::setLetterSpacing(qreal spacing) {
    QFont f = font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    setFont(f);
    updateGeometry();
}

int PanelText::flags() const {
    return int(alignment_) | (wraps_ ? Qt::TextWordWrap : Qt::TextSingleLine);
}

QSize PanelText::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text_) + 1, fm.height()};
}

QSize PanelText::minimumSizeHint() const {
    const QFontMetrics fm(font());
    // One line elides; a wrapping text can go as narrow as its longest word.
    return {wraps_ ? std::min(fm.horizontalAdvance(text_), 60) : 0, fm.height()};
}

int PanelText::heightForWidth(int width) const {
    const QFontMetrics fm(font());
    if (!wraps_ || width <= 0) return fm.height();
    return fm.boundingRect(QRect(0, 0, width, 100000), flags(), text_).height();
}

void PanelText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(panelToneColor(PanelColor::of(this), tone_));
    p.setFont(font());
    if (wraps_) {
        p.drawText(rect(), flags(), text_);
    } else {
        const QString shown = QFontMetrics(font()).elidedText(text_, Qt::ElideRight, width());
        p.drawText(rect(), flags(), shown);
    }
}

// ---- PanelSymbol ------------------------------------------------------------

PanelSymbol::PanelSymbol(const QString& name, qreal size, PanelTone tone, QWidget* parent, qreal boxWidth, qreal weight)
    : QWidget(parent), name_(name), size_(size), tone_(tone), boxWidth_(boxWidth), weight_(weight) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QString());
}

void PanelSymbol::setName(const QString& name) {
    name_ = name;
    update();
}

void PanelSymbol::setTone(PanelTone tone) {
    tone_ = tone;
    update();
}

QSize PanelSymbol::sizeHint() const {
    return {int(std::ceil(boxWidth_ > 0 ? boxWidth_ : size_)), int(std::ceil(size_))};
}

void PanelSymbol::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF box((width() - size_) / 2, (height() - size_) / 2, size_, size_);
    PanelSymbols::draw(p, name_, box, panelToneColor(PanelColor::of(this), tone_), weight_);
}

// ---- PanelSectionHeader -----------------------------------------------------

PanelSectionHeader::PanelSectionHeader(const QString& title, std::optional<QString> trailing, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 4);
    title_ = new PanelHeadingText(title.toUpper(), 11, QFont::DemiBold, PanelTone::tertiary, this);
    title_->setLetterSpacing(0.44);
    title_->setAccessibleName(title);
    trailing_ = new PanelText(QString(), 11.5, QFont::Normal, PanelTone::secondary, this);
    row->addWidget(title_, 0, Qt::AlignBottom);
    row->addSpacing(8);
    row->addStretch(1);
    row->addWidget(trailing_, 0, Qt::AlignBottom);
    setTrailing(std::move(trailing));
}

void PanelSectionHeader::setTrailing(std::optional<QString> trailing) {
    trailing_->setText(trailing.value_or(QString()));
    trailing_->setVisible(trailing.has_value());
}

QString PanelSectionHeader::shownTitle() const {
    return title_->text();
}

std::optional<QString> PanelSectionHeader::trailing() const {
    if (trailing_->isHidden()) return std::nullopt;
    return trailing_->text();
}

// ---- PanelChip --------------------------------------------------------------

namespace {
constexpr qreal kChipText = 11.5;
}

PanelChip::PanelChip(const QString& title, const QString& symbol, Style style, QWidget* parent)
    : QWidget(parent), title_(title), symbol_(symbol), style_(style) {
    setFont(PanelColor::font(kChipText, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(title);
}

void PanelChip::set(const QString& title, const QString& symbol, Style style) {
    title_ = title;
    symbol_ = symbol;
    style_ = style;
    setAccessibleName(title);
    updateGeometry();
    update();
}

QSize PanelChip::sizeHint() const {
    const QFontMetricsF fm(font());
    return {int(std::ceil(6 + kChipText + 5 + fm.horizontalAdvance(title_) + 8)) + 2, int(std::ceil(fm.height())) + 6};
}

QSize PanelChip::minimumSizeHint() const {
    return {6 + int(kChipText) + 8, sizeHint().height()};
}

void PanelChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const PanelColors c = PanelColor::of(this);
    const QRectF r = QRectF(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(style_ == Style::warning ? c.warnBackground : c.fill2);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    const QColor ink = style_ == Style::warning ? c.warnInk : c.primary;
    const QRectF symbolBox(6, (r.height() - kChipText) / 2, kChipText, kChipText);
    PanelSymbols::draw(p, symbol_, symbolBox, ink, 1.9);
    p.setPen(ink);
    p.setFont(font());
    const QRectF textBox(symbolBox.right() + 5, 0, std::max<qreal>(0, r.width() - symbolBox.right() - 5 - 8),
                         r.height());
    // One line always: a long title is cut, never wrapped.
    p.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetricsF(font()).elidedText(title_, Qt::ElideRight, textBox.width() + 1));
}

// ---- KeyCap -----------------------------------------------------------------

KeyCap::KeyCap(const QString& text, bool onAccent, QWidget* parent)
    : QWidget(parent), text_(text), onAccent_(onAccent) {
    setFont(PanelColor::font(11.5, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void KeyCap::setText(const QString& text) {
    text_ = text;
    updateGeometry();
    update();
}

QSize KeyCap::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text_) + 12, fm.height() + 6};
}

void KeyCap::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const PanelColors c = PanelColor::of(this);
    p.setPen(Qt::NoPen);
    p.setBrush(onAccent_ ? QColor(255, 255, 255, 51) : c.fill2);
    p.drawRoundedRect(QRectF(rect()), 4, 4);
    p.setPen(onAccent_ ? QColor(Qt::white) : c.secondary);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text_);
}

// ---- Sparkline --------------------------------------------------------------

Sparkline::Sparkline(std::vector<double> values, QWidget* parent) : QWidget(parent), values_(std::move(values)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Sparkline::setValues(std::vector<double> values) {
    if (values == values_) return;
    values_ = std::move(values);
    update();
}

void Sparkline::paintEvent(QPaintEvent*) {
    const auto pts = points();
    if (pts.size() < 2) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const PanelColors c = PanelColor::of(this);
    QPainterPath line;
    line.moveTo(pts[0].x, pts[0].y);
    for (std::size_t i = 1; i < pts.size(); ++i) line.lineTo(pts[i].x, pts[i].y);
    QPainterPath area = line;
    area.lineTo(width(), height());
    area.lineTo(0, height());
    area.closeSubpath();
    p.fillPath(area, c.fill2);
    p.setPen(QPen(c.secondary, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(line);
}

// ---- PanelRowText -----------------------------------------------------------

PanelRowText::PanelRowText(const QString& title, const QString& subtitle, QWidget* parent) : QWidget(parent) {
    subtitle_ = new PanelText(subtitle, 11.5, QFont::Normal, PanelTone::secondary, this);
    subtitle_->setWraps(true);
    build(title, subtitle_);
}

PanelRowText::PanelRowText(const QString& title, QWidget* subtitle, QWidget* parent) : QWidget(parent) {
    build(title, subtitle);
}

void PanelRowText::build(const QString& title, QWidget* subtitle) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    title_ = new PanelText(title, 13, QFont::Medium, PanelTone::primary, this);
    title_->setWraps(true);
    column->addWidget(title_);
    if (subtitle) {
        subtitle->setParent(this);
        column->addWidget(subtitle);
    }
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// ---- PressableButton --------------------------------------------------------

PressableButton::PressableButton(qreal pressedScale, QWidget* parent)
    : QAbstractButton(parent), pressedScale_(pressedScale) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(int(kPressAnimationSeconds * 1000));
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        scale_ = v.toReal();
        update();
    });
    connect(this, &QAbstractButton::pressed, this, [this] { pressChanged(); });
    connect(this, &QAbstractButton::released, this, [this] { pressChanged(); });
}

void PressableButton::setHoverFill(qreal cornerRadius, PanelFill fill) {
    hoverFill_ = std::make_pair(cornerRadius, fill);
    update();
}

qreal PressableButton::targetScale() const {
    return pressedScale(isDown(), isEnabled(), reducesMotion(this), pressedScale_);
}

void PressableButton::pressChanged() {
    const qreal target = targetScale();
    animation_->stop();
    if (reducesMotion(this)) {
        scale_ = target;
        update();
        return;
    }
    animation_->setStartValue(scale_);
    animation_->setEndValue(target);
    animation_->start();
}

void PressableButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const PanelColors c = PanelColor::of(this);
    if (hoverFill_ && hovering_ && hoverFill_->second != PanelFill::clear) {
        p.setPen(Qt::NoPen);
        p.setBrush(panelFillColor(c, hoverFill_->second));
        p.drawRoundedRect(QRectF(rect()), hoverFill_->first, hoverFill_->first);
    }
    if (scale_ != 1) {
        const QPointF centre = QRectF(rect()).center();
        p.translate(centre);
        p.scale(scale_, scale_);
        p.translate(-centre);
    }
    paintContent(p, c);
}

void PressableButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void PressableButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

bool PressableButton::hitButton(const QPoint& pos) const {
    const qreal r = hitCornerRadius();
    if (r <= 0) return rect().contains(pos);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), r, r);
    return shape.contains(QPointF(pos) + QPointF(0.5, 0.5));
}

// ---- PanelButton ------------------------------------------------------------

PanelButton::PanelButton(const QString& title, bool prominent, qreal height, QWidget* parent)
    : PressableButton(0.96, parent), prominent_(prominent), height_(height) {
    setText(title);
    setAccessibleName(title);
    setFont(PanelColor::font(12.5, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

PanelButtonLook PanelButton::look() const {
    return panelButtonLook(prominent_, isDown(), isEnabled(), reducesMotion(this));
}

QSize PanelButton::sizeHint() const {
    return {QFontMetrics(font()).horizontalAdvance(text()) + 24, int(std::ceil(height_))};
}

QSize PanelButton::minimumSizeHint() const {
    return sizeHint();
}

void PanelButton::paintContent(QPainter& p, const PanelColors& c) {
    const PanelButtonLook l = look();
    p.setOpacity(l.opacity);
    QColor fill = l.fill == PanelButtonLook::Fill::accent  ? c.accent
                  : l.fill == PanelButtonLook::Fill::fill3 ? c.fill3
                                                           : c.fill2;
    if (l.fill == PanelButtonLook::Fill::accent) fill.setAlphaF(float(l.fillOpacity));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
    p.setPen(l.whiteLabel ? QColor(Qt::white) : c.primary);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

// ---- PanelSwitch ------------------------------------------------------------

namespace {
constexpr int kTrackW = 26, kTrackH = 15, kWordW = 22, kSwitchGap = 6;
}

PanelSwitch::PanelSwitch(const QString& title, bool isOn, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setChecked(isOn);
    setAccessibleName(title);
    setFont(PanelColor::font(11.5, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
}

QSize PanelSwitch::sizeHint() const {
    const QFontMetrics fm(font());
    const int word = std::max(kWordW, std::max(fm.horizontalAdvance("On"), fm.horizontalAdvance("Off")));
    return {word + kSwitchGap + kTrackW, std::max(kTrackH, fm.height())};
}

void PanelSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const PanelColors c = PanelColor::of(this);
    if (!isEnabled()) p.setOpacity(0.45);
    const QRectF track(width() - kTrackW, (height() - kTrackH) / 2.0, kTrackW, kTrackH);
    p.setFont(font());
    p.setPen(isOn() ? c.primary : c.secondary);
    p.drawText(QRectF(0, 0, track.left() - kSwitchGap, height()), Qt::AlignRight | Qt::AlignVCenter, stateText());
    p.setPen(Qt::NoPen);
    p.setBrush(isOn() ? c.accent : c.fill3);
    p.drawRoundedRect(track, kTrackH / 2.0, kTrackH / 2.0);
    const qreal knob = kTrackH - 3;
    const qreal x = isOn() ? track.right() - 1.5 - knob : track.left() + 1.5;
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    p.drawEllipse(QRectF(x, track.top() + 1.5, knob, knob));
}

// ---- HoverFill --------------------------------------------------------------

HoverFill::HoverFill(qreal cornerRadius, PanelFill fill, QWidget* parent)
    : QWidget(parent), radius_(cornerRadius), fill_(fill) {
    setAttribute(Qt::WA_Hover);
}

void HoverFill::paintEvent(QPaintEvent*) {
    if (!hovering_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(panelFillColor(PanelColor::of(this), fill_));
    p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

void HoverFill::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QWidget::enterEvent(event);
}

void HoverFill::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QWidget::leaveEvent(event);
}

}  // namespace tarnwick
