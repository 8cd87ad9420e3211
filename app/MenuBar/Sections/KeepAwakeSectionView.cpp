#include "MenuBar/Sections/KeepAwakeSectionView.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "DesktopCompositing.h"
#include "MenuBar/PanelRows.h"
#include "MenuBar/PanelShape.h"
#include "MenuBar/PanelSymbols.h"
#include "MenuBar/Sections/SystemSymbols.h"
#include "Power/KeepAwakeController.h"
#include "Power/SleepHelperClient.h"

namespace tarnwick {
namespace {

namespace P = KeepAwakePresenter;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

std::string localeTimeOfDay(Date date) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    // Some locales' short format still carries seconds; a time of day to the
    // minute is all this line says.
    QString format = QLocale().timeFormat(QLocale::ShortFormat);
    format.remove(QRegularExpression("[:.]?s+"));
    return QLocale().toString(QDateTime::fromSecsSinceEpoch(secs).time(), format).toStdString();
}

SleepHelperKind kindOf(SleepHelperClient::State::Kind kind) {
    using K = SleepHelperClient::State::Kind;
    switch (kind) {
        case K::failed:
            return SleepHelperKind::failed;
        case K::unsupported:
            return SleepHelperKind::unsupported;
        case K::notInstalled:
            return SleepHelperKind::notInstalled;
        case K::needsApproval:
            return SleepHelperKind::needsApproval;
        case K::ready:
            return SleepHelperKind::ready;
    }
    return SleepHelperKind::notInstalled;
}

}  // namespace

// ---- AgentsChip -------------------------------------------------------------

