#include "MenuBar/PanelView.h"

#include <QDateTime>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "Companion/PairingPresenter.h"
#include "MenuBar/PanelLayout.h"
#include "MenuBar/PanelSymbols.h"
#include "MenuBar/PanelTabBar.h"
#include "MenuBar/StatusProviders.h"

namespace tarnwick {

namespace {

constexpr int kRootInset = 6;

// The machine's symbol in a filled circle, beside its name.
class HeaderMark : public QWidget {
public:
    explicit HeaderMark(QWidget* parent) : QWidget(parent) { setFixedSize(30, 30); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const PanelColors c = PanelColor::of(this);
        p.setPen(Qt::NoPen);
        p.setBrush(c.fill2);
        p.drawEllipse(QRectF(rect()));
        PanelSymbols::draw(p, "laptopcomputer", QRectF(7.5, 7.5, 15, 15), c.primary);
    }
};

// The footer's row with its hairline along the top.
class FooterRow : public QWidget {
public:
    explicit FooterRow(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRectF(0, 0, width(), 0.5), PanelColor::of(this).separator);
    }
};

void drawKeyCap(QPainter& p, const QRectF& r, const QString& text) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 51));
    p.drawRoundedRect(r, 4, 4);
    p.setPen(Qt::white);
    p.setFont(PanelColor::font(11.5, QFont::Medium));
    p.drawText(r, Qt::AlignCenter, text);
}

}  // namespace

// ---- LockNowButton ----------------------------------------------------------

