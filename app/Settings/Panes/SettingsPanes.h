#pragma once
// The pages this folder makes for the settings window (iPhone, Agents,
// Alerts), as the window's per-pane factories over the running app's
// services. Each page is made fresh when its pane is selected.

#include <functional>
#include <string>

#include "Settings/SettingsWindowController.h"

namespace tarnwick {

class AgentBridge;
class AlertSettingsStore;
class AppLauncher;
class CompanionStatusProviding;
class DesktopNotifier;
class ShortcutsRunner;

struct SettingsPaneServices {
    // The current companion provider; asked each time the iPhone page is made.
    std::function<CompanionStatusProviding&()> companion;
    AgentBridge& agentBridge;
    AlertSettingsStore& alerts;
    const DesktopNotifier& notifier;
    AppLauncher& launcher;
    ShortcutsRunner& shortcuts;
    // The tarnwick-hook the agents are to run.
    std::string helperPath;
    // Where "send approval requests to iPhone" lives (the companion
    // controller); without both, an in-memory stand-in that is never stored.
    std::function<bool()> sendsApprovalsToPhone;
    std::function<void(bool)> setSendsApprovalsToPhone;
};

// Every service must outlive the settings window.
void addSettingsPanes(SettingsWindowController::PaneFactories& factories, SettingsPaneServices services);

}  // namespace tarnwick