AgentsChip::AgentsChip(QWidget* parent) : PressableButton(0.98, parent) {
    setFont(PanelColor::font(12, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(P::kAgentsChipLabel);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setModel(model_);
}

void AgentsChip::setModel(const AgentsChipModel& model) {
    model_ = model;
    if (model_.symbol.empty()) model_.symbol = "terminal";
    setAccessibleDescription(q(model_.accessibilityHint));
    update();
}

QSize AgentsChip::sizeHint() const {
    const QFontMetrics fm(font());
    return {20 + 14 + 6 + fm.horizontalAdvance(P::kAgentsChipTitle) + 6 + fm.horizontalAdvance("0 running"), 28};
}

QSize AgentsChip::minimumSizeHint() const {
    return {80, 28};
}

void AgentsChip::paintContent(QPainter& p, const PanelColors& colors) {
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(r, 8, 8);
    p.fillPath(shape, model_.isOn ? colors.accent : colors.fill2);
    const QColor ink = model_.isOn ? QColor(Qt::white) : colors.primary;
    const QRectF content = r.adjusted(10, 4, -10, -4);
    PanelSymbols::draw(p, q(model_.symbol), QRectF(content.left(), content.center().y() - 5.5, 14, 11), ink, 1.9);
    p.setFont(font());
    QRectF textBox = content.adjusted(14 + 6, 0, 0, 0);
    if (model_.trailing) {
        QColor trailingInk = model_.isOn ? QColor(255, 255, 255, 217) : colors.secondary;
        p.setPen(trailingInk);
        p.drawText(textBox, Qt::AlignRight | Qt::AlignVCenter, q(*model_.trailing));
        textBox.setRight(textBox.right() - QFontMetricsF(font()).horizontalAdvance(q(*model_.trailing)) - 6);
    }
    p.setPen(ink);
    p.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(font()).elidedText(P::kAgentsChipTitle, Qt::ElideRight, int(textBox.width())));
}

// ---- UntilPicker ------------------------------------------------------------

UntilPicker::UntilPicker(std::function<Date()> now, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint), now_(std::move(now)) {
    setAttribute(Qt::WA_TranslucentBackground);
    // A window of its own still draws in the panel's theme.
    setAttribute(Qt::WA_WindowPropagation);
    setFixedWidth(220);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    column->addWidget(new PanelText("Keep awake until", 13, QFont::DemiBold, PanelTone::primary, this));
    time_ = new QTimeEdit(this);
    time_->setDisplayFormat("HH:mm");
    time_->setAccessibleName("Time");
    time_->setButtonSymbols(QAbstractSpinBox::NoButtons);
    column->addWidget(time_);
    caption_ = new PanelText(QString(), 11.5, QFont::Normal, PanelTone::secondary, this);
    column->addWidget(caption_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    cancel_ = new PanelButton("Cancel", false, 30, this);
    start_ = new PanelButton("Start", true, 30, this);
    buttons->addWidget(cancel_);
    buttons->addWidget(start_);
    column->addLayout(buttons);
    connect(time_, &QTimeEdit::timeChanged, this, [this] { updateCaption(); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { close(); });
    connect(start_, &QAbstractButton::clicked, this, [this] {
        const auto [hour, minute] = picked();
        close();
        if (onStart) onStart(hour, minute);
    });
}

void UntilPicker::open(QWidget* anchor, Date time) {
    const auto [hour, minute] = P::timeOfDay(time);
    setPicked(hour, minute);
    composited_ = desktopIsComposited();
    adjustSize();
    updateShape();
    const QPoint below = anchor->mapToGlobal(QPoint(anchor->width() / 2 - width() / 2, anchor->height() + 4));
    move(below);
    show();
    time_->setFocus();
}

std::pair<int, int> UntilPicker::picked() const {
    const QTime t = time_->time();
    return {t.hour(), t.minute()};
}

void UntilPicker::setPicked(int hour, int minute) {
    time_->setTime(QTime(hour, minute));
    updateCaption();
}

QString UntilPicker::caption() const {
    return caption_->text();
}

void UntilPicker::updateCaption() {
    const auto [hour, minute] = picked();
    caption_->setText(q(P::untilCaption(hour, minute, now_())));
}

void UntilPicker::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        start_->click();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void UntilPicker::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateShape();
}

void UntilPicker::updateShape() {
    if (composited_)
        clearMask();
    else
        setMask(PanelShape::roundedRegion(rect(), 10));
}

void UntilPicker::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const PanelColors colors = PanelColor::of(this);
    QColor bg = palette().color(QPalette::Window);
    bg.setAlpha(composited_ ? 250 : 255);
    // Cut to its outline, the half-covered pixels at the rounding would be black.
    if (!composited_) p.fillRect(rect(), bg);
    p.setPen(QPen(colors.separator, 1));
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// ---- KeepAwakeSectionView ---------------------------------------------------

KeepAwakeSectionView::KeepAwakeSectionView(KeepAwakeController& keepAwake, SleepHelperClient& helper, QWidget* parent)
    : KeepAwakeSectionView(keepAwake, helper, Options{}, parent) {}

KeepAwakeSectionView::KeepAwakeSectionView(KeepAwakeController& keepAwake, SleepHelperClient& helper, Options options,
                                           QWidget* parent)
    : QWidget(parent), keepAwake_(keepAwake), helper_(helper), options_(std::move(options)) {
    if (!options_.timeOfDay) options_.timeOfDay = localeTimeOfDay;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 12, 4, 2);
    column->setSpacing(0);

    header_ = new PanelSectionHeader(P::kTitle, std::nullopt, this);
    column->addWidget(header_);

    auto* controls = new QVBoxLayout;
    controls->setContentsMargins(8, 0, 8, 4);
    controls->setSpacing(6);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    const auto models = P::chips({});
    for (int i = 0; i < 8; ++i) {
        const ChipModel model = models[i];
        chips_[i] = new DurationChip(
            q(model.title), q(model.spoken), false, [this, i] { tapChip(P::chips(snapshot())[i]); }, this);
        chips_[i]->setMinimumWidth(10);
        chips_[i]->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        grid->addWidget(chips_[i], i / 4, i % 4);
    }
    for (int c = 0; c < 4; ++c) grid->setColumnStretch(c, 1);
    controls->addLayout(grid);

    agentsChip_ = new AgentsChip(this);
    connect(agentsChip_, &QAbstractButton::clicked, this, [this] {
        keepAwake_.toggle(KeepAwakeMode::untilAgentsFinish());
        refresh();
    });
    controls->addWidget(agentsChip_);

    auto* status = new QHBoxLayout;
    status->setContentsMargins(0, 2, 0, 0);
    status->setSpacing(10);
    statusSymbol_ = new SectionSymbol("hand.tap", 11.5, PanelTone::secondary, 20, this, 1.9);
    statusText_ = new PanelText(QString(), 11.5, QFont::Normal, PanelTone::secondary, this);
    statusText_->setWraps(true);
    keepAwakeButton_ = new PanelButton("Keep Awake", true, 24, this);
    keepAwakeButton_->setAccessibleDescription("Cancels sleep and keeps the Mac awake for another hour");
    keepAwakeButton_->setMinimumWidth(96);
    keepAwakeButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    keepAwakeButton_->setFixedWidth(std::max(96, keepAwakeButton_->sizeHint().width()));
    connect(keepAwakeButton_, &QAbstractButton::clicked, this, [this] {
        keepAwake_.cancelSleep();
        refresh();
    });
    status->addWidget(statusSymbol_, 0, Qt::AlignVCenter);
    status->addWidget(statusText_, 1, Qt::AlignVCenter);
    status->addWidget(keepAwakeButton_, 0, Qt::AlignVCenter);
    controls->addLayout(status);
    column->addLayout(controls);

    sleepWhenDoneRow_ = new ToggleRow(
        "moon.zzz", P::kSleepWhenDoneTitle, QString(), false, false,
        [this](bool on) {
            keepAwake_.setSleepWhenDone(on);
            refresh();
        },
        this);
    column->addWidget(sleepWhenDoneRow_);

    lidToggle_ = new ToggleRow(
        "laptopcomputer", P::kLidClosedTitle, QString(), false, false,
        [this](bool on) {
            keepAwake_.setLidClosed(on);
            refresh();
        },
        this);
    lidAction_ = new ActionRow(
        "laptopcomputer", P::kLidClosedTitle, QString(), "Set Up…",
        [this] {
            helper_.install();
            refresh();
        },
        this);
    column->addWidget(lidToggle_);
    column->addWidget(lidAction_);

    noticeLine_ = new QWidget(this);
    auto* notice = new QHBoxLayout(noticeLine_);
    notice->setContentsMargins(38, 0, 38, 4);
    notice->setSpacing(5);
    notice->addWidget(new SectionSymbol("exclamationmark.triangle", 11, PanelTone::warnInk, 0, noticeLine_), 0,
                      Qt::AlignTop);
    noticeText_ = new PanelText(QString(), 11, QFont::Normal, PanelTone::warnInk, noticeLine_);
    noticeText_->setWraps(true);
    notice->addWidget(noticeText_, 1);
    column->addWidget(noticeLine_);

    picker_ = new UntilPicker(options_.now, this);
    picker_->onStart = [this](int hour, int minute) {
        keepAwake_.startUntil(P::nextOccurrence(hour, minute, options_.now()));
        refresh();
    };

    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, [this] { refresh(); });
    // A change made elsewhere (the phone, a timer ending) shows at once.
    keepAwakeToken_ = keepAwake_.observe([this] { refresh(); });
    refresh();
}

