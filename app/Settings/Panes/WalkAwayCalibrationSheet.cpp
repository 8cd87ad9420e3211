#include "Settings/Panes/WalkAwayCalibrationSheet.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "MenuBar/StatusProviders.h"
#include "Settings/Panes/PaneSupport.h"

namespace tarnwick {

namespace S = IPhonePanePresenter::Sheet;

WalkAwayCalibrationSheet::WalkAwayCalibrationSheet(CompanionStatusProviding& companion, std::function<Date()> clock,
                                                   QWidget* parent)
    : QDialog(parent), companion_(companion), clock_(std::move(clock)) {
    setWindowTitle(S::kTitle);
    setWindowModality(Qt::WindowModal);
    setFixedWidth(380);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    auto* title = new QLabel(S::kTitle);
    QFont headline = title->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.1);
    title->setFont(headline);
    layout->addWidget(title);

    auto* labelRow = new QHBoxLayout;
    labelRow->setSpacing(8);
    icon_ = new QLabel;
    icon_->setFixedSize(20, 20);
    labelRow->addWidget(icon_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    label_ = new QLabel;
    label_->setWordWrap(true);
    secondary_ = new QLabel;
    secondary_->setWordWrap(true);
    dim(secondary_);
    texts->addWidget(label_);
    texts->addWidget(secondary_);
    labelRow->addLayout(texts, 1);
    layout->addLayout(labelRow);

    action_ = new QPushButton;
    auto* actionRow = new QHBoxLayout;
    actionRow->addWidget(action_);
    actionRow->addStretch(1);
    layout->addLayout(actionRow);

    auto* bottomRow = new QHBoxLayout;
    bottomRow->addStretch(1);
    bottom_ = new QPushButton;
    bottomRow->addWidget(bottom_);
    layout->addLayout(bottomRow);

    // "Set" and "Try Again" start a recording; the sheet stays open.
    QObject::connect(action_, &QPushButton::clicked, this, [this] { companion_.recordWalkAwayCalibration(); });
    QObject::connect(bottom_, &QPushButton::clicked, this, [this] {
        companion_.cancelWalkAwayCalibration();
        if (content().bottomIsDone)
            accept();
        else
            reject();
    });
    token_ = companion_.observe([self = QPointer<WalkAwayCalibrationSheet>(this)] {
        if (self) self->update();
    });
    ticker_.setInterval(1000);
    QObject::connect(&ticker_, &QTimer::timeout, this, [this] { update(); });
    update();
}

WalkAwayCalibrationSheet::~WalkAwayCalibrationSheet() {
    companion_.unobserve(token_);
}

S::Content WalkAwayCalibrationSheet::content() const {
    return S::present(companion_.companionStatus().walkAwayCalibration, clock_());
}

void WalkAwayCalibrationSheet::update() {
    const auto phase = companion_.companionStatus().walkAwayCalibration;
    const auto c = S::present(phase, clock_());
    const auto name = paneSymbol(c.symbol);
    const QIcon icon = name ? QIcon::fromTheme(qs(*name)) : QIcon();
    icon_->setVisible(!icon.isNull());
    if (!icon.isNull()) icon_->setPixmap(icon.pixmap(18, 18));
    label_->setText(qs(c.label));
    QFont f = label_->font();
    f.setBold(phase.as<WalkAwayCalibrationPhase::Idle>() != nullptr);
    label_->setFont(f);
    secondary_->setVisible(c.secondary.has_value());
    secondary_->setText(c.secondary ? qs(*c.secondary) : QString());
    action_->setVisible(c.action.has_value());
    action_->setText(c.action ? qs(*c.action) : QString());
    bottom_->setText(qs(c.bottomButton));
    // Return presses "Set" or "Done"; nothing of a failed phase.
    action_->setAutoDefault(false);
    bottom_->setAutoDefault(false);
    action_->setDefault(c.actionIsDefault);
    bottom_->setDefault(c.bottomIsDone);
    const bool counting =
        phase.as<WalkAwayCalibrationPhase::WalkingToSpot>() || phase.as<WalkAwayCalibrationPhase::Recording>();
    if (counting && !ticker_.isActive()) ticker_.start();
    if (!counting) ticker_.stop();
    adjustSize();
}

}  // namespace tarnwick
