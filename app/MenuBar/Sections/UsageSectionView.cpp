#include "MenuBar/Sections/UsageSectionView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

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

class UsageRowView : public QWidget {
public:
    UsageRowView(const UsagePresenter::Row& row, QWidget* parent) : QWidget(parent) {
        setAccessibleName(qs(row.accessibleLabel));
        auto* stack = new QVBoxLayout(this);
        stack->setContentsMargins(8, 6, 8, 6);
        stack->setSpacing(5);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(textLabel(row.tool, "tool", this));
        detail_ = textLabel(row.detail, "secondary", this);
        detail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        full_ = qs(row.detail);
        texts->addWidget(detail_);
        line->addLayout(texts, 1);
        line->addSpacing(4);
        if (row.overThreshold) {
            warning_ = new SectionStyle::Symbol("exclamationmark.triangle", SectionStyle::colors(this).secondary,
                                                11, this);
            line->addWidget(warning_, 0, Qt::AlignVCenter);
        }
        percent_ = textLabel(row.percent, "percent", this);
        line->addWidget(percent_, 0, Qt::AlignVCenter);
        stack->addLayout(line);
        bar_ = new UsageBar(row.fraction, this);
        stack->addWidget(bar_);
        for (auto* child : findChildren<QWidget*>()) child->setAccessibleName(QString());
        setAccessibleName(qs(row.accessibleLabel));
    }
    SectionStyle::Symbol* warning_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* detail_ = nullptr;
    UsageBar* bar_ = nullptr;

protected:
    void resizeEvent(QResizeEvent* e) override {
        // One line, cut at the end.
        detail_->setText(detail_->fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, detail_->width())));
        QWidget::resizeEvent(e);
    }

private:
    QString full_;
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
    const auto c = SectionStyle::colors(this);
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
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(4, 12, 4, 2);
    stack->setSpacing(0);
    header_ = new SectionStyle::Header(UsagePresenter::kTitle, this);
    stack->addWidget(header_);
    body_ = new QWidget(this);
    list_ = new QVBoxLayout(body_);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(0);
    stack->addWidget(body_);
    timer_.setInterval(UsagePresenter::kRefreshSeconds * 1000);
    connect(&timer_, &QTimer::timeout, this, [this] { rebuild(); });
    token_ = agents_.observe([self = QPointer<UsageSectionView>(this)] {
        if (self) self->rebuild();
    });
    setTheme(palette());
}

UsageSectionView::~UsageSectionView() {
    agents_.unobserve(token_);
}

void UsageSectionView::setTheme(const QPalette& theme) {
    SectionStyle::applyTheme(this, theme);
    rebuild();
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

QString UsageSectionView::headerTrailing() const {
    return header_->trailingText();
}

QWidget* UsageSectionView::rowWidget(std::size_t index) const {
    return index < rowWidgets_.size() ? rowWidgets_[index] : nullptr;
}

void UsageSectionView::rebuild() {
    const auto windows = agents_.usageWindows();
    const auto threshold = threshold_ ? threshold_() : std::nullopt;
    header_->setTrailing(UsagePresenter::headerTrailing(threshold));
    for (auto* child : body_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->deleteLater();
    }
    while (list_->count() > 0) delete list_->takeAt(0);
    rows_.clear();
    rowWidgets_.clear();
    // Without windows the whole section, header included, takes no room. The
    // contents collapse rather than the section hiding itself, so it keeps
    // following the provider and its owner decides when the tab is shown.
    header_->setVisible(!windows.empty());
    body_->setVisible(!windows.empty());
    layout()->setContentsMargins(windows.empty() ? QMargins() : QMargins(4, 12, 4, 2));
    if (windows.empty() || !calendar_) return;
    const Date now = clock_();
    for (const auto& w : windows) {
        rows_.push_back(UsagePresenter::row(w, threshold, now, *calendar_, icu::Locale::getDefault()));
        auto* view = new UsageRowView(rows_.back(), body_);
        list_->addWidget(view);
        rowWidgets_.push_back(view);
    }
}

}  // namespace tarnwick
