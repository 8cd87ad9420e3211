#include "Settings/Panes/IPhonePane.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "MenuBar/StatusProviders.h"
#include "Settings/Panes/PhoneControlsSettings.h"
#include "Settings/Panes/WalkAwayCalibrationSheet.h"

namespace tarnwick {

namespace P = IPhonePanePresenter;

namespace {

bool askInWarningBox(const P::Confirmation& c) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setWindowModality(Qt::ApplicationModal);
    box.setText(qs(c.message));
    box.setInformativeText(qs(c.informative));
    auto* yes = box.addButton(qs(c.confirmButton), QMessageBox::DestructiveRole);
    box.addButton(qs(c.cancelButton), QMessageBox::RejectRole);
    box.exec();
    return box.clickedButton() == yes;
}

void checkQuietly(QCheckBox* box, bool on) {
    const QSignalBlocker block(box);
    box->setChecked(on);
}

QCheckBox* toggleRow(SettingsSection* section, const char* title, const char* subtitle, const char* symbol) {
    auto* toggle = new ToggleSwitch;
    section->addLabelledRow(new SettingsRowLabel(title, subtitle ? std::optional<std::string>(subtitle) : std::nullopt,
                                                 symbol ? paneSymbol(symbol) : std::nullopt),
                            toggle);
    return toggle;
}

}  // namespace

IPhonePane::IPhonePane(Sources sources, QWidget* parent)
    : SettingsForm(parent), confirm(askInWarningBox), sources_(std::move(sources)) {
    auto& companion = sources_.companion;

    auto* pairing = addSection();
    pairingLabel_ = new SettingsRowLabel({}, std::string(), paneSymbol("iphone"));
    pairingButton_ = new QPushButton;
    pairing->addLabelledRow(pairingLabel_, pairingButton_);
    QObject::connect(pairingButton_, &QPushButton::clicked, this, [this] {
        const auto status = sources_.companion.companionStatus();
        if (status.pairedDeviceName)
            confirmUnpair(status.pairedDeviceName);
        else if (sources_.onPairIPhone)
            sources_.onPairIPhone();
    });

    auto* unlock = addSection(P::kUnlockHeader);
    unlock_ = toggleRow(unlock, P::kUnlockTitle, P::kUnlockSubtitle, "faceid");
    QObject::connect(unlock_, &QCheckBox::toggled, this, [&companion](bool on) { companion.setUnlockWithFaceID(on); });

    walkAwaySection_ = addSection(P::kWalkAwayHeader);
    walkAway_ = toggleRow(walkAwaySection_, P::kLockWhenAwayTitle, P::kLockWhenAwaySubtitle, "cellularbars");
    QObject::connect(walkAway_, &QCheckBox::toggled, this,
                     [&companion](bool on) { companion.setLockWhenWalkingAway(on); });
    nowText_ = new QLabel;
    dim(nowText_);
    nowText_->setWordWrap(true);
    nowRow_ = walkAwaySection_->addLabelledRow(P::kNowTitle, nowText_);

    segments_ = new QWidget;
    auto* segLayout = new QHBoxLayout(segments_);
    segLayout->setContentsMargins(0, 0, 0, 0);
    segLayout->setSpacing(0);
    segmentGroup_ = new QButtonGroup(segments_);
    walkAwaySection_->addLabelledRow(new SettingsRowLabel(P::kDistanceTitle, P::kDistanceSubtitle), segments_);
    QObject::connect(segmentGroup_, &QButtonGroup::idClicked, this, [this](int id) {
        if (id >= 0 && static_cast<std::size_t>(id) < segmentDistances_.size())
            sources_.companion.setWalkAwayDistance(segmentDistances_[static_cast<std::size_t>(id)]);
    });

    lockSpot_ = new QPushButton(P::kLockSpotButton);
    walkAwaySection_->addLabelledRow(new SettingsRowLabel(P::kLockSpotTitle, P::kLockSpotSubtitle), lockSpot_);
    QObject::connect(lockSpot_, &QPushButton::clicked, this, [this] { openSheet(); });

    delay_ = new QComboBox;
    for (int d : P::kDelays) delay_->addItem(qs(P::delayText(d)), d);
    walkAwaySection_->addLabelledRow(new SettingsRowLabel(P::kDelayTitle), delay_);
    QObject::connect(delay_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) sources_.companion.setWalkAwayDelay(delay_->itemData(index).toInt());
    });

    hold_ = toggleRow(walkAwaySection_, P::kHoldTitle, P::kHoldSubtitle, nullptr);
    QObject::connect(hold_, &QCheckBox::toggled, this,
                     [&companion](bool on) { companion.setWalkAwayHoldWhileActive(on); });

    if (sources_.launcher && sources_.shortcuts) {
        controls_ = new PhoneControlsSettings(*sources_.launcher, *sources_.shortcuts);
        // Between the walk-away section and the last one, like a section of its own.
        auto* column = static_cast<QVBoxLayout*>(content()->layout());
        column->insertWidget(column->count() - 1, controls_);
    }

    auto* forget = addSection();
    forget_ = new QPushButton(P::kForgetButton);
    forget->addLabelledRow(new SettingsRowLabel(P::kForgetTitle, P::kForgetSubtitle), forget_);
    QObject::connect(forget_, &QPushButton::clicked, this, [this] { confirmUnpair(std::nullopt); });

    token_ = companion.observe([self = QPointer<IPhonePane>(this)] {
        if (self) self->update();
    });
    ticker_.setInterval(1000);
    QObject::connect(&ticker_, &QTimer::timeout, this, [this] { update(); });
    update();
}

