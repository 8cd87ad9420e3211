#pragma once
// The agent bridge as the shell sees it: started once at launch, stopped at
// termination, and the source of the active-agent count.

#include "MenuBar/StatusProviders.h"

namespace tarnwick {

class AgentBridge final : public AgentStatusProviding {
public:
    static AgentBridge& shared();

    void start();
    void stop();
    bool isRunning() const { return running_; }
    int activeCount() const override { return 0; }

private:
    bool running_ = false;
};

}  // namespace tarnwick
