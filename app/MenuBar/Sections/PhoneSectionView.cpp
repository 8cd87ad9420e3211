#include "MenuBar/Sections/PhoneSectionView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "MenuBar/Sections/SystemSymbols.h"
#include "MenuBar/StatusProviders.h"

namespace tarnwick {
namespace {

namespace Ph = PhonePresenter;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QHBoxLayout* rowFrame(QWidget* row) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(10);
    row->setMinimumHeight(38);
    return layout;
}

// A link-styled button: accent text, no frame.
class LinkButton : public QPushButton {
public:
    LinkButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setFont(PanelColor::font(12, QFont::DemiBold));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setFont(font());
        p.setPen(PanelColor::of(this).accent);
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        return {fm.horizontalAdvance(text()) + 2, fm.height() + 2};
    }
};

}  // namespace

PhoneSectionView::PhoneSectionView(CompanionStatusProviding& companion, std::function<void()> openPairing,
                                   QWidget* parent, Clock now)
    : QWidget(parent), companion_(companion), now_(std::move(now)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 12, 4, 2);
    column->setSpacing(0);
    column->addWidget(new PanelSectionHeader(Ph::kTitle, std::nullopt, this));

    // Not paired: the invitation.
    empty_ = new QWidget(this);
    auto* emptyRow = new QHBoxLayout(empty_);
    emptyRow->setContentsMargins(8, 10, 8, 10);
    emptyRow->setSpacing(10);
    auto* symbolColumn = new QVBoxLayout;
    symbolColumn->addWidget(new SectionSymbol("iphone", 16, PanelTone::tertiary, 20, empty_));
    symbolColumn->addStretch(1);
    emptyRow->addLayout(symbolColumn);
    auto* emptyTexts = new QVBoxLayout;
    emptyTexts->setSpacing(2);
    emptyTitle_ = new PanelText(Ph::kEmptyTitle, 13, QFont::Medium, PanelTone::primary, empty_);
    emptyTexts->addWidget(emptyTitle_);
    auto* message = new PanelText(Ph::kEmptyMessage, 12, QFont::Normal, PanelTone::secondary, empty_);
    emptyMessage_ = message;
    message->setWraps(true);
    message->setSizePolicy(QSizePolicy::Expanding, message->sizePolicy().verticalPolicy());
    emptyTexts->addWidget(message);
    emptyTexts->addSpacing(2);
    pair_ = new LinkButton(Ph::kPairButton, empty_);
    connect(pair_, &QPushButton::clicked, this, [openPairing = std::move(openPairing)] {
        if (openPairing) openPairing();
    });
    emptyTexts->addWidget(pair_);
    emptyRow->addLayout(emptyTexts, 1);
    column->addWidget(empty_);

    // Paired: the phone and how near it is.
    phoneRow_ = new QWidget(this);
    auto* phone = rowFrame(phoneRow_);
    phone->addWidget(new SectionSymbol("iphone", 16, PanelTone::secondary, 20, phoneRow_), 0, Qt::AlignVCenter);
    auto* phoneTexts = new QVBoxLayout;
    phoneTexts->setSpacing(1);
    name_ = new PanelText(QString(), 13, QFont::Medium, PanelTone::primary, phoneRow_);
    phoneTexts->addWidget(name_);
    auto* proximity = new QHBoxLayout;
    proximity->setSpacing(5);
    proximitySymbol_ = new SectionSymbol("cellularbars", 11.5, PanelTone::secondary, 0, phoneRow_);
    proximityText_ = new PanelText(QString(), 11.5, QFont::Normal, PanelTone::secondary, phoneRow_);
    proximity->addWidget(proximitySymbol_, 0, Qt::AlignVCenter);
    proximity->addWidget(proximityText_, 1, Qt::AlignVCenter);
    phoneTexts->addLayout(proximity);
    phone->addLayout(phoneTexts, 1);
    column->addWidget(phoneRow_);

    // The walk-away lock.
    walkAwayRow_ = new QWidget(this);
    auto* walk = rowFrame(walkAwayRow_);
    auto* walkSymbol = new SectionSymbol("cellularbars", 14, PanelTone::secondary, 20, walkAwayRow_);
    walkSymbol->set("cellularbars", PanelTone::secondary, 0.25);
    walk->addWidget(walkSymbol, 0, Qt::AlignVCenter);
    auto* statusLine = new QWidget(walkAwayRow_);
    auto* status = new QHBoxLayout(statusLine);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(4);
    statusSymbol_ = new SectionSymbol("timer", 11.5, PanelTone::secondary, 0, statusLine);
    statusText_ = new PanelText(QString(), 11.5, QFont::Normal, PanelTone::secondary, statusLine);
    statusText_->setWraps(true);
    status->addWidget(statusSymbol_, 0, Qt::AlignTop);
    status->addWidget(statusText_, 1);
    walk->addWidget(new PanelRowText(Ph::kWalkAwayTitle, statusLine, walkAwayRow_), 1, Qt::AlignVCenter);
    walkAwaySwitch_ = new PanelSwitch(Ph::kWalkAwayTitle, false, walkAwayRow_);
    connect(walkAwaySwitch_, &QAbstractButton::toggled, this, [this](bool on) {
        companion_.setLockWhenWalkingAway(on);
        refresh();
    });
    walk->addWidget(walkAwaySwitch_, 0, Qt::AlignVCenter);
    column->addWidget(walkAwayRow_);

    // Paired, while an earlier phone's keys are still in the keyring.
    noticeRow_ = new QWidget(this);
    auto* notice = new QHBoxLayout(noticeRow_);
    notice->setContentsMargins(8, 6, 8, 6);
    notice->setSpacing(10);
    auto* noticeSymbolColumn = new QVBoxLayout;
    noticeSymbolColumn->addWidget(
        new SectionSymbol("exclamationmark.triangle", 14, PanelTone::secondary, 20, noticeRow_));
    noticeSymbolColumn->addStretch(1);
    notice->addLayout(noticeSymbolColumn);
    auto* noticeTexts = new QVBoxLayout;
    noticeTexts->setSpacing(2);
    noticeTitle_ = new PanelText(QString(), 13, QFont::Medium, PanelTone::primary, noticeRow_);
    noticeTexts->addWidget(noticeTitle_);
    noticeMessage_ = new PanelText(QString(), 12, QFont::Normal, PanelTone::secondary, noticeRow_);
    noticeMessage_->setWraps(true);
    noticeMessage_->setSizePolicy(QSizePolicy::Expanding, noticeMessage_->sizePolicy().verticalPolicy());
    noticeTexts->addWidget(noticeMessage_);
    notice->addLayout(noticeTexts, 1);
    column->addWidget(noticeRow_);

    token_ = companion_.observe([this] { refresh(); });
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, [this] { refresh(); });
    refresh();
}

