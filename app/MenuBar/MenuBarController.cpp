#include "MenuBar/MenuBarController.h"

#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cmath>

#include "Defaults.h"
#include "MenuBar/PanelLayout.h"
#include "MenuBar/PanelTabBar.h"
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
        self->refreshBadges();
    });
    companionToken_ = companion_.observe([self] {
        if (self) self->refreshBadges();
    });
    connect(&metrics_, &MetricsSampler::changed, this, [this] { refreshBadges(); });
    refreshIcon();
    tray_->show();
}

MenuBarController::~MenuBarController() {
    agents_.unobserve(agentsToken_);
    companion_.unobserve(companionToken_);
    if (keepAwake_) keepAwake_->unobserve(keepAwakeToken_);
}

void MenuBarController::wrapActions() {
    // Every action closes the panel at once, without animation, before it acts.
    auto wrap = [this](std::function<void()> PanelActions::*member) {
        QPointer<MenuBarController> self(this);
        panelActions_.*member = [self, member] {
            if (!self) return;
            self->close(false);
            if (self->actions_.*member) (self->actions_.*member)();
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
    return panel_ && panel_->isVisible() && !isClosing_;
}

void MenuBarController::refreshBadges() {
    if (panel_ && panel_->isVisible()) panel_->view()->refresh();
}

void MenuBarController::makePanel() {
    panel_ = std::make_unique<PanelWindow>(state_, agents_, companion_, metrics_, panelActions_, sections_);
    PanelView* view = panel_->view();
    view->selectedTab = [this] { return tabs_.tab(); };
    view->selectTab = [this](PanelTab tab, bool fromKeyboard, bool reduceMotion) {
        return tabs_.select(tab, fromKeyboard, reduceMotion, [this] { state_.expandedApproval.reset(); });
    };
    view->badges = [this] { return badges(); };
    QPointer<MenuBarController> self(this);
    view->onHeightChanged = [self](double height) {
        if (self) self->contentHeightChanged(height);
    };
    panel_->onCancel = [self] {
        if (self) self->close(true);
    };
    panel_->onResignKey = [self] {
        if (self) self->close(true);
    };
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
    // The tray's geometry where it tells us, else the pointer.
    QRect anchor = tray_->geometry();
    if (!anchor.isValid() || anchor.isEmpty()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    metrics_.setWatched(true);
    if (!panel_) makePanel();
    isClosing_ = false;
    const QRect visible = screen->availableGeometry();
    using PanelLayout::Rect;
    const Rect a{double(anchor.x()), double(anchor.y()), double(anchor.width()), double(anchor.height())};
    const Rect v{double(visible.x()), double(visible.y()), double(visible.width()), double(visible.height())};
    state_.maxHeight = PanelLayout::maxHeight(a, v);
    panel_->view()->refresh();
    const double h = PanelLayout::contentHeight(panel_->view()->wantedHeight(), contentHeight_, state_.maxHeight);
    const auto placed = PanelLayout::place(a, v, h);
    opensUpward_ = placed.opensUpward;
    panel_->setGeometry(
        QRect(int(placed.window.x), int(placed.window.y), int(placed.window.width), int(placed.window.height)));
    // The content grows from the point under the icon on its near edge.
    panel_->anchor = QPointF(placed.anchorX, placed.opensUpward ? placed.window.height - PanelLayout::kMarginBottom
                                                                : PanelLayout::kMarginTop);
    // The controls read the setting from the window, as from their environment.
    const bool reduce = wantsReducedMotion();
    panel_->setProperty(kReduceMotionProperty, reduce);
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    panel_->animateIn(reduce);
}

void MenuBarController::close(bool animated) {
    if (!panel_ || !panel_->isVisible() || isClosing_) return;
    isClosing_ = true;
    metrics_.setWatched(false);
    QPointer<MenuBarController> self(this);
    auto completion = [self] {
        // An open() in between has cleared isClosing_: the panel stays.
        if (!self || !self->isClosing_) return;
        self->panel_->hide();
        self->isClosing_ = false;
        self->state_.expandedApproval.reset();
    };
    if (animated)
        panel_->animateOut(wantsReducedMotion(), completion);
    else
        completion();
}

void MenuBarController::statusItemClicked() {
    // A click during the closing animation opens the panel again.
    if (isOpen())
        close(true);
    else
        open();
}

void MenuBarController::contentHeightChanged(double height) {
    if (height <= 0) return;
    contentHeight_ = height;
    QPointer<MenuBarController> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->fitPanelToContent();
    });
}

void MenuBarController::fitPanelToContent() {
    if (!panel_ || !panel_->isVisible() || isClosing_) return;
    const QRect g = panel_->geometry();
    const PanelLayout::Rect current{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
    const double h = PanelLayout::contentHeight(contentHeight_, contentHeight_, state_.maxHeight);
    if (auto next = PanelLayout::refit(current, h, opensUpward_)) {
        panel_->setGeometry(QRect(int(next->x), int(next->y), int(next->width), int(std::lround(next->height))));
        if (opensUpward_) panel_->anchor.setY(next->height - PanelLayout::kMarginBottom);
    }
}

void MenuBarController::setKeepAwake(KeepAwakeController& keepAwake) {
    if (keepAwake_) keepAwake_->unobserve(keepAwakeToken_);
    keepAwake_ = &keepAwake;
    keepAwakeToken_ = keepAwake.observe([this] {
        refreshIcon();
        refreshBadges();
    });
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
    const CompanionStatus phone = companion_.companionStatus();
    const PhoneBadgeInput phoneInput{phone.isPaired(), phone.lockWhenWalkingAway,
                                     phone.proximity == CompanionProximity::bluetoothOff ||
                                         phone.proximity == CompanionProximity::bluetoothUnavailable,
                                     phone.walkAwayActivity.countdown() != nullptr};
    if (auto b = PanelTabBadges::iphone(phoneInput)) out[PanelTab::iphone] = *b;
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
    const StatusIconState state = iconState();
    const ShownIcon wanted{state, awakeBadge(), statusIconCount(state, settings_.showsAgentCountInMenuBar()),
                           tint.rgba()};
    if (shownIcon_ == wanted) return;
    shownIcon_ = wanted;
    QIcon icon;
    for (int size : {16, 22, 32, 48})
        icon.addPixmap(QPixmap::fromImage(StatusIcon::image(wanted.state, wanted.badge, size, tint, wanted.count)));
    tray_->setIcon(icon);
    tray_->setToolTip(accessibilityText());
    ++iconUpdates_;
}

}  // namespace tarnwick
