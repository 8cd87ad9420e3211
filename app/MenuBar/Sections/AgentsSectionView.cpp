#include "MenuBar/Sections/AgentsSectionView.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "MenuBar/PanelControls.h"
#include "MenuBar/PanelSymbols.h"
#include "MenuBar/Sections/ApprovalCardPresenter.h"
#include "MenuBar/Sections/ApprovalCardView.h"

namespace tarnwick {

namespace {

// The card's entry and the chevron's turn (a spring of 0.3 s without bounce).
constexpr int kCardAnimationMs = 300;

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

PanelTone tone(AgentsPresenter::Row::Tint tint) {
    switch (tint) {
        case AgentsPresenter::Row::Tint::accent:
            return PanelTone::accent;
        case AgentsPresenter::Row::Tint::warning:
            return PanelTone::warnInk;
        case AgentsPresenter::Row::Tint::tertiary:
            return PanelTone::tertiary;
    }
    return PanelTone::accent;
}

// The row's leading part: the state symbol, then "name · project" over the
// subtitle, each on one line.
void addContent(QHBoxLayout* line, const AgentsPresenter::Row& row, QWidget* owner) {
    line->addWidget(new PanelSymbol(qs(row.symbol), 15, tone(row.tint), owner, 20), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    auto* name = new PanelText(qs(row.name), 13, QFont::Medium, PanelTone::primary, owner);
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* project = new PanelText(qs(" \xC2\xB7 " + row.project), 13, QFont::Normal, PanelTone::secondary, owner);
    project->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    top->addWidget(name, 0);
    top->addWidget(project, 1);
    texts->addLayout(top);
    auto* subtitle = new PanelText(qs(row.subtitle), 11.5, QFont::Normal, PanelTone::secondary, owner);
    subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    texts->addWidget(subtitle);
    line->addLayout(texts, 1);
    // The row speaks as one element.
    for (auto* w : owner->findChildren<QWidget*>()) w->setAccessibleName(QString());
}

// The row's chevron, pointing down (a quarter turn) while its card is open;
// it turns with the card unless motion is reduced.
class Chevron : public QWidget {
public:
    Chevron(bool turned, bool animate, QWidget* parent) : QWidget(parent), angle_(turned ? 90 : 0) {
        setFixedSize(12, 12);
        if (!animate || reducesMotion(parent)) return;
        auto* turn = new QVariantAnimation(this);
        turn->setStartValue(turned ? 0.0 : 90.0);
        turn->setEndValue(angle_);
        turn->setDuration(kCardAnimationMs);
        turn->setEasingCurve(QEasingCurve::OutCubic);
        connect(turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            angle_ = v.toDouble();
            update();
        });
        angle_ = turn->startValue().toDouble();
        turn->start(QAbstractAnimation::DeleteWhenStopped);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.translate(width() / 2.0, height() / 2.0);
        p.rotate(angle_);
        PanelSymbols::draw(p, "chevron.right", QRectF(-5, -5, 10, 10), PanelColor::of(this).tertiary, 1.9);
    }

private:
    double angle_;
};

// A plain row: one accessible element; a click does nothing.
class PlainRow : public QWidget {
public:
    PlainRow(const AgentsPresenter::Row& row, QWidget* parent) : QWidget(parent) {
        setMinimumHeight(38);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(8, 6, 8, 6);
        line->setSpacing(10);
        addContent(line, row, this);
        auto* time = new PanelText(qs(row.time), 11.5, QFont::Normal, PanelTone::secondary, this);
        time->setAccessibleName(QString());
        line->addWidget(time, 0, Qt::AlignVCenter);
        setAccessibleName(qs(row.accessibleLabel));
    }
};

// An approval row: the whole rectangle is the button and lights up under
// the pointer.
class ApprovalRow : public PressableButton {
public:
    ApprovalRow(const AgentsPresenter::Row& row, bool animate, QWidget* parent) : PressableButton(0.99, parent) {
        setHoverFill(9, PanelFill::fill);
        setMinimumHeight(38);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(8, 6, 8, 6);
        line->setSpacing(10);
        addContent(line, row, this);
        auto* chip = new PanelChip("Review", "exclamationmark.triangle", PanelChip::Style::warning, this);
        chip->setAccessibleName(QString());
        line->addWidget(chip, 0, Qt::AlignVCenter);
        line->addWidget(new Chevron(row.isExpanded, animate, this), 0, Qt::AlignVCenter);
        for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
        setAccessibleName(qs(row.accessibleLabel));
        setAccessibleDescription(qs(row.accessibleHint));
        setCheckable(true);
        setChecked(row.isExpanded);  // the selected trait while the card is open
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    void paintContent(QPainter&, const PanelColors&) override {}
    void nextCheckState() override {}  // the panel's state decides, not the click
};

// The card fades in where it opens.
void fadeIn(QWidget* card) {
    auto* fade = new QGraphicsOpacityEffect(card);
    fade->setOpacity(0);
    card->setGraphicsEffect(fade);
    auto* anim = new QPropertyAnimation(fade, "opacity", fade);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setDuration(kCardAnimationMs);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(anim, &QPropertyAnimation::finished, card, [card] { card->setGraphicsEffect(nullptr); });
    anim->start();
}

}  // namespace

EmptyRow::EmptyRow(const QString& symbol, const QString& title, const QString& message, QWidget* accessory,
                   QWidget* parent)
    : QWidget(parent) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(8, 10, 8, 10);
    line->setSpacing(10);
    line->addWidget(new PanelSymbol(symbol, 16, PanelTone::tertiary, this, 20), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = new PanelText(title, 13, QFont::Medium, PanelTone::primary, this);
    message_ = new PanelText(message, 12, QFont::Normal, PanelTone::secondary, this);
    message_->setWraps(true);
    texts->addWidget(title_);
    texts->addWidget(message_);
    if (accessory) texts->addWidget(accessory);
    line->addLayout(texts, 1);
}

AgentsSectionView::AgentsSectionView(AgentStatusProviding& agents, CompanionStatusProviding& companion,
                                     std::optional<std::string>& expandedApproval, Clock clock, QWidget* parent)
    : QWidget(parent),
      agents_(agents),
      companion_(companion),
      expanded_(expandedApproval),
      shownExpanded_(expandedApproval),  // what is open when it is made shows at once
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
    setObjectName("agentsSection");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(4, 12, 4, 2);
    stack->setSpacing(0);
    header_ = new PanelSectionHeader(AgentsPresenter::kTitle, std::nullopt, this);
    stack->addWidget(header_);
    body_ = new QWidget(this);
    list_ = new QVBoxLayout(body_);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(0);
    stack->addWidget(body_);

