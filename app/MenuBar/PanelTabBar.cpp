#include "MenuBar/PanelTabBar.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QVariantAnimation>

#include "MenuBar/PanelSymbols.h"

namespace tarnwick {

namespace {

int indexOf(PanelTab tab) {
    for (int i = 0; i < 4; ++i)
        if (kPanelTabs[i] == tab) return i;
    return 0;
}

QString keyOf(PanelTab tab) {
    return QString::number(indexOf(tab) + 1);
}

}  // namespace

QString panelTabSymbol(PanelTab tab) {
    switch (tab) {
        case PanelTab::agents:
            return "terminal";
        case PanelTab::awake:
            return "cup.and.saucer";
        case PanelTab::mac:
            return "laptopcomputer";
        case PanelTab::iphone:
            return "iphone";
    }
    return "terminal";
}

QString panelTabHelp(PanelTab tab, const std::optional<PanelTabBadge>& badge) {
    QString help = QString::fromStdString(panelTabTitle(tab)) + " (Ctrl+" + keyOf(tab) + ")";
    if (badge) help += " · " + QString::fromStdString(badge->spoken);
    return help;
}

// ---- BadgeView --------------------------------------------------------------

BadgeView::BadgeView(QWidget* parent) : QWidget(parent) {
    setFont(PanelColor::font(9, QFont::Bold));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString());
}

void BadgeView::setBadge(const PanelTabBadge& badge) {
    badge_ = badge;
    resize(sizeHint());
    update();
}

QSize BadgeView::sizeHint() const {
    const QString text = QString::fromStdString(badge_.displayText());
    return {std::max(15, QFontMetrics(font()).horizontalAdvance(text) + 6), 15};
}

void BadgeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const PanelColors c = PanelColor::of(this);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(badge_.attention ? c.primary : c.textBackground);
    p.setPen(QPen(c.primary, 1));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(badge_.attention ? c.textBackground : c.primary);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, QString::fromStdString(badge_.displayText()));
}

// ---- PanelTabSegment --------------------------------------------------------

PanelTabSegment::PanelTabSegment(PanelTab tab, QWidget* parent) : PressableButton(0.97, parent), tab_(tab) {
    setText(QString::fromStdString(panelTabTitle(tab)));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(42);
    pill_ = new BadgeView(this);
    pill_->hide();
    present(false, std::nullopt);
}

bool PanelTabSegment::showsPill() const {
    return !pill_->isHidden();
}

void PanelTabSegment::present(bool selected, const std::optional<PanelTabBadge>& badge) {
    selected_ = selected;
    setHoverFill(8, selected ? PanelFill::clear : PanelFill::fill);
    const bool pill = badge && (badge->text || badge->attention);
    if (badge) pill_->setBadge(*badge);
    pill_->setVisible(pill);
    setAccessibleName(QString::fromStdString(panelTabAccessibilityLabel(tab_, badge)));
    setAccessibleDescription("Control " + keyOf(tab_));
    setToolTip(panelTabHelp(tab_, badge));
    resizeEvent(nullptr);
    update();
}

void PanelTabSegment::resizeEvent(QResizeEvent*) {
    // The symbol's 22 x 16 box sits centred above the title; the pill at its
    // top-trailing corner, 9 right and 4 up.
    const qreal boxLeft = (width() - 22) / 2.0, boxTop = (height() - 16 - 2 - 14) / 2.0;
    pill_->move(int(boxLeft + 22 + 9 - pill_->width()), int(boxTop - 4));
}

void PanelTabSegment::paintContent(QPainter& p, const PanelColors& c) {
    const QColor ink = selected_ ? c.primary : c.secondary;
    const qreal boxTop = (height() - 16 - 2 - 14) / 2.0;
    PanelSymbols::draw(p, panelTabSymbol(tab_), QRectF((width() - 22) / 2.0, boxTop, 22, 16), ink,
                       selected_ ? 1.9 : 1.5);
    p.setPen(ink);
    p.setFont(PanelColor::font(11, selected_ ? QFont::DemiBold : QFont::Medium));
    p.drawText(QRectF(0, boxTop + 18, width(), 14), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

// ---- PanelTabBar ------------------------------------------------------------

PanelTabBar::PanelTabBar(Select select, QWidget* parent) : QWidget(parent), select_(std::move(select)) {
    setAccessibleName("Panel sections");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    for (int i = 0; i < 4; ++i) {
        const PanelTab tab = kPanelTabs[i];
        auto* seg = new PanelTabSegment(tab, this);
        segments_[std::size_t(i)] = seg;
        row->addWidget(seg, 1);
        connect(seg, &QAbstractButton::clicked, this, [this, tab] {
            if (select_) select_(tab, false);
        });
        // Ctrl+digit wherever the focus is inside the panel window.
        auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i)), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, tab] {
            if (select_) select_(tab, true);
        });
    }
    slide_ = new QVariantAnimation(this);
    slide_->setDuration(160);
    slide_->setEasingCurve(QEasingCurve::OutCubic);
    connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        highlight_ = v.toRectF();
        update();
    });
    present(PanelTab::agents, {}, false);
}

PanelTabSegment* PanelTabBar::segment(PanelTab tab) const {
    return segments_[std::size_t(indexOf(tab))];
}

QRectF PanelTabBar::segmentRect(PanelTab tab) const {
    return QRectF(segment(tab)->geometry());
}

void PanelTabBar::present(PanelTab selected, const std::map<PanelTab, PanelTabBadge>& badges, bool animated) {
    const bool moved = selected != selected_;
    selected_ = selected;
    for (auto* seg : segments_) {
        auto it = badges.find(seg->tab());
        seg->present(seg->tab() == selected,
                     it == badges.end() ? std::optional<PanelTabBadge>{} : std::optional<PanelTabBadge>{it->second});
    }
    const QRectF target = segmentRect(selected);
    if (moved && animated && !highlight_.isEmpty()) {
        slide_->stop();
        slide_->setStartValue(highlight_);
        slide_->setEndValue(target);
        slide_->start();
    } else if (slide_->state() != QAbstractAnimation::Running) {
        highlight_ = target;
    }
    update();
}

void PanelTabBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (layout()) layout()->activate();
    slide_->stop();
    highlight_ = segmentRect(selected_);
}

void PanelTabBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const PanelColors c = PanelColor::of(this);
    p.setPen(Qt::NoPen);
    p.setBrush(c.fill);
    p.drawRoundedRect(QRectF(rect()), 10, 10);
    if (highlight_.isEmpty()) return;
    // A hairline shadow half a pixel below (only where it shows past the
    // highlight, which is translucent), then the highlight.
    QPainterPath body, shadow;
    body.addRoundedRect(highlight_, 8, 8);
    shadow.addRoundedRect(highlight_.translated(0, 0.5).adjusted(-0.5, -0.5, 0.5, 0.5), 8.5, 8.5);
    p.fillPath(shadow.subtracted(body), QColor(0, 0, 0, 46));
    p.fillPath(body, c.fill3);
}

}  // namespace tarnwick
