#include "MenuBar/Sections/SoundSectionView.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include "Controls/DisplayDimmer.h"
#include "Controls/SystemAudio.h"
#include "MenuBar/Sections/SystemSymbols.h"

namespace tarnwick {
namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

constexpr int kSliderSteps = 1000;
constexpr int kMenuWidth = 200;

}  // namespace

// ---- MuteButton -------------------------------------------------------------

MuteButton::MuteButton(QWidget* parent) : PressableButton(0.92, parent) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MuteButton::setMuted(bool muted) {
    if (muted == muted_) return;
    muted_ = muted;
    update();
}

QString MuteButton::symbol() const {
    return muted_ ? "speaker.slash.fill" : "speaker.wave.2.fill";
}

void MuteButton::paintContent(QPainter& p, const PanelColors& colors) {
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 6, 6);
    p.fillPath(box, muted_ ? colors.fill3 : colors.fill2);
    const QRectF glyph(width() / 2.0 - 6.5, height() / 2.0 - 6.5, 13, 13);
    SystemSymbols::draw(p, symbol(), glyph, isEnabled() ? colors.primary : colors.tertiary);
}

// ---- SoundSectionView -------------------------------------------------------

SoundSectionView::SoundSectionView(SystemAudio& audio, QWidget* parent) : QWidget(parent), audio_(audio) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 12, 4, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    auto* title = new PanelSectionHeader(SoundPresenter::kTitle, std::nullopt, this);
    title->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    header->addWidget(title, 0, Qt::AlignBottom);
    header->addStretch(1);
    header->addSpacing(8);
    device_ = new QToolButton(this);
    device_->setAutoRaise(true);
    device_->setPopupMode(QToolButton::InstantPopup);
    device_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    device_->setFont(PanelColor::font(11.5));
    device_->setMaximumWidth(kMenuWidth);
    device_->setCursor(Qt::PointingHandCursor);
    // The label carries its own indicator, which the elision never cuts.
    device_->setStyleSheet(
        "QToolButton { border: none; padding: 0 2px; } QToolButton::menu-indicator { image: none; }");
    menu_ = new QMenu(device_);
    device_->setMenu(menu_);
    auto* deviceWrap = new QHBoxLayout;
    deviceWrap->setContentsMargins(0, 0, 8, 4);
    deviceWrap->addWidget(device_, 0, Qt::AlignRight);
    header->addLayout(deviceWrap);
    column->addLayout(header);

    auto* controls = new QWidget(this);
    controls->setMinimumHeight(32);
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(8);
    mute_ = new MuteButton(controls);
    connect(mute_, &QAbstractButton::clicked, this, [this] {
        // The opposite of what was shown when pressed.
        audio_.setMuted(!mute_->muted());
        refresh();
    });
    slider_ = new QSlider(Qt::Horizontal, controls);
    slider_->setRange(0, kSliderSteps);
    slider_->setAccessibleName(SoundPresenter::kSliderLabel);
    slider_->setFocusPolicy(Qt::TabFocus);
    // Only the user's moves reach the audio; showing its value is no move.
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        if (slider_->signalsBlocked()) return;
        audio_.setVolume(double(value) / kSliderSteps);
    });
    volumeText_ = new PanelText(QString(), 11.5, QFont::Normal, PanelTone::secondary, controls);
    volumeText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    volumeText_->setFixedWidth(42);
    volumeText_->setAccessibleName(QString());
    note_ = new PanelText(SoundPresenter::kFixedVolumeNote, 11.5, QFont::Normal, PanelTone::secondary, controls);
    note_->setWraps(true);
    row->addWidget(mute_, 0, Qt::AlignVCenter);
    row->addWidget(slider_, 1, Qt::AlignVCenter);
    row->addWidget(volumeText_, 0, Qt::AlignVCenter);
    row->addWidget(note_, 1, Qt::AlignVCenter);
    column->addWidget(controls);

    connect(&audio_, &SystemAudio::changed, this, [this] { refresh(); });
    refresh();
}