KeepAwakeSectionView::~KeepAwakeSectionView() {
    keepAwake_.unobserve(keepAwakeToken_);
}

KeepAwakeSnapshot KeepAwakeSectionView::snapshot() const {
    const KeepAwakeEngine& e = keepAwake_.engine();
    KeepAwakeSnapshot s;
    s.mode = e.mode();
    s.endsAt = e.endsAt();
    s.sleepAt = e.sleepAt();
    s.finishingAt = e.finishingAt();
    s.activeAgents = e.activeAgents();
    s.lidClosed = e.lidClosed();
    s.grace = e.settings.grace;
    s.sleepWhenDone = e.settings.sleepWhenDone;
    s.helper = kindOf(helper_.state().kind);
    s.helperMessage = helper_.state().message;
    s.sleepDisabled = helper_.sleepDisabled();
    s.notice = keepAwake_.notice();
    s.userActivityKnown = keepAwake_.userActivityKnown();
    return s;
}

void KeepAwakeSectionView::tapChip(const ChipModel& chip) {
    if (chip.tap == ChipModel::Tap::untilChip) {
        if (chip.isOn) {
            keepAwake_.stop();
        } else {
            openPicker();
        }
    } else {
        keepAwake_.toggle(chip.mode);
    }
    refresh();
}

void KeepAwakeSectionView::openPicker() {
    picker_->open(chips_[6], P::nextOccurrence(keepAwake_.lastUntil(), options_.now()));
}

void KeepAwakeSectionView::refresh() {
    const KeepAwakeSnapshot s = snapshot();
    const auto trailing = P::headerTrailing(s);
    header_->setTrailing(trailing ? std::optional<QString>(q(*trailing)) : std::nullopt);
    const auto models = P::chips(s);
    for (int i = 0; i < 8; ++i) chips_[i]->setOn(models[i].isOn);
    agentsChip_->setModel(P::agentsChip(s));
    refreshStatus(s);
    sleepWhenDoneRow_->set("moon.zzz", q(P::sleepWhenDoneSubtitle(s.grace)), s.sleepWhenDone, false);

    const LidClosedRowModel lid = P::lidClosedRow(s);
    const bool toggle = lid.kind == LidClosedRowModel::Kind::toggle;
    if (toggle)
        lidToggle_->set(q(lid.symbol), q(lid.subtitle), lid.switchOn, lid.warning);
    else
        lidAction_->setSubtitle(q(lid.subtitle));
    lidToggle_->setVisible(toggle);
    lidAction_->setVisible(!toggle);

    noticeLine_->setVisible(s.notice.has_value());
    noticeText_->setText(s.notice ? q(*s.notice) : QString());
}

void KeepAwakeSectionView::refreshStatus(const KeepAwakeSnapshot& s) {
    const StatusLine line = P::statusText(s, options_.now(), options_.timeOfDay);
    statusSymbol_->set(q(line.symbol), line.alert ? PanelTone::warnInk : PanelTone::secondary);
    statusText_->setText(q(line.text));
    keepAwakeButton_->setVisible(line.offersKeepAwake);
}

void KeepAwakeSectionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
    tick_.start();
}

void KeepAwakeSectionView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    tick_.stop();
}

}  // namespace tarnwick
