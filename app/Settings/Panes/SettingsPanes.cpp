#include "Settings/Panes/SettingsPanes.h"

#include "Agents/AgentBridge.h"
#include "Settings/Panes/AgentsPane.h"
#include "Settings/Panes/AlertsPane.h"
#include "Settings/Panes/IPhonePane.h"

namespace tarnwick {

namespace {

struct Shared : SettingsPaneServices {
    SettingsStubs stubs;
};

}  // namespace

void addSettingsPanes(SettingsWindowController::PaneFactories& factories, SettingsPaneServices s) {
    const auto services = std::make_shared<Shared>(Shared{std::move(s), {}});
    factories[SettingsModel::Pane::iphone] = [services](SettingsModel& model, QWidget* parent) -> QWidget* {
        IPhonePane::Sources sources{services->companion(), model.callbacks().onPairIPhone, &services->launcher,
                                    &services->shortcuts};
        return new IPhonePane(std::move(sources), parent);
    };
    factories[SettingsModel::Pane::agents] = [services](SettingsModel& model, QWidget* parent) -> QWidget* {
        auto& bridge = services->agentBridge;
        std::function<bool()> get = services->sendsApprovalsToPhone;
        std::function<void(bool)> set = services->setSendsApprovalsToPhone;
        if (!get || !set) {
            SettingsStubs& stubs = services->stubs;
            get = [&stubs] { return stubs.sendApprovalsToPhone(); };
            set = [&stubs](bool on) { stubs.setSendApprovalsToPhone(on); };
        }
        AgentsPane::Sources sources{bridge.dataAccess(), bridge.socketPath(), services->helperPath, bridge,
                                    services->alerts,    std::move(get),      std::move(set)};
        auto* pane = new AgentsPane(std::move(sources), parent);
        // A window already open and raised again (a second launch, the
        // user coming back to it) shows the agents' files as they are now.
        QObject::connect(&model, &SettingsModel::refreshed, pane, [pane] { pane->reread(); });
        return pane;
    };
    factories[SettingsModel::Pane::alerts] = [services](SettingsModel&, QWidget* parent) -> QWidget* {
        return new AlertsPane(services->alerts, services->notifier, parent);
    };
}

}  // namespace tarnwick
