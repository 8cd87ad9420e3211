#include "MenuBar/Sections/UsageSectionView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "MenuBar/PanelControls.h"

namespace tarnwick {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

class UsageRowView : public QWidget {
public:
    UsageRowView(const UsagePresenter::Row& row, QWidget* parent) : QWidget(parent) {
        auto* stack = new QVBoxLayout(this);
        stack->setContentsMargins(8, 6, 8, 6);
        stack->setSpacing(5);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(new PanelText(qs(row.tool), 13, QFont::Normal, PanelTone::primary, this));
        auto* detail = new PanelText(qs(row.detail), 11.5, QFont::Normal, PanelTone::secondary, this);
        detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);  // one line, cut at the end
        texts->addWidget(detail);
        line->addLayout(texts, 1);
        line->addSpacing(4);
        if (row.overThreshold) {
            warning = new PanelSymbol("exclamationmark.triangle", 11, PanelTone::secondary, this, 0, 1.9);
            line->addWidget(warning, 0, Qt::AlignVCenter);
        }
        auto* percent = new PanelText(qs(row.percent), 13, QFont::DemiBold, PanelTone::primary, this);
        line->addWidget(percent, 0, Qt::AlignVCenter);
        stack->addLayout(line);
        stack->addWidget(new UsageBar(row.fraction, this));
        // One element that says the row's spoken text.
        for (auto* child : findChildren<QWidget*>()) child->setAccessibleName(QString());
        setAccessibleName(qs(row.accessibleLabel));
    }
    PanelSymbol* warning = nullptr;
};

}  // namespace

UsageBar::UsageBar(double fraction, QWidget* parent) : QWidget(parent), fraction_(fraction) {
    setFixedHeight(int(UsagePresenter::kBarHeight));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void UsageBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const PanelColors c = PanelColor::of(this);
    const double r = height() / 2.0;
    p.setBrush(c.fill2);
    p.drawRoundedRect(QRectF(rect()), r, r);
    p.setBrush(c.accent);
    p.drawRoundedRect(QRectF(0, 0, UsagePresenter::fillWidth(fraction_, width()), height()), r, r);
}

UsageSectionView::UsageSectionView(AgentStatusProviding& agents, Threshold threshold, Clock clock, QWidget* parent)
    : QWidget(parent),
      agents_(agents),
      threshold_(std::move(threshold)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
    setObjectName("usageSection");
    UErrorCode status = U_ZERO_ERROR;
    calendar_.reset(icu::Calendar::createInstance(status));
    if (U_FAILURE(status)) calendar_.reset();
    stack_ = new QVBoxLayout(this);
    stack_->setSpacing(0);
    header_ = new PanelSectionHeader(UsagePresenter::kTitle, std::nullopt, this);
    stack_->addWidget(header_);
    body_ = new QWidget(this);
    list_ = new QVBoxLayout(body_);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(0);
    stack_->addWidget(body_);
    timer_.setInterval(UsagePresenter::kRefreshSeconds * 1000);
    connect(&timer_, &QTimer::timeout, this, [this] { rebuild(); });
    token_ = agents_.observe([self = QPointer<UsageSectionView>(this)] {
        if (self) self->rebuild();
    });
    rebuild();
}

UsageSectionView::~UsageSectionView() {
    agents_.unobserve(token_);
}

void UsageSectionView::refresh() {
    rebuild();
}

void UsageSectionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void UsageSectionView::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

std::optional<QString> UsageSectionView::headerTrailing() const {
    return header_->trailing();
}

QWidget* UsageSectionView::rowWidget(std::size_t index) const {
    return index < rowWidgets_.size() ? rowWidgets_[index] : nullptr;
}

bool UsageSectionView::rowWarns(std::size_t index) const {
    auto* row = dynamic_cast<UsageRowView*>(rowWidget(index));
    return row && row->warning;
}

void UsageSectionView::rebuild() {
    const auto windows = agents_.usageWindows();
    const auto threshold = threshold_ ? threshold_() : std::nullopt;
    const auto trailing = UsagePresenter::headerTrailing(threshold);
    header_->setTrailing(trailing ? std::optional<QString>(qs(*trailing)) : std::nullopt);
    for (auto* child : body_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->deleteLater();
    }
    while (list_->count() > 0) delete list_->takeAt(0);
    rows_.clear();
    rowWidgets_.clear();
    // Without windows nothing shows, header included, and no room is taken.
    // The contents collapse rather than the section hiding itself, so that
    // whoever shows the tab need not know.
    const bool empty = windows.empty() || !calendar_;
    header_->setVisible(!empty);
    body_->setVisible(!empty);
    stack_->setContentsMargins(empty ? QMargins() : QMargins(4, 12, 4, 2));
    if (empty) return;
    const Date now = clock_();
    for (const auto& w : windows) {
        rows_.push_back(UsagePresenter::row(w, threshold, now, *calendar_, icu::Locale::getDefault()));
        auto* view = new UsageRowView(rows_.back(), body_);
        list_->addWidget(view);
        rowWidgets_.push_back(view);
    }
}

}  // namespace tarnwick
