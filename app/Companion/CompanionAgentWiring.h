#pragma once
// The wiring between the companion, the agent bridge and the metrics, as the
// shell sees it: made and started once at launch, kept for the process.

namespace tarnwick {

class AgentBridge;
class CompanionController;
class MetricsSampler;

class CompanionAgentWiring {
public:
    CompanionAgentWiring(CompanionController& companion, AgentBridge& bridge, MetricsSampler& metrics)
        : companion_(companion), bridge_(bridge), metrics_(metrics) {}
    void start();

private:
    [[maybe_unused]] CompanionController& companion_;
    [[maybe_unused]] AgentBridge& bridge_;
    [[maybe_unused]] MetricsSampler& metrics_;
};

}  // namespace tarnwick
