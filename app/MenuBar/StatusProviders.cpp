#include "MenuBar/StatusProviders.h"

#include <algorithm>

namespace tarnwick {

int ChangeObservers::observe(Callback callback) {
    const int token = next_++;
    observers_.emplace(token, std::move(callback));
    return token;
}

void ChangeObservers::unobserve(int token) {
    observers_.erase(token);
}

void ChangeObservers::notifyObservers() const {
    for (const auto& [token, callback] : observers_)
        if (callback) callback();
}

namespace {

int countState(const std::vector<AgentStatus>& agents, bool (*match)(AgentStatus::State)) {
    return static_cast<int>(
        std::count_if(agents.begin(), agents.end(), [&](const AgentStatus& a) { return match(a.state); }));
}

}  // namespace

int AgentStatusProviding::activeCount() const {
    return countState(agents(), [](AgentStatus::State s) { return s != AgentStatus::State::done; });
}

int AgentStatusProviding::runningCount() const {
    return countState(agents(), [](AgentStatus::State s) { return s == AgentStatus::State::running; });
}

int AgentStatusProviding::approvalCount() const {
    return countState(agents(), [](AgentStatus::State s) { return s == AgentStatus::State::needsApproval; });
}

StubAgentStatusProvider::StubAgentStatusProvider(Clock clock) : clock_(std::move(clock)) {}

void StubAgentStatusProvider::setAgents(std::vector<AgentStatus> agents) {
    if (agents == agents_) return;
    agents_ = std::move(agents);
    notifyObservers();
}

void StubAgentStatusProvider::setUsageWindows(std::vector<UsageWindow> windows) {
    if (windows == usageWindows_) return;
    usageWindows_ = std::move(windows);
    notifyObservers();
}

AgentStatus* StubAgentStatusProvider::heldRow(const std::string& rowID, const Uuid& requestID) {
    auto it = std::find_if(agents_.begin(), agents_.end(), [&](const AgentStatus& a) { return a.id == rowID; });
    if (it == agents_.end() || !it->approval || it->approval->requestID != requestID) return nullptr;
    return &*it;
}

void StubAgentStatusProvider::approve(const std::string& rowID, const Uuid& requestID) {
    AgentStatus* row = heldRow(rowID, requestID);
    if (!row) return;
    row->state = AgentStatus::State::running;
    row->approval.reset();
    row->detail = "Running the approved command";
    notifyObservers();
}

void StubAgentStatusProvider::deny(const std::string& rowID, const Uuid& requestID) {
    AgentStatus* row = heldRow(rowID, requestID);
    if (!row) return;
    row->state = AgentStatus::State::done;
    row->approval.reset();
    row->endedAt = clock_();
    row->detail = "Stopped: request denied";
    notifyObservers();
}

}  // namespace tarnwick
