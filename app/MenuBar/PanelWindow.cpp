#include "MenuBar/PanelWindow.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTime>
#include <QVBoxLayout>

#include "MenuBar/PanelChromePresenter.h"
#include "MenuBar/PanelLayout.h"

namespace tarnwick {

namespace {

// The margins leave room for the shadow the chrome draws.
constexpr int kLeft = int(PanelLayout::kMarginLeft), kRight = int(PanelLayout::kMarginRight),
              kTop = int(PanelLayout::kMarginTop), kBottom = int(PanelLayout::kMarginBottom);

QPushButton* footerButton(const QString& title, QWidget* parent) {
    auto* b = new QPushButton(title, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        "QPushButton { border: none; border-radius: 7px; padding: 6px 8px; font-size: 12px; font-weight: 500;"
        " color: palette(placeholder-text); }"
        "QPushButton:hover { background: rgba(128,128,128,0.14); color: palette(text); }");
    return b;
}

}  // namespace

PanelWindow::PanelWindow(PanelState& state, PanelActions& actions)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint),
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
    name_->setStyleSheet("font-size: 13px; font-weight: 600;");
    since_ = new QLabel(this);
    since_->setStyleSheet("font-size: 11.5px; color: palette(placeholder-text);");
    texts->addWidget(name_);
    texts->addWidget(since_);
    header->addLayout(texts, 1);
    auto* chip = new QLabel("Unlocked", this);
    chip->setStyleSheet(
        "background: rgba(128,128,128,0.18); border-radius: 9px; padding: 2px 8px; font-size: 11px;"
        " font-weight: 600;");
    header->addWidget(chip);
    root->addLayout(header);

    lockButton_ = new QPushButton(this);
    lockButton_->setMinimumHeight(46);
    lockButton_->setCursor(Qt::PointingHandCursor);
    lockButton_->setStyleSheet(
        "QPushButton { background: palette(highlight); color: white; border: none; border-radius: 12px;"
        " font-size: 14px; font-weight: 600; text-align: left; padding: 0 14px; }"
        "QPushButton:hover { background: palette(highlight); border: 1px solid rgba(255,255,255,0.25); }");
    auto* lockRow = new QHBoxLayout(lockButton_);
    lockRow->setContentsMargins(14, 0, 14, 0);
    lockRow->addStretch(1);
    keyCap_ = new QLabel(lockButton_);
    keyCap_->setStyleSheet(
        "background: rgba(255,255,255,0.22); color: white; border-radius: 5px; padding: 2px 6px; font-size: 11px;"
        " font-weight: 600;");
    lockRow->addWidget(keyCap_);
    connect(lockButton_, &QPushButton::clicked, this, [this] {
        const auto model = lockButtonModel(state_.isPasscodeConfigured, state_.lockShortcut);
        auto& act = model.action == LockButtonModel::Action::lockNow ? actions_.lockNow : actions_.setUpPasscode;
        if (act) act();
    });
    auto* lockWrap = new QHBoxLayout;
    lockWrap->setContentsMargins(4, 0, 4, 0);
    lockWrap->addWidget(lockButton_);
    root->addLayout(lockWrap);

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
    refresh();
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
    QColor bg = palette().color(QPalette::Window);
    bg.setAlpha(246);
    p.setBrush(bg);
    p.setPen(QPen(palette().color(QPalette::Mid), 0.5));
    p.drawRoundedRect(body, 14, 14);
}

void PanelWindow::keyPressEvent(QKeyEvent* event) {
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
