#pragma once
// The agent bridge as the shell sees it: started once at launch, stopped at
// termination, and the source of the active-agent count. Until the bridge
// server is wired in, no hook can reach the application: start() says the
// bridge is unavailable and no agent is ever active.

#include "Alerts/AlertSources.h"
#include "MenuBar/StatusProviders.h"

namespace tarnwick {

class AgentBridge final : public AgentStatusProviding, public AgentAlertSource {
public:
    void start();
    void stop();
    // Between start() and stop(); says nothing about a server.
    bool isStarted() const { return started_; }
    int activeCount() const override { return 0; }
    // No server runs yet, so nothing is known of the agents.
    std::optional<Reading> alertReading() const override { return std::nullopt; }

private:
    bool started_ = false;
};

}  // namespace tarnwick
