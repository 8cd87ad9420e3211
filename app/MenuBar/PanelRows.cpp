#include "MenuBar/PanelRows.h"

#include <QHBoxLayout>
#include <QPainter>

#include "MenuBar/PanelSymbols.h"

namespace tarnwick {

namespace {

constexpr int kRowMinHeight = 38;

QHBoxLayout* rowLayout(QWidget* row) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(10);
    row->setMinimumHeight(kRowMinHeight);
    return layout;
}

}  // namespace

// ---- DurationChip -----------------------------------------------------------

DurationChip::DurationChip(const QString& title, const QString& spoken, bool isOn, std::function<void()> action,
                           QWidget* parent)
    : PressableButton(0.95, parent), spoken_(spoken), action_(std::move(action)) {
    setText(title);
    setFont(PanelColor::font(12, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCheckable(false);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (action_) action_();
    });
    model_ = durationChipModel(title.toStdString(), spoken.toStdString(), isOn);
    apply();
}

void DurationChip::setOn(bool isOn) {
    if (isOn == model_.selected) return;
    model_ = durationChipModel(text().toStdString(), spoken_.toStdString(), isOn);
    apply();
}

void DurationChip::apply() {
    setAccessibleName(QString::fromStdString(model_.accessibleName));
    // The value and hint go together in the description, the one free text
    // an accessible button carries besides its name.
    setAccessibleDescription(QString::fromStdString(model_.accessibleValue + ". " + model_.accessibleHint));
    update();
}

QSize DurationChip::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()) + 24, 28};
}

QSize DurationChip::minimumSizeHint() const {
    return {QFontMetrics(font()).horizontalAdvance(text()) + 8, 28};
}

void DurationChip::paintContent(QPainter& p, const PanelColors& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(model_.accentFill ? c.accent : c.fill2);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
    const QColor ink = model_.accentFill ? QColor(Qt::white) : c.primary;
    const QFontMetricsF fm(font());
    const qreal titleW = fm.horizontalAdvance(text());
    const qreal markW = model_.showsCheckmark ? 9.5 + 3 : 0;
    qreal x = (width() - titleW - markW) / 2;
    if (model_.showsCheckmark) {
        PanelSymbols::draw(p, "checkmark", QRectF(x, (height() - 9.5) / 2, 9.5, 9.5), ink, 2.2);
        x += markW;
    }
    p.setPen(ink);
    p.setFont(font());
    p.drawText(QRectF(x, 0, titleW + 1, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

// ---- ToggleRow --------------------------------------------------------------

ToggleRow::ToggleRow(const QString& symbol, const QString& title, const QString& subtitle, bool isOn, bool warning,
                     std::function<void(bool)> onChange, QWidget* parent)
    : QWidget(parent) {
    auto* row = rowLayout(this);
    symbol_ = new PanelSymbol(symbol, 14, warning ? PanelTone::warnInk : PanelTone::secondary, this, 20);
    texts_ = new PanelRowText(title, subtitle, this);
    switch_ = new PanelSwitch(title, isOn, this);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addWidget(texts_, 1, Qt::AlignVCenter);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    connect(switch_, &QAbstractButton::toggled, this, [onChange = std::move(onChange)](bool on) {
        if (onChange) onChange(on);
    });
    // Read as one element: title, subtitle and the switch's state.
    setAccessibleName(title + ", " + subtitle);
}

void ToggleRow::set(const QString& symbol, const QString& subtitle, bool isOn, bool warning) {
    symbol_->setName(symbol);
    symbol_->setTone(warning ? PanelTone::warnInk : PanelTone::secondary);
    if (texts_->subtitle()) texts_->subtitle()->setText(subtitle);
    if (switch_->isOn() != isOn) {
        const QSignalBlocker quiet(switch_);  // showing the model is not a turn of the switch
        switch_->setOn(isOn);
        switch_->update();
    }
    setAccessibleName(texts_->title()->text() + ", " + subtitle);
}

// ---- ActionRow --------------------------------------------------------------

ActionRow::ActionRow(const QString& symbol, const QString& title, const QString& subtitle, const QString& button,
                     std::function<void()> action, QWidget* parent)
    : QWidget(parent) {
    auto* row = rowLayout(this);
    symbol_ = new PanelSymbol(symbol, 14, PanelTone::secondary, this, 20);
    texts_ = new PanelRowText(title, subtitle, this);
    button_ = new PanelButton(button, false, 24, this);
    button_->setMinimumWidth(72);
    button_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button_->setFixedWidth(std::max(72, button_->sizeHint().width()));
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addWidget(texts_, 1, Qt::AlignVCenter);
    row->addWidget(button_, 0, Qt::AlignVCenter);
    connect(button_, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
}

void ActionRow::setSubtitle(const QString& subtitle) {
    if (texts_->subtitle()) texts_->subtitle()->setText(subtitle);
}

}  // namespace tarnwick
