#include "MenuBar/PanelWindow.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTime>
#include <QVBoxLayout>

#include "MenuBar/PanelChromePresenter.h"
#include "MenuBar/PanelLayout.h"

namespace tarnwick {

namespace {

// Four segments, each its title under a badge pill; a click selects.
class TabBarWidget : public QWidget {
public:
    explicit TabBarWidget(PanelWindow* panel) : QWidget(panel), panel_(panel) {
        setFixedHeight(44);
        setMouseTracking(true);
    }

protected:
    QRectF segment(int i) const {
        const qreal w = width() / 4.0;
        return QRectF(i * w + 1, 1, w - 2, height() - 2);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const PanelTab selected = panel_->selectedTab ? panel_->selectedTab() : PanelTab::agents;
        const auto badges = panel_->badges ? panel_->badges() : std::map<PanelTab, PanelTabBadge>{};
        const QPalette& pal = panel_->theme();
        const bool dark = pal.color(QPalette::Window).lightness() < 128;
        for (int i = 0; i < 4; ++i) {
            const PanelTab tab = kPanelTabs[i];
            const QRectF r = segment(i);
            if (tab == selected) {
                p.setPen(Qt::NoPen);
                p.setBrush(dark ? QColor(255, 255, 255, 28) : QColor(26, 26, 26, 23));
                p.drawRoundedRect(r, 8, 8);
            }
            QFont f = font();
            f.setPixelSize(11);
            f.setWeight(tab == selected ? QFont::DemiBold : QFont::Medium);
            p.setFont(f);
            p.setPen(tab == selected ? pal.color(QPalette::WindowText) : pal.color(QPalette::PlaceholderText));
            p.drawText(r.adjusted(0, 18, 0, 0), Qt::AlignHCenter | Qt::AlignTop,
                       QString::fromStdString(panelTabTitle(tab)));
            auto it = badges.find(tab);
            if (it == badges.end() || (!it->second.text && !it->second.attention)) continue;
            QFont bf = font();
            bf.setPixelSize(9);
            bf.setBold(true);
            p.setFont(bf);
            const QString text = QString::fromStdString(it->second.displayText());
            const qreal w = std::max<qreal>(15, QFontMetricsF(bf).horizontalAdvance(text) + 6);
            const QRectF pill(r.center().x() - w / 2, 3, w, 15);
            p.setPen(Qt::NoPen);
            p.setBrush(it->second.attention ? QColor(230, 120, 20) : pal.color(QPalette::Highlight));
            p.drawRoundedRect(pill, 7.5, 7.5);
            p.setPen(Qt::white);
            p.drawText(pill, Qt::AlignCenter, text);
        }
    }
    void mousePressEvent(QMouseEvent* e) override {
        for (int i = 0; i < 4; ++i)
            if (segment(i).contains(e->position()) && panel_->selectTab) panel_->selectTab(kPanelTabs[i], false);
        update();
    }

private:
    PanelWindow* panel_;
};

// The margins leave room for the shadow the chrome draws.
constexpr int kLeft = int(PanelLayout::kMarginLeft), kRight = int(PanelLayout::kMarginRight),
              kTop = int(PanelLayout::kMarginTop), kBottom = int(PanelLayout::kMarginBottom);

QPushButton* footerButton(const QString& title, QWidget* parent) {
    auto* b = new QPushButton(title, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setObjectName("footer");
    return b;
}

}  // namespace

PanelWindow::PanelWindow(PanelState& state, PanelActions& actions)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint),
      theme_(QApplication::palette()),
      state_(state),
      actions_(actions) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName("Tarnwick");
    setFixedWidth(int(PanelLayout::kContentWidth) + kLeft + kRight);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(kLeft + 6, kTop + 6, kRight + 6, kBottom + 6);
    root->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(8, 8, 8, 10);
    header->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    name_ = new QLabel(this);
    name_->setObjectName("name");
    since_ = new QLabel(this);
    since_->setObjectName("secondary");
    texts->addWidget(name_);
    texts->addWidget(since_);
    header->addLayout(texts, 1);
    auto* chip = new QLabel("Unlocked", this);
    chip->setObjectName("chip");
    header->addWidget(chip);
    root->addLayout(header);

    lockButton_ = new QPushButton(this);
    lockButton_->setMinimumHeight(46);
    lockButton_->setCursor(Qt::PointingHandCursor);
    lockButton_->setObjectName("lock");
    auto* lockRow = new QHBoxLayout(lockButton_);
    lockRow->setContentsMargins(14, 0, 14, 0);
    lockRow->addStretch(1);
    keyCap_ = new QLabel(lockButton_);
    keyCap_->setObjectName("keycap");
    lockRow->addWidget(keyCap_, 0, Qt::AlignVCenter);
    connect(lockButton_, &QPushButton::clicked, this, [this] {
        const auto model = lockButtonModel(state_.isPasscodeConfigured, state_.lockShortcut);
        auto& act = model.action == LockButtonModel::Action::lockNow ? actions_.lockNow : actions_.setUpPasscode;
        if (act) act();
    });
    auto* lockWrap = new QHBoxLayout;
    lockWrap->setContentsMargins(4, 0, 4, 0);
    lockWrap->addWidget(lockButton_);
    root->addLayout(lockWrap);