PhoneSectionView::~PhoneSectionView() {
    companion_.unobserve(token_);
}

void PhoneSectionView::refresh() {
    const CompanionStatus s = companion_.companionStatus();
    const Date now = now_();
    const bool paired = s.isPaired();
    empty_->setVisible(!paired);
    // Without a keyring, or while an unpairing keeps the link from making
    // a code, there is nothing to pair with: say why instead.
    const auto [emptyTitle, emptyMessage] = Ph::unpairedTexts(s);
    emptyTitle_->setText(q(emptyTitle));
    emptyMessage_->setText(q(emptyMessage));
    pair_->setVisible(Ph::offersPairing(s));
    phoneRow_->setVisible(paired);
    walkAwayRow_->setVisible(paired);
    const auto notice = Ph::pairedNotice(s);
    noticeRow_->setVisible(notice.has_value());
    if (notice) {
        noticeTitle_->setText(q(notice->first));
        noticeMessage_->setText(q(notice->second));
        noticeRow_->setAccessibleName(noticeTitle_->text() + ", " + noticeMessage_->text());
    }
    if (paired) {
        name_->setText(q(*s.pairedDeviceName));
        const ProximityDescription d = Ph::proximity(s, now);
        proximitySymbol_->set(q(d.symbol), PanelTone::secondary, d.variableValue);
        proximityText_->setText(q(Ph::proximityText(s, now)));
        phoneRow_->setAccessibleName(name_->text() + ", " + proximityText_->text());

        const WalkAwayLine line = Ph::walkAwayStatus(s, now);
        statusSymbol_->setVisible(line.symbol.has_value());
        if (line.symbol) statusSymbol_->set(q(*line.symbol), PanelTone::secondary);
        statusText_->setText(q(line.text));
        if (walkAwaySwitch_->isOn() != s.lockWhenWalkingAway) {
            const QSignalBlocker quiet(walkAwaySwitch_);
            walkAwaySwitch_->setOn(s.lockWhenWalkingAway);
            walkAwaySwitch_->update();
        }
    }
    // The countdowns and "last seen" need the clock only while shown.
    const bool wanted = paired && isVisible() && Ph::ticks(s);
    if (wanted && !tick_.isActive()) tick_.start();
    if (!wanted) tick_.stop();
}

void PhoneSectionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
}

void PhoneSectionView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    tick_.stop();
}

// ---- PhoneExtrasSectionView -------------------------------------------------

PhoneExtrasSectionView::PhoneExtrasSectionView(CompanionStatusProviding& companion,
                                               std::function<void()> openPhoneSettings, QWidget* parent)
    : QWidget(parent), companion_(companion) {
    // The panel shows every section it makes, so the rows, not this widget,
    // come and go with the pairing.
    outer_ = new QVBoxLayout(this);
    outer_->setSpacing(0);
    rows_ = new QWidget(this);
    outer_->addWidget(rows_);
    auto* column = new QVBoxLayout(rows_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* faceRow = new QWidget(rows_);
    auto* face = rowFrame(faceRow);
    face->addWidget(new SectionSymbol("faceid", 14, PanelTone::secondary, 20, faceRow), 0, Qt::AlignVCenter);
    face->addWidget(
        new PanelRowText(PhoneExtrasPresenter::kFaceIDTitle, PhoneExtrasPresenter::kFaceIDSubtitle, faceRow), 1,
        Qt::AlignVCenter);
    faceID_ = new PanelSwitch(PhoneExtrasPresenter::kFaceIDTitle, false, faceRow);
    connect(faceID_, &QAbstractButton::toggled, this, [this](bool on) {
        companion_.setUnlockWithFaceID(on);
        refresh();
    });
    face->addWidget(faceID_, 0, Qt::AlignVCenter);
    column->addWidget(faceRow);

    auto* settingsRow = new QWidget(rows_);
    auto* settings = rowFrame(settingsRow);
    settings->addWidget(new SectionSymbol("slider.horizontal.3", 14, PanelTone::secondary, 20, settingsRow), 0,
                        Qt::AlignVCenter);
    settings->addWidget(
        new PanelRowText(PhoneExtrasPresenter::kSettingsTitle, PhoneExtrasPresenter::kSettingsSubtitle, settingsRow), 1,
        Qt::AlignVCenter);
    open_ = new PanelButton(PhoneExtrasPresenter::kSettingsButton, false, 24, settingsRow);
    open_->setAccessibleName(PhoneExtrasPresenter::kSettingsButtonLabel);
    open_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    open_->setFixedWidth(std::max(72, open_->sizeHint().width()));
    connect(open_, &QAbstractButton::clicked, this, [open = std::move(openPhoneSettings)] {
        if (open) open();
    });
    settings->addWidget(open_, 0, Qt::AlignVCenter);
    column->addWidget(settingsRow);

    token_ = companion_.observe([this] { refresh(); });
    refresh();
}

PhoneExtrasSectionView::~PhoneExtrasSectionView() {
    companion_.unobserve(token_);
}

void PhoneExtrasSectionView::refresh() {
    const CompanionStatus s = companion_.companionStatus();
    // Unpaired, it takes no room in the tab: no rows and no insets.
    rows_->setHidden(!s.isPaired());
    if (s.isPaired())
        outer_->setContentsMargins(4, 0, 4, 2);
    else
        outer_->setContentsMargins(0, 0, 0, 0);
    if (faceID_->isOn() != s.unlockWithFaceID) {
        const QSignalBlocker quiet(faceID_);
        faceID_->setOn(s.unlockWithFaceID);
        faceID_->update();
    }
}

}  // namespace tarnwick
