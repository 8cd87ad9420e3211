#pragma once
// What the alert monitor takes from its neighbours: the agents' state from
// the agent bridge, and a way to hand an alert to the paired phone.

#include <optional>
#include <vector>

#include "AgentEvent.h"
#include "Models.h"
#include "UsageWindow.h"

namespace tarnwick {

class AgentAlertSource {
public:
    struct Reading {
        std::vector<AgentSnapshot> snapshots;  // in the bridge's order
        std::vector<UsageWindow> usageWindows;
    };
    virtual ~AgentAlertSource() = default;
    // None while no bridge server runs: then nothing is known of the agents.
    virtual std::optional<Reading> alertReading() const = 0;
};

class AlertPublishing {
public:
    virtual ~AlertPublishing() = default;
    // Sends the alert to the paired phone or queues it; failures stay inside.
    virtual void publish(const Alert& alert) = 0;
};

}  // namespace tarnwick