IPhonePane::~IPhonePane() {
    sources_.companion.unobserve(token_);
    // A recording never outlives its sheet, and deleting a dialog does not
    // report it finished.
    if (sheet_) {
        sources_.companion.cancelWalkAwayCalibration();
        delete sheet_.data();
    }
}

P::View IPhonePane::view() const {
    const auto calendar = currentCalendar();
    return P::present(sources_.companion.companionStatus(), sources_.clock(), *calendar, icu::Locale::getDefault());
}

std::vector<QAbstractButton*> IPhonePane::distanceSegments() const {
    const auto list = segmentGroup_->buttons();
    std::vector<QAbstractButton*> out(list.size());
    for (auto* b : list) out[static_cast<std::size_t>(segmentGroup_->id(b))] = b;
    return out;
}

QLabel* IPhonePane::walkAwayFooter() const {
    return walkAwaySection_->footer();
}

void IPhonePane::update() {
    const auto v = view();
    pairingLabel_->setTitle(v.pairingTitle);
    pairingLabel_->setSubtitle(v.pairingSubtitle);
    pairingButton_->setText(qs(v.pairingButton));
    pairingButton_->setEnabled(v.pairingEnabled);
    checkQuietly(unlock_, v.unlockWithFaceID);
    checkQuietly(walkAway_, v.lockWhenWalkingAway);
    nowRow_->setVisible(v.nowText.has_value());
    nowText_->setText(v.nowText ? qs(*v.nowText) : QString());

    std::vector<WalkAwayDistance> distances;
    for (const auto& s : v.distances) distances.push_back(s.distance);
    if (distances != segmentDistances_) {
        for (auto* b : segmentGroup_->buttons()) {
            segmentGroup_->removeButton(b);
            b->deleteLater();
        }
        for (std::size_t i = 0; i < v.distances.size(); ++i) {
            auto* b = new QPushButton(qs(v.distances[i].text));
            b->setCheckable(true);
            // The chosen segment in the accent colour, as a segmented control shows it.
            b->setStyleSheet(
                "QPushButton:checked { background: palette(highlight); color: palette(highlighted-text); "
                "border: 1px solid palette(highlight); border-radius: 3px; padding: 3px 10px; }");
            segmentGroup_->addButton(b, static_cast<int>(i));
            segments_->layout()->addWidget(b);
        }
        segmentDistances_ = distances;
    }
    // No segment is chosen for a stored Custom distance without a lock spot.
    segmentGroup_->setExclusive(false);
    for (auto* b : segmentGroup_->buttons())
        b->setChecked(v.selectedDistance && static_cast<int>(*v.selectedDistance) == segmentGroup_->id(b));
    segmentGroup_->setExclusive(true);

    lockSpot_->setEnabled(v.lockSpotEnabled);
    {
        const QSignalBlocker block(delay_);
        delay_->setCurrentIndex(v.selectedDelay ? static_cast<int>(*v.selectedDelay) : -1);
    }
    checkQuietly(hold_, v.holdWhileActive);
    walkAwaySection_->setFooter(v.footer);
    forget_->setEnabled(v.forgetEnabled);

    const bool countingDown = sources_.companion.companionStatus().walkAwayActivity.countdown() != nullptr;
    if (countingDown && v.nowText && !ticker_.isActive()) ticker_.start();
    if (!(countingDown && v.nowText)) ticker_.stop();
}

void IPhonePane::confirmUnpair(const std::optional<std::string>& name) {
    if (confirm && confirm(P::confirmUnpair(name))) sources_.companion.unpair();
}

void IPhonePane::openSheet() {
    if (sheet_) return;
    auto* sheet = new WalkAwayCalibrationSheet(sources_.companion, sources_.clock, this);
    sheet_ = sheet;
    // Every way the sheet goes away abandons a recording in progress.
    QObject::connect(sheet, &QDialog::finished, this, [this, sheet] {
        sources_.companion.cancelWalkAwayCalibration();
        sheet->deleteLater();
        sheet_ = nullptr;
    });
    sheet->open();
}

}  // namespace tarnwick