    tabBar_ = new TabBarWidget(this);
    auto* tabWrap = new QHBoxLayout;
    tabWrap->setContentsMargins(4, 10, 4, 0);
    tabWrap->addWidget(tabBar_);
    root->addLayout(tabWrap);
    root->addStretch(1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(4, 8, 4, 2);
    footer->setSpacing(2);
    auto bind = [this](QPushButton* b, std::function<void()> PanelActions::*member) {
        connect(b, &QPushButton::clicked, this, [this, member] {
            if (actions_.*member) (actions_.*member)();
        });
    };
    auto* settings = footerButton("Settings…", this);
    auto* pair = footerButton("Pair iPhone…", this);
    auto* quit = footerButton("Quit", this);
    quit->setAccessibleName("Quit Tarnwick");
    bind(settings, &PanelActions::openSettings);
    bind(pair, &PanelActions::openPairing);
    bind(quit, &PanelActions::quit);
    footer->addWidget(settings);
    footer->addWidget(pair);
    footer->addStretch(1);
    footer->addWidget(quit);
    root->addLayout(footer);

    resize(width(), 300);
    applyStyles();
    refresh();
}

void PanelWindow::setTheme(const QPalette& theme) {
    theme_ = theme;
    applyStyles();
    update();
}

void PanelWindow::applyStyles() {
    // Style sheets resolve colours once and replace the widget's palette, so
    // the theme is kept here and the sheet rebuilt from it.
    const QPalette& pal = theme_;
    const bool dark = pal.color(QPalette::Window).lightness() < 128;
    const QString text = pal.color(QPalette::WindowText).name();
    const QString secondary = pal.color(QPalette::PlaceholderText).name();
    const QString accent = pal.color(QPalette::Highlight).name();
    const QString fill = dark ? "rgba(255,255,255,0.07)" : "rgba(26,26,26,0.055)";
    const QString fill2 = dark ? "rgba(255,255,255,0.11)" : "rgba(26,26,26,0.09)";
    setStyleSheet(QString("QLabel { color: %1; }"
                          "QLabel#name { font-size: 13px; font-weight: 600; }"
                          "QLabel#secondary { font-size: 11.5px; color: %2; }"
                          "QLabel#chip { background: %5; border-radius: 9px; padding: 2px 8px; font-size: 11px;"
                          " font-weight: 600; }"
                          "QPushButton#lock { background: %3; color: white; border: none; border-radius: 12px;"
                          " font-size: 14px; font-weight: 600; text-align: left; padding: 0 14px; }"
                          "QPushButton#lock:hover { border: 1px solid rgba(255,255,255,0.25); }"
                          "QLabel#keycap { background: rgba(255,255,255,0.22); color: white; border-radius: 5px;"
                          " padding: 2px 6px; font-size: 11px; font-weight: 600; }"
                          "QPushButton#footer { border: none; border-radius: 7px; padding: 6px 8px; font-size: 12px;"
                          " font-weight: 500; color: %2; background: transparent; }"
                          "QPushButton#footer:hover { background: %4; color: %1; }")
                      .arg(text, secondary, accent, fill, fill2));
}

QString PanelWindow::headerSubtitle() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(state_.unlockedSince.time_since_epoch());
    const QTime t = QDateTime::fromSecsSinceEpoch(secs.count()).time();
    return QString::fromStdString(unlockedSinceText(QLocale().toString(t, QLocale::ShortFormat).toStdString()));
}

void PanelWindow::refresh() {
    name_->setText(QString::fromStdString(state_.macName));
    since_->setText(headerSubtitle());
    const auto model = lockButtonModel(state_.isPasscodeConfigured, state_.lockShortcut);
    lockButton_->setText(QString::fromStdString(model.title));
    lockButton_->setAccessibleName(QString::fromStdString(model.accessibilityLabel));
    lockButton_->setAccessibleDescription(QString::fromStdString(model.accessibilityHint));
    keyCap_->setText(QString::fromStdString(model.keyCap));
    keyCap_->setVisible(!model.keyCap.empty());
    tabBar_->update();
}

void PanelWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF body = QRectF(rect()).adjusted(kLeft, kTop, -kRight, -kBottom);
    // A soft shadow under the chrome, in the margins kept for it.
    for (int i = 0; i < 8; ++i) {
        QColor c(0, 0, 0, 6);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(body.adjusted(-i, -i + 4, i, i + 4), 14 + i, 14 + i);
    }
    QColor bg = theme_.color(QPalette::Window);
    bg.setAlpha(246);
    p.setBrush(bg);
    p.setPen(QPen(theme_.color(QPalette::Mid), 0.5));
    p.drawRoundedRect(body, 14, 14);
}

void PanelWindow::keyPressEvent(QKeyEvent* event) {
    // Ctrl+1 to Ctrl+4 choose the tabs (Ctrl stands for the Command key here);
    // a focused child passes them on to the panel.
    if (event->modifiers() == Qt::ControlModifier && event->key() >= Qt::Key_1 && event->key() <= Qt::Key_4) {
        if (selectTab) selectTab(kPanelTabs[event->key() - Qt::Key_1], true);
        tabBar_->update();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        if (onCancel) onCancel();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool PanelWindow::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::WindowDeactivate && onResignKey) onResignKey();
    return handled;
}

}  // namespace tarnwick