LockNowButton::LockNowButton(QWidget* parent) : PressableButton(0.97, parent) {
    setFont(PanelColor::font(14, QFont::DemiBold));
    setMinimumHeight(46);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void LockNowButton::setModel(const LockButtonModel& model) {
    model_ = model;
    setText(QString::fromStdString(model.title));
    setAccessibleName(QString::fromStdString(model.accessibilityLabel));
    setAccessibleDescription(QString::fromStdString(model.accessibilityHint));
    update();
}

void LockNowButton::paintContent(QPainter& p, const PanelColors& c) {
    const QRectF r = QRectF(rect()).adjusted(0, 0, 0, -1.5);
    QColor glow = c.accent;
    glow.setAlphaF(0.35f);
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawRoundedRect(r.translated(0, 1), 12, 12);
    p.setBrush(c.accent);
    p.drawRoundedRect(r, 12, 12);
    if (hovering()) {
        p.setBrush(QColor(255, 255, 255, 20));
        p.drawRoundedRect(r, 12, 12);
    }
    QLinearGradient rim(r.topLeft(), r.bottomLeft());
    rim.setColorAt(0, QColor(255, 255, 255, 64));
    rim.setColorAt(0.5, QColor(255, 255, 255, 0));
    p.setPen(QPen(QBrush(rim), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 11.5, 11.5);

    const bool lockNow = model_.action == LockButtonModel::Action::lockNow;
    const qreal symbol = lockNow ? 16 : 15;
    qreal x = 14;
    PanelSymbols::draw(p, lockNow ? "lock.fill" : "key.fill", QRectF(x, (r.height() - symbol) / 2, symbol, symbol),
                       Qt::white, 1.9);
    x += symbol + 10;
    qreal right = r.width() - 14;
    if (!model_.keyCap.empty()) {
        const QString cap = QString::fromStdString(model_.keyCap);
        const qreal w = QFontMetricsF(PanelColor::font(11.5, QFont::Medium)).horizontalAdvance(cap) + 12;
        const QRectF capBox(right - w, (r.height() - 20) / 2, w, 20);
        drawKeyCap(p, capBox, cap);
        right = capBox.left() - 10;
    }
    p.setPen(Qt::white);
    p.setFont(font());
    p.drawText(QRectF(x, 0, std::max<qreal>(0, right - x), r.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---- FooterButton -----------------------------------------------------------

FooterButton::FooterButton(const QString& title, const QString& symbol, QWidget* parent)
    : PressableButton(0.96, parent), symbol_(symbol) {
    setText(title);
    setAccessibleName(title);
    setFont(PanelColor::font(12, QFont::Medium));
    setHoverFill(7, PanelFill::fill);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

QSize FooterButton::sizeHint() const {
    const QFontMetricsF fm(font());
    return {int(std::ceil(8 + 13 + 6 + fm.horizontalAdvance(text()) + 8)) + 1, int(std::ceil(fm.height())) + 12};
}

void FooterButton::paintContent(QPainter& p, const PanelColors& c) {
    const QColor ink = hovering() ? c.primary : c.secondary;
    PanelSymbols::draw(p, symbol_, QRectF(8, (height() - 13) / 2.0, 13, 13), ink);
    p.setPen(ink);
    p.setFont(font());
    p.drawText(QRectF(8 + 13 + 6, 0, width() - 8 - 13 - 6, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---- PanelView --------------------------------------------------------------

PanelView::PanelView(PanelState& state, AgentStatusProviding& agents, CompanionStatusProviding& companion,
                     MetricsSampler& metrics, const PanelActions& actions, const PanelSections& sections,
                     QWidget* parent)
    : QWidget(parent), state_(state), context_{state, agents, companion, metrics, actions}, sections_(sections) {
    setFixedWidth(int(PanelLayout::kContentWidth));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(kRootInset, kRootInset, kRootInset, kRootInset);
    root->setSpacing(0);

    chrome_ = new QWidget(this);
    auto* chrome = new QVBoxLayout(chrome_);
    chrome->setContentsMargins(0, 0, 0, 0);
    chrome->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(8, 8, 8, 10);
    header->setSpacing(10);
    header->addWidget(new HeaderMark(chrome_));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    name_ = new PanelText(QString(), 13, QFont::DemiBold, PanelTone::primary, chrome_);
    since_ = new PanelText(QString(), 11.5, QFont::Normal, PanelTone::secondary, chrome_);
    texts->addWidget(name_);
    texts->addWidget(since_);
    // The row's spacing (10) already keeps the chip at least 8 off the texts.
    header->addLayout(texts, 1);
    header->addWidget(new PanelChip("Unlocked", "lock.open", PanelChip::Style::neutral, chrome_));
    chrome->addLayout(header);

    lockButton_ = new LockNowButton(chrome_);
    connect(lockButton_, &QAbstractButton::clicked, this, [this] {
        const auto& act = lockButton_->model().action == LockButtonModel::Action::lockNow
                              ? context_.actions.lockNow
                              : context_.actions.setUpPasscode;
        if (act) act();
    });
    auto* lockWrap = new QHBoxLayout;
    lockWrap->setContentsMargins(4, 0, 4, 0);
    lockWrap->addWidget(lockButton_);
    chrome->addLayout(lockWrap);

    tabBar_ = new PanelTabBar([this](PanelTab tab, bool fromKeyboard) { chooseTab(tab, fromKeyboard); }, chrome_);
    auto* tabWrap = new QHBoxLayout;
    tabWrap->setContentsMargins(4, 10, 4, 0);
    tabWrap->addWidget(tabBar_);
    chrome->addLayout(tabWrap);
    root->addWidget(chrome_);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidgetResizable(true);
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    content_ = new QWidget;
    content_->setAutoFillBackground(false);
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(0, 0, 0, 4);
    contentLayout_->setSpacing(0);
    contentLayout_->setSizeConstraint(QLayout::SetMinAndMaxSize);
    scroll_->setWidget(content_);
    content_->installEventFilter(this);
    root->addWidget(scroll_);

    footerRow_ = new FooterRow(this);
    auto* footer = new QHBoxLayout(footerRow_);
    footer->setContentsMargins(4, 8, 4, 2);
    footer->setSpacing(2);
    footer_[0] = new FooterButton("Settings…", "gearshape", footerRow_);
    footer_[1] = new FooterButton("Pair iPhone…", "qrcode", footerRow_);
    footer_[2] = new FooterButton("Quit", "power", footerRow_);
    footer_[2]->setAccessibleName("Quit Tarnwick");
    footer->addWidget(footer_[0]);
    footer->addWidget(footer_[1]);
    footer->addStretch(1);
    footer->addWidget(footer_[2]);
    root->addWidget(footerRow_);

    using Member = std::function<void()> PanelActions::*;
    const std::pair<FooterButton*, Member> bindings[] = {{footer_[0], &PanelActions::openSettings},
                                                         {footer_[1], &PanelActions::openPairing},
                                                         {footer_[2], &PanelActions::quit}};
    for (auto [button, member] : bindings)
        connect(button, &QAbstractButton::clicked, this, [this, member] {
            if (context_.actions.*member) (context_.actions.*member)();
        });
    // Ctrl stands in for the Command key: Ctrl+, and Ctrl+Q.
    for (auto [key, member] :
         {std::pair<QKeySequence, Member>{QKeySequence(Qt::CTRL | Qt::Key_Comma), &PanelActions::openSettings},
          std::pair<QKeySequence, Member>{QKeySequence(Qt::CTRL | Qt::Key_Q), &PanelActions::quit}}) {
        auto* shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, member] {
            if (context_.actions.*member) (context_.actions.*member)();
        });
    }
}

bool PanelView::handleShortcutKey(int key, Qt::KeyboardModifiers modifiers) {
    if (modifiers != Qt::ControlModifier) return false;
    if (key >= Qt::Key_1 && key <= Qt::Key_4) {
        chooseTab(kPanelTabs[key - Qt::Key_1], true);
        return true;
    }
    if (key != Qt::Key_Comma && key != Qt::Key_Q) return false;
    const auto& act = key == Qt::Key_Comma ? context_.actions.openSettings : context_.actions.quit;
    if (act) act();
    return true;
}

QString PanelView::headerTitle() const {
    return QString::fromStdString(state_.macName);
}

QString PanelView::headerSubtitle() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(state_.unlockedSince.time_since_epoch());
    const QTime t = QDateTime::fromSecsSinceEpoch(secs.count()).time();
    // The locale's short time, without seconds (some locales put them in).
    QString format = QLocale().timeFormat(QLocale::ShortFormat);
    format.remove(QRegularExpression("[:.]ss?"));
    return QString::fromStdString(unlockedSinceText(QLocale().toString(t, format).toStdString()));
}

void PanelView::refresh() {
    name_->setText(headerTitle());
    since_->setText(headerSubtitle());
    lockButton_->setModel(lockButtonModel(state_.isPasscodeConfigured, state_.lockShortcut));
    // Offered where the phone section offers it, by the same rule.
    footer_[1]->setVisible(PairingPresenter::linkCanPair(context_.companion.companionStatus()));
    const PanelTab tab = selectedTab ? selectedTab() : PanelTab::agents;
    tabBar_->present(tab, badges ? badges() : std::map<PanelTab, PanelTabBadge>{}, false);
    if (!builtOnce_ || tab != shownTab_) rebuildSections();
    applyHeight();
}

void PanelView::chooseTab(PanelTab tab, bool fromKeyboard) {
    if (!selectTab) return;
    const auto change = selectTab(tab, fromKeyboard, reducesMotion(this));
    if (!change.changed) return;
    tabBar_->present(tab, badges ? badges() : std::map<PanelTab, PanelTabBadge>{}, change.animated);
    rebuildSections();
    // The new content fades in; the old one is already gone.
    if (!reducesMotion(this) && isVisible()) {
        auto* fade = new QGraphicsOpacityEffect(content_);
        fade->setOpacity(0);
        content_->setGraphicsEffect(fade);
        auto* anim = new QPropertyAnimation(fade, "opacity", fade);
        anim->setDuration(160);
        anim->setEasingCurve(QEasingCurve::OutCubic);
        anim->setStartValue(0.0);
        anim->setEndValue(1.0);
        QPointer<QWidget> content(content_);
        connect(anim, &QPropertyAnimation::finished, content_, [content] {
            if (content) content->setGraphicsEffect(nullptr);
        });
        anim->start();
    }
    applyHeight();
}

void PanelView::rebuildSections() {
    // Out of the layout at once, destroyed once control is back in the event
    // loop: the change may come from inside one of these very sections.
    for (QWidget* w : sectionWidgets_) {
        w->hide();
        contentLayout_->removeWidget(w);
        w->deleteLater();
    }
    sectionWidgets_.clear();
    shownTab_ = selectedTab ? selectedTab() : PanelTab::agents;
    builtOnce_ = true;
    sectionWidgets_ = sections_.make(shownTab_, context_, content_);
    for (QWidget* w : sectionWidgets_) {
        contentLayout_->addWidget(w);
        // A section that hid itself (it has nothing to show now) stays hidden.
        if (!(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))) w->show();
    }
    scroll_->verticalScrollBar()->setValue(0);
}

bool PanelView::fading() const {
    return content_->graphicsEffect() != nullptr;
}

double PanelView::chromeHeight() const {
    return chrome_->sizeHint().height() + footerRow_->sizeHint().height();
}

double PanelView::sectionsHeight() const {
    const int width = int(PanelLayout::kContentWidth) - 2 * kRootInset;
    if (contentLayout_->hasHeightForWidth()) return contentLayout_->totalHeightForWidth(width);
    return contentLayout_->totalSizeHint().height();
}

double PanelView::scrollHeight() const {
    return PanelLayout::scrollAreaHeight(state_.maxHeight, chromeHeight(), sectionsHeight());
}

double PanelView::wantedHeight() const {
    return chromeHeight() + scrollHeight() + 2 * kRootInset;
}

void PanelView::applyHeight() {
    heightQueued_ = false;
    const double area = scrollHeight();
    scroll_->setFixedHeight(int(std::lround(area)));
    // Content that fits never scrolls (nor shows a bar); taller content does.
    scroll_->setVerticalScrollBarPolicy(sectionsHeight() > area + 0.5 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    const double wanted = wantedHeight();
    if (wanted != lastHeight_) {
        lastHeight_ = wanted;
        if (onHeightChanged) onHeightChanged(wanted);
    }
}

bool PanelView::eventFilter(QObject* watched, QEvent* event) {
    // A section that grows or shrinks asks for a new layout; the panel follows
    // on the next turn, after the pass that changed it.
    if (watched == content_ && event->type() == QEvent::LayoutRequest && !heightQueued_) {
        heightQueued_ = true;
        QPointer<PanelView> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self) self->applyHeight();
        });
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tarnwick
