#include "MenuBar/Sections/AgentsSectionView.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "MenuBar/Sections/ApprovalCardPresenter.h"
#include "MenuBar/Sections/ApprovalCardView.h"
#include "MenuBar/Sections/SectionStyle.h"

namespace tarnwick {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QLabel* textLabel(const std::string& text, const char* object, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(qs(text));
    l->setObjectName(object);
    return l;
}

// Elides instead of widening the row: agent texts can be any length.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(QString text, const char* object, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
        setObjectName(object);
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(0);
        QLabel::setText(full_);
    }
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QLabel::setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
        QLabel::resizeEvent(e);
    }

private:
    QString full_;
};

QColor tintColor(AgentsPresenter::Row::Tint tint, const SectionStyle::Colors& c) {
    switch (tint) {
        case AgentsPresenter::Row::Tint::accent:
            return c.accent;
        case AgentsPresenter::Row::Tint::warning:
            return c.warnInk;
        case AgentsPresenter::Row::Tint::tertiary:
            return c.tertiary;
    }
    return c.accent;
}

// The row's leading part: state symbol, then name · project over the subtitle.
void addContent(QHBoxLayout* line, const AgentsPresenter::Row& row, QWidget* owner) {
    const auto colors = SectionStyle::colors(owner);
    line->addWidget(new SectionStyle::Symbol(row.symbol, tintColor(row.tint, colors), 18, owner), 0,
                    Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    auto* name = textLabel(row.name, "title", owner);
    name->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    top->addWidget(name);
    top->addWidget(new ElidedLabel(qs(" \xC2\xB7 " + row.project), "secondaryBig", owner), 1);
    texts->addLayout(top);
    texts->addWidget(new ElidedLabel(qs(row.subtitle), "secondary", owner));
    line->addLayout(texts, 1);
}

// A plain row: one accessible element, does nothing on a click.
class PlainRow : public QWidget {
public:
    PlainRow(const AgentsPresenter::Row& row, QWidget* parent) : QWidget(parent) {
        setAccessibleName(qs(row.accessibleLabel));
        setMinimumHeight(38);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(8, 6, 8, 6);
        line->setSpacing(10);
        addContent(line, row, this);
        auto* time = textLabel(row.time, "secondary", this);
        time->setObjectName("time");
        line->addWidget(time, 0, Qt::AlignVCenter);
    }
};

// An approval row: the whole rectangle is the button, lit under the pointer.
class ApprovalRow : public QAbstractButton {
public:
    ApprovalRow(const AgentsPresenter::Row& row, QWidget* parent) : QAbstractButton(parent) {
        setAccessibleName(qs(row.accessibleLabel));
        setAccessibleDescription(qs(row.accessibleHint));
        setCheckable(false);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setMinimumHeight(38);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(8, 6, 8, 6);
        line->setSpacing(10);
        addContent(line, row, this);
        const auto colors = SectionStyle::colors(this);
        line->addWidget(new SectionStyle::Chip("Review", "exclamationmark.triangle", true, this), 0, Qt::AlignVCenter);
        auto* chevron = new SectionStyle::Symbol("chevron.right", colors.tertiary, 10, this);
        chevron->setRotation(row.isExpanded ? 90 : 0);
        line->addWidget(chevron, 0, Qt::AlignVCenter);
        for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!underMouse()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(SectionStyle::colors(this).fill);
        p.drawRoundedRect(QRectF(rect()), 9, 9);
    }
    void enterEvent(QEnterEvent* e) override {
        update();
        QAbstractButton::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override {
        update();
        QAbstractButton::leaveEvent(e);
    }
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace

EmptyRow::EmptyRow(const std::string& symbol, const std::string& title, const std::string& message,
                   QWidget* accessory, QWidget* parent)
    : QWidget(parent) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(8, 10, 8, 10);
    line->setSpacing(10);
    line->addWidget(new SectionStyle::Symbol(symbol, SectionStyle::colors(this).tertiary, 18, this), 0,
                    Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = textLabel(title, "title", this);
    message_ = textLabel(message, "secondary", this);
    message_->setWordWrap(true);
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
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
    setObjectName("agentsSection");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(4, 12, 4, 2);
    stack->setSpacing(0);
    header_ = new SectionStyle::Header(AgentsPresenter::kTitle, this);
    stack->addWidget(header_);
    body_ = new QWidget(this);
    list_ = new QVBoxLayout(body_);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(0);
    stack->addWidget(body_);

    timer_.setInterval(AgentsPresenter::kRefreshSeconds * 1000);
    connect(&timer_, &QTimer::timeout, this, [this] { rebuild(); });
    token_ = agents_.observe([self = QPointer<AgentsSectionView>(this)] {
        if (self) self->rebuild();
    });
    setTheme(palette());
}

AgentsSectionView::~AgentsSectionView() {
    agents_.unobserve(token_);
}

void AgentsSectionView::setTheme(const QPalette& theme) {
    SectionStyle::applyTheme(this, theme);
    card_ = nullptr;  // drawn anew in the new colours
    rebuild();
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

QString AgentsSectionView::summaryText() const {
    return header_->trailingText();
}

QWidget* AgentsSectionView::rowWidget(const std::string& agentID) const {
    for (const auto& [id, w] : rowWidgets_)
        if (id == agentID) return w;
    return nullptr;
}

void AgentsSectionView::tapRow(const std::string& agentID) {
    if (auto* b = dynamic_cast<QAbstractButton*>(rowWidget(agentID))) b->click();
}

void AgentsSectionView::rebuild() {
    const auto all = agents_.agents();
    header_->setTrailing(AgentsPresenter::summary(agents_.runningCount(), agents_.approvalCount()));
    const auto shown = AgentsPresenter::visible(all);
    const Date now = clock_();

    // The open card stays the same widget while it shows the same request,
    // so a selection in it or its scroll position survives a redraw.
    const auto phone = companion_.companionStatus().pairedDeviceName;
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
        auto* button = new ApprovalRow(row, body_);
        const std::string id = row.id;
        connect(button, &QAbstractButton::clicked, this, [this, id] {
            AgentsPresenter::toggle(expanded_, id);
            rebuild();
        });
        list_->addWidget(button);
        rowWidgets_.emplace_back(row.id, button);
        if (row.isExpanded) {
            card_ = keep ? keep.data()
                         : new ApprovalCardView(ApprovalCardPresenter::make(agent, *agent.approval, phone), agents_,
                                                body_);
            list_->addWidget(card_);
        }
    }
}

}  // namespace tarnwick
