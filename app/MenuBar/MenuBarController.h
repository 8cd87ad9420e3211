#pragma once
// The status item: a tray icon whose menu is the panel's way in to locking,
// settings, pairing and quitting. Where the desktop has no tray the controller
// still exists (and says so in the log); the icon appears if a tray shows up.
// GUI thread only.

#include <QObject>
#include <memory>

#include "MenuBar/PanelState.h"
#include "MenuBar/StatusProviders.h"

class QMenu;
class QSystemTrayIcon;

namespace tarnwick {

class AppSettings;
class MetricsSampler;

class MenuBarController : public QObject {
    Q_OBJECT
public:
    MenuBarController(PanelState state, AppSettings& settings, AgentStatusProviding& agents,
                      CompanionStatusProviding& companion, MetricsSampler& metrics, PanelActions actions);
    ~MenuBarController() override;

    PanelState& state() { return state_; }
    bool isLocked() const { return isLocked_; }
    void setIsLocked(bool locked);
    bool isOpen() const;

    void open();
    void close(bool animated);
    void refreshIcon();
    void statusItemClicked();

    QSystemTrayIcon* statusItem() const { return tray_.get(); }
    // The accessible text of the icon (what a screen reader says).
    QString accessibilityText() const;

private:
    PanelState state_;
    AppSettings& settings_;
    AgentStatusProviding& agents_;
    [[maybe_unused]] CompanionStatusProviding& companion_;
    PanelActions actions_;
    bool isLocked_ = false;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace tarnwick
