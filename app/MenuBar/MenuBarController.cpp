#include "MenuBar/MenuBarController.h"

#include <unistd.h>

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "Settings/AppSettings.h"

namespace tarnwick {

std::string PanelState::defaultMacName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "This Mac";
}

namespace {

QIcon drawIcon(bool locked) {
    QPixmap pix(32, 32);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(230, 230, 230), 3);
    p.setPen(pen);
    // Shackle, closed while locked.
    p.drawArc(QRectF(9, locked ? 4 : 1, 14, 16), 0, 180 * 16);
    p.drawLine(QPointF(9, locked ? 12 : 9), QPointF(9, 15));
    if (locked) p.drawLine(QPointF(23, 12), QPointF(23, 15));
    p.setBrush(QColor(230, 230, 230));
    p.drawRoundedRect(QRectF(6, 15, 20, 14), 3, 3);
    return QIcon(pix);
}

}  // namespace

MenuBarController::MenuBarController(PanelState state, AppSettings& settings, AgentStatusProviding& agents,
                                     CompanionStatusProviding& companion, MetricsSampler&, PanelActions actions)
    : state_(std::move(state)),
      settings_(settings),
      agents_(agents),
      companion_(companion),
      actions_(std::move(actions)) {
    menu_ = std::make_unique<QMenu>();
    auto add = [this](const char* title, std::function<void()>* action) {
        menu_->addAction(title, this, [action] {
            if (*action) (*action)();
        });
    };
    add("Lock Now", &actions_.lockNow);
    add("Set Up Password…", &actions_.setUpPasscode);
    add("Settings…", &actions_.openSettings);
    add("Pair iPhone…", &actions_.openPairing);
    add("iPhone Settings…", &actions_.openPhoneSettings);
    menu_->addSeparator();
    add("Quit Tarnwick", &actions_.quit);

    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) statusItemClicked();
    });
    refreshIcon();
    tray_->show();
}

MenuBarController::~MenuBarController() = default;

void MenuBarController::setIsLocked(bool locked) {
    if (locked == isLocked_) return;
    isLocked_ = locked;
    if (locked)
        close(false);
    else
        state_.unlockedSince = std::chrono::system_clock::now();
    refreshIcon();
}

bool MenuBarController::isOpen() const {
    return menu_->isVisible();
}

void MenuBarController::open() {
    if (isLocked_) return;
    state_.lockShortcut.clear();
    for (const auto& s : settings_.lockShortcuts()) {
        if (s.isSet()) {
            state_.lockShortcut = s.displayText();
            break;
        }
    }
    menu_->popup(QCursor::pos());
}

void MenuBarController::close(bool) {
    if (menu_->isVisible()) menu_->hide();
}

void MenuBarController::statusItemClicked() {
    if (isOpen())
        close(true);
    else
        open();
}

QString MenuBarController::accessibilityText() const {
    QString text = isLocked_ ? "Tarnwick, locked" : "Tarnwick";
    if (settings_.showsAgentCountInMenuBar()) {
        int n = agents_.activeCount();
        if (n > 0) text += QString(", %1 active agent%2").arg(n).arg(n == 1 ? "" : "s");
    }
    return text;
}

void MenuBarController::refreshIcon() {
    tray_->setIcon(drawIcon(isLocked_));
    tray_->setToolTip(accessibilityText());
}

}  // namespace tarnwick