    timer_.setInterval(AgentsPresenter::kRefreshSeconds * 1000);
    connect(&timer_, &QTimer::timeout, this, [this] { rebuild(); });
    auto redraw = [self = QPointer<AgentsSectionView>(this)] {
        if (self) self->rebuild();
    };
    agentsToken_ = agents_.observe(redraw);
    companionToken_ = companion_.observe(redraw);
    rebuild();
}

AgentsSectionView::~AgentsSectionView() {
    agents_.unobserve(agentsToken_);
    companion_.unobserve(companionToken_);
}

void AgentsSectionView::refresh() {
    rebuild();
}

void AgentsSectionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    rebuild();
    timer_.start();
}

void AgentsSectionView::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

std::optional<QString> AgentsSectionView::summaryText() const {
    return header_->trailing();
}

ApprovalCardView* AgentsSectionView::openCard() const {
    return card_.data();
}

QWidget* AgentsSectionView::rowWidget(const std::string& agentID) const {
    for (const auto& [id, w] : rowWidgets_)
        if (id == agentID) return w;
    return nullptr;
}

void AgentsSectionView::tapRow(const std::string& agentID) {
    if (auto* b = dynamic_cast<ApprovalRow*>(rowWidget(agentID))) b->click();
}

void AgentsSectionView::rebuild() {
    const auto all = agents_.agents();
    const auto summary = AgentsPresenter::summary(agents_.runningCount(), agents_.approvalCount());
    header_->setTrailing(summary ? std::optional<QString>(qs(*summary)) : std::nullopt);
    const auto shown = AgentsPresenter::visible(all);
    const Date now = clock_();
    const auto phone = companion_.companionStatus().pairedDeviceName;

    // The open card stays the same widget while it shows the same request,
    // so a selection in it or its scroll position survives a redraw.
    QPointer<ApprovalCardView> keep;
    for (const auto& agent : shown)
        if (card_ && expanded_ == agent.id && agent.state == AgentStatus::State::needsApproval && agent.approval &&
            card_->model() == ApprovalCardPresenter::make(agent, *agent.approval, phone))
            keep = card_;

    // The old rows go later: this may run inside one of their click handlers.
    for (auto* child : body_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child == keep) continue;
        child->hide();
        child->deleteLater();
    }
    while (list_->count() > 0) delete list_->takeAt(0);
    rows_.clear();
    rowWidgets_.clear();
    empty_ = nullptr;
    card_ = nullptr;

    const std::optional<std::string> wasExpanded = shownExpanded_;
    shownExpanded_ = expanded_;
    if (shown.empty()) {
        empty_ = new EmptyRow(AgentsPresenter::kEmptySymbol, AgentsPresenter::kEmptyTitle,
                              AgentsPresenter::kEmptyMessage, nullptr, body_);
        list_->addWidget(empty_);
        return;
    }
    for (const auto& agent : shown) {
        rows_.push_back(AgentsPresenter::row(agent, now, expanded_));
        const auto& row = rows_.back();
        if (!row.isApproval) {
            auto* w = new PlainRow(row, body_);
            list_->addWidget(w);
            rowWidgets_.emplace_back(row.id, w);
            continue;
        }
        // Only a change of the open card turns chevrons and fades a card in.
        const bool changed = row.isExpanded != (wasExpanded == row.id);
        auto* button = new ApprovalRow(row, changed, body_);
        const std::string id = row.id;
        connect(button, &QAbstractButton::clicked, this, [this, id] {
            AgentsPresenter::toggle(expanded_, id);
            rebuild();
        });
        list_->addWidget(button);
        rowWidgets_.emplace_back(row.id, button);
        if (row.isExpanded) {
            const bool follows =
                lastCard_ && lastCard_->first == agent.id && lastCard_->second != agent.approval->requestID;
            card_ = keep ? keep.data()
                         : new ApprovalCardView(ApprovalCardPresenter::make(agent, *agent.approval, phone), agents_,
                                                body_, follows);
            lastCard_ = std::pair{agent.id, agent.approval->requestID};
            list_->addWidget(card_);
            if (changed && !reducesMotion(this)) fadeIn(card_);
        }
    }
}

}  // namespace tarnwick