SoundSnapshot SoundSectionView::snapshot() const {
    return {audio_.status(), audio_.canMute()};
}

void SoundSectionView::refresh() {
    const SoundSnapshot s = snapshot();
    deviceLabel_ = q(SoundPresenter::menuLabel(s));
    elideDeviceLabel();
    device_->setAccessibleName(q(SoundPresenter::menuAccessibilityLabel(s)));
    // The chosen item may be the one whose signal runs this: old items go
    // later, never under their own emission.
    for (QAction* old : menu_->actions()) {
        menu_->removeAction(old);
        old->deleteLater();
    }
    for (const auto& item : SoundPresenter::menuItems(s)) {
        auto* action = new QAction(q(item.name), menu_);
        menu_->addAction(action);
        action->setCheckable(item.checked);
        action->setChecked(item.checked);
        const std::string id = item.id;
        // Chosen again when it already is the output: the audio decides.
        connect(action, &QAction::triggered, this, [this, id] {
            audio_.setOutputDevice(id);
            refresh();
        });
    }

    mute_->setMuted(s.audio.muted);
    mute_->setEnabled(SoundPresenter::muteEnabled(s));
    mute_->setAccessibleName(q(SoundPresenter::muteLabel(s)));
    mute_->setToolTip(q(SoundPresenter::muteLabel(s)));

    const bool slider = SoundPresenter::showsSlider(s);
    slider_->setVisible(slider);
    volumeText_->setVisible(slider);
    note_->setVisible(!slider);
    if (slider) {
        const QSignalBlocker quiet(slider_);
        if (!slider_->isSliderDown()) slider_->setValue(SoundPresenter::percent(*s.audio.volume) * kSliderSteps / 100);
        slider_->setAccessibleDescription(q(SoundPresenter::sliderAccessibilityValue(s)));
        volumeText_->setText(q(SoundPresenter::volumeText(s)));
    }
}

void SoundSectionView::elideDeviceLabel() {
    // The indicator and padding take the rest of the menu's width.
    const int room = kMenuWidth - 24;
    device_->setText(QFontMetrics(device_->font()).elidedText(deviceLabel_, Qt::ElideMiddle, room) + "  ▾");
    device_->setToolTip(deviceLabel_);
}

void SoundSectionView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elideDeviceLabel();
}

// ---- DisplaySectionView -----------------------------------------------------

DisplaySectionView::DisplaySectionView(DisplayDimmer& dimmer, QWidget* parent) : QWidget(parent), dimmer_(dimmer) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 2, 4, 2);
    auto* rowWidget = new QWidget(this);
    rowWidget->setMinimumHeight(38);
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(10);
    symbol_ = new SectionSymbol("sun.min", 14, PanelTone::secondary, 20, rowWidget);
    texts_ = new PanelRowText(DisplayPresenter::kTitle, q(DisplayPresenter::subtitle(false)), rowWidget);
    switch_ = new PanelSwitch(DisplayPresenter::kTitle, false, rowWidget);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addWidget(texts_, 1, Qt::AlignVCenter);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    outer->addWidget(rowWidget);
    connect(switch_, &QAbstractButton::toggled, this, [this](bool on) {
        dimmer_.setDimmed(on);
        // A dimmer that cannot dim leaves the switch where it was.
        refresh();
    });
    connect(&dimmer_, &DisplayDimmer::dimmedChanged, this, [this] { refresh(); });
    refresh();
}

void DisplaySectionView::refresh() {
    const bool dimmed = dimmer_.isDimmed();
    symbol_->set(q(DisplayPresenter::symbol(dimmed)), PanelTone::secondary);
    texts_->subtitle()->setText(q(DisplayPresenter::subtitle(dimmed)));
    if (switch_->isOn() != dimmed) {
        const QSignalBlocker quiet(switch_);
        switch_->setOn(dimmed);
        switch_->update();
    }
    setAccessibleName(QString(DisplayPresenter::kTitle) + ", " + q(DisplayPresenter::subtitle(dimmed)));
}

}  // namespace tarnwick
