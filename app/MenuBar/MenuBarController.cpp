#include "MenuBar/MenuBarController.h"

#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>

#include "Defaults.h"
#include "MenuBar/PanelLayout.h"
#include "MenuBar/PanelWindow.h"
#include "MenuBar/StatusIcon.h"
#include "Metrics/MetricsSampler.h"
#include "Power/KeepAwakeController.h"
#include "Settings/AppSettings.h"

namespace tarnwick {

std::string PanelState::defaultMacName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "This Mac";
}

MenuBarController::MenuBarController(PanelState state, AppSettings& settings, AgentStatusProviding& agents,
                                     CompanionStatusProviding& companion, MetricsSampler& metrics, PanelActions actions)
    : state_(std::move(state)),
      settings_(settings),
      metrics_(metrics),
      tabs_(
          [&settings]() -> std::optional<std::string> {
              auto v = settings.defaults().value(kPanelTabKey);
              if (v && v->is_string()) return v->get<std::string>();
              return std::nullopt;
          },
          [&settings](const std::string& raw) { settings.defaults().setValue(kPanelTabKey, raw); }),
      agents_(agents),
      companion_(companion),
      actions_(std::move(actions)) {
    wrapActions();
    tray_ = std::make_unique<QSystemTrayIcon>();
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) statusItemClicked();
    });
    QPointer<MenuBarController> self(this);
    agentsToken_ = agents_.observe([self] {
        if (!self) return;
        self->refreshIcon();
        if (self->panel_) self->panel_->tabBar()->update();
    });
    refreshIcon();
    tray_->show();
}

MenuBarController::~MenuBarController() {
    agents_.unobserve(agentsToken_);
}

void MenuBarController::wrapActions() {
    auto wrap = [this](std::function<void()> PanelActions::*member) {
        panelActions_.*member = [this, member] {
            close(true);
            if (actions_.*member) (actions_.*member)();
        };
    };
    wrap(&PanelActions::lockNow);
    wrap(&PanelActions::setUpPasscode);
    wrap(&PanelActions::openSettings);
    wrap(&PanelActions::openPairing);
    wrap(&PanelActions::openPhoneSettings);
    wrap(&PanelActions::quit);
}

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
    return panel_ && panel_->isVisible();
}

void MenuBarController::makePanel() {
    panel_ = std::make_unique<PanelWindow>(state_, panelActions_);
    panel_->selectedTab = [this] { return tabs_.tab(); };
    panel_->selectTab = [this](PanelTab tab, bool fromKeyboard) {
        tabs_.select(tab, fromKeyboard, false, [this] { state_.expandedApproval.reset(); });
    };
    panel_->badges = [this] { return badges(); };
    panel_->onCancel = [this] { close(true); };
    panel_->onResignKey = [this] { close(true); };
}

void MenuBarController::open() {
    if (isLocked_) return;
    if (!panel_) makePanel();
    state_.lockShortcut.clear();
    for (const auto& s : settings_.lockShortcuts()) {
        if (s.isSet()) {
            state_.lockShortcut = s.displayText();
            break;
        }
    }
    // The tray's geometry where it tells us, else the pointer.
    QRect anchor = tray_->geometry();
    if (!anchor.isValid() || anchor.isEmpty()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect visible = screen->availableGeometry();
    using PanelLayout::Rect;
    const Rect a{double(anchor.x()), double(anchor.y()), double(anchor.width()), double(anchor.height())};
    const Rect v{double(visible.x()), double(visible.y()), double(visible.width()), double(visible.height())};
    state_.maxHeight = PanelLayout::maxHeight(a, v);
    panel_->refresh();
    const double measured = panel_->sizeHint().height() - PanelLayout::kMarginTop - PanelLayout::kMarginBottom;
    const double h = PanelLayout::contentHeight(measured, 0, state_.maxHeight);
    const auto placed = PanelLayout::place(a, v, h);
    panel_->setGeometry(
        QRect(int(placed.window.x), int(placed.window.y), int(placed.window.width), int(placed.window.height)));
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void MenuBarController::close(bool) {
    if (!isOpen()) return;
    panel_->hide();
    state_.expandedApproval.reset();
}

void MenuBarController::statusItemClicked() {
    if (isOpen())
        close(true);
    else
        open();
}

void MenuBarController::setKeepAwake(KeepAwakeController& keepAwake) {
    keepAwake_ = &keepAwake;
    QPointer<MenuBarController> self(this);
    // The companion sends keep-awake changes to the phone through the same
    // hook: keep it.
    keepAwake.onChange = [self, previous = std::move(keepAwake.onChange)] {
        if (previous) previous();
        if (!self) return;
        self->refreshIcon();
        if (self->panel_) self->panel_->tabBar()->update();
    };
    refreshIcon();
}

std::map<PanelTab, PanelTabBadge> MenuBarController::badges() const {
    std::map<PanelTab, PanelTabBadge> out;
    std::optional<int> threshold;
    if (usageAlertThreshold)
        if (auto t = usageAlertThreshold()) threshold = static_cast<int>(*t);
    if (auto b =
            PanelTabBadges::agents(agents_.activeCount(), agents_.approvalCount(), agents_.usageWindows(), threshold))
        out[PanelTab::agents] = *b;
    if (keepAwake_) {
        const auto& engine = keepAwake_->engine();
        if (auto b = PanelTabBadges::awake(
                {engine.isOn(), engine.sleepAt().has_value(), engine.lidClosed(), keepAwake_->sleepDisabled()}))
            out[PanelTab::awake] = *b;
    }
    if (auto b = PanelTabBadges::mac(metrics_.latest().thermal)) out[PanelTab::mac] = *b;
    return out;
}

AwakeBadge MenuBarController::awakeBadge() const {
    if (!keepAwake_) return AwakeBadge::none;
    if (keepAwake_->sleepDisabled()) return AwakeBadge::sleepDisabled;
    if (keepAwake_->engine().isOn()) return AwakeBadge::keepingAwake;
    return AwakeBadge::none;
}

StatusIconState MenuBarController::iconState() const {
    return StatusIconState::choose(isLocked_, agents_.activeCount());
}

QString MenuBarController::accessibilityText() const {
    return QString::fromStdString(statusIconLabel(iconState(), awakeBadge()));
}

void MenuBarController::refreshIcon() {
    const QColor tint = QApplication::palette().color(QPalette::WindowText);
    const ShownIcon wanted{iconState(), awakeBadge(), tint.rgba()};
    if (shownIcon_ == wanted) return;
    shownIcon_ = wanted;
    QIcon icon;
    for (int size : {16, 22, 32, 48})
        icon.addPixmap(QPixmap::fromImage(StatusIcon::image(wanted.state, wanted.badge, size, tint)));
    tray_->setIcon(icon);
    tray_->setToolTip(accessibilityText());
    ++iconUpdates_;
}

}  // namespace tarnwick
