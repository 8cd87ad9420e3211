#pragma once
// The wiring between the companion, the agent bridge, the metrics and the
// desktop's controls: it fills every status sent to the phone, sends a new
// one when a control changes (coalesced over 0.25 s), when the agents change
// (at once) and every 10 s while the phone is reachable; it lets the bridge
// hold approvals for the phone, sends the agent events there, and carries
// out what the phone asks (decisions, controls, icons, pointer, keys).
//
// Made and started once at launch, after the companion has started; GUI
// thread only. The services and the controller must outlive the wiring,
// which clears the hooks it installed when it goes.

#include <QTimer>
#include <functional>
#include <memory>

#include "AgentEvent.h"
#include "App/AppServices.h"
#include "Companion/TransportKind.h"
#include "Message.h"
#include "Metrics/MetricsSnapshot.h"
#include "Status.h"

namespace tarnwick {

class CompanionController;

class CompanionAgentWiring {
public:
    static constexpr int debounceMilliseconds = 250;
    static constexpr int refreshMilliseconds = 10'000;
    // Icons sent for one request at most.
    static constexpr std::size_t maxIconsPerRequest = 16;

    CompanionAgentWiring(CompanionController& companion, const AppServices& services);
    ~CompanionAgentWiring();
    CompanionAgentWiring(const CompanionAgentWiring&) = delete;
    CompanionAgentWiring& operator=(const CompanionAgentWiring&) = delete;

    // Installs the hooks and starts the refresh timer; a second call does
    // nothing.
    void start();

    // Where the phone's approval decisions go: true when the request it
    // names was pending and is now decided. The agent bridge unless replaced
    // before start().
    std::function<bool(const AgentDecision&)> decisions;

    // The phone's view of one metrics sample: every field absent before the
    // first sample.
    static Status::Metrics statusMetrics(const MetricsSnapshot& snapshot);

private:
    using Reply = std::function<void(const Message&)>;

    void complete(Status& status) const;
    void handle(const Message& message, TransportKind transport, const Reply& reply);
    void handleAction(const Action& action, TransportKind transport, const Reply& reply);
    void control(const Action& action, const Reply& reply);
    void publishSoon();

    CompanionController& companion_;
    AppServices services_;
    bool started_ = false;
    int keepAwakeToken_ = 0;
    bool publishPending_ = false;
    // Every hook and timer refers to the wiring through this; it goes first.
    std::unique_ptr<QObject> context_;
    QTimer* metricsTimer_ = nullptr;
};

}  // namespace tarnwick
