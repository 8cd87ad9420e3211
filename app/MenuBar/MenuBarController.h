#pragma once
// The tray item and the panel it opens. The icon is the padlock for the lock
// state and the agents; its tooltip says the same. A click opens the panel
// beside the icon (at the pointer where the tray gives no geometry) and a
// second click, Escape, losing the focus or any panel action closes it.
// Locking closes it at once; while locked it does not open. Where the desktop
// has no tray the controller still exists (and says so in the log); the icon
// appears if a tray shows up. GUI thread only.

#include <QImage>
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "MenuBar/PanelSections.h"
#include "MenuBar/PanelState.h"
#include "MenuBar/PanelTabBadge.h"
#include "MenuBar/PanelTabSelection.h"
#include "MenuBar/StatusIconState.h"
#include "MenuBar/StatusProviders.h"

class QSystemTrayIcon;

namespace tarnwick {

class AppSettings;
class KeepAwakeController;
class MetricsSampler;
class PanelWindow;

class MenuBarController : public QObject {
    Q_OBJECT
public:
    MenuBarController(PanelState state, AppSettings& settings, AgentStatusProviding& agents,
                      CompanionStatusProviding& companion, MetricsSampler& metrics, PanelActions actions);
    ~MenuBarController() override;

    PanelState& state() { return state_; }
    bool isLocked() const { return isLocked_; }
    void setIsLocked(bool locked);
    // Open: shown and not closing.
    bool isOpen() const;
    bool isClosing() const { return isClosing_; }

    // The keep-awake mark beside the padlock follows this controller (it
    // must outlive this one); without it there is no mark.
    void setKeepAwake(KeepAwakeController& keepAwake);
    // The usage threshold the agents tab's badge marks; none until given.
    std::function<std::optional<std::int64_t>()> usageAlertThreshold;
    // Whether the desktop asks for reduced motion; read on every open and
    // close. None: full motion.
    std::function<bool()> reduceMotion;
    // The sections of each tab; set before the panel is first opened.
    void setSections(PanelSections sections) { sections_ = std::move(sections); }
    AwakeBadge awakeBadge() const;
    std::map<PanelTab, PanelTabBadge> badges() const;
    PanelTab selectedTab() const { return tabs_.tab(); }

    void open();
    void close(bool animated);
    // Redraws the icon when its state or mark changed (each change is D-Bus traffic).
    void refreshIcon();
    void statusItemClicked();

    QSystemTrayIcon* statusItem() const { return tray_.get(); }
    PanelWindow* panel() const { return panel_.get(); }
    // The accessible text of the icon (what a screen reader says).
    QString accessibilityText() const;
    StatusIconState iconState() const;
    // How many times the tray's icon was set.
    int iconUpdates() const { return iconUpdates_; }

private:
    void makePanel();
    void wrapActions();
    void contentHeightChanged(double height);
    void refreshBadges();
    void fitPanelToContent();
    bool wantsReducedMotion() const { return reduceMotion && reduceMotion(); }

    PanelState state_;
    AppSettings& settings_;
    MetricsSampler& metrics_;
    PanelTabSelection tabs_;
    AgentStatusProviding& agents_;
    CompanionStatusProviding& companion_;
    PanelSections sections_;
    PanelActions actions_;
    PanelActions panelActions_;  // each closes the panel before it acts
    bool isLocked_ = false;
    bool isClosing_ = false;
    bool opensUpward_ = false;
    double contentHeight_ = 0;  // the last positive height the content asked for
    std::unique_ptr<PanelWindow> panel_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    KeepAwakeController* keepAwake_ = nullptr;
    int keepAwakeToken_ = 0;
    struct ShownIcon {
        StatusIconState state;
        AwakeBadge badge;
        std::optional<int> count;
        QRgb tint;
        bool operator==(const ShownIcon&) const = default;
    };
    std::optional<ShownIcon> shownIcon_;
    int agentsToken_ = 0;
    int companionToken_ = 0;
    int iconUpdates_ = 0;
};

}  // namespace tarnwick
