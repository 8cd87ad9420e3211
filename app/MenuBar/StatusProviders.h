#pragma once
// What the panel and the settings window read of the agents and the companion.
// The agent bridge and the companion controller provide them; the stub
// provider serves tests and previews and is never built by the running app.
// GUI thread only. Observers are told after a real change, never for a write
// of an equal value; an observer must not remove itself while being told.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Agents/AgentStatus.h"
#include "UsageWindow.h"

namespace tarnwick {

// A list of change callbacks, each removed by the token observe() gave.
class ChangeObservers {
public:
    using Callback = std::function<void()>;
    int observe(Callback callback);
    void unobserve(int token);

protected:
    ~ChangeObservers() = default;
    void notifyObservers() const;

private:
    std::map<int, Callback> observers_;
    int next_ = 1;
};

class AgentStatusProviding : public ChangeObservers {
public:
    virtual ~AgentStatusProviding() = default;
    virtual std::vector<AgentStatus> agents() const = 0;
    virtual std::vector<UsageWindow> usageWindows() const = 0;
    // Decide exactly the request the row's card showed; nothing when the row
    // no longer holds it.
    virtual void approve(const std::string& rowID, const Uuid& requestID) = 0;
    virtual void deny(const std::string& rowID, const Uuid& requestID) = 0;

    // Computed afresh on every read.
    int activeCount() const;  // not done
    int runningCount() const;
    int approvalCount() const;
};

struct CompanionStatus {
    std::optional<std::string> pairedDeviceName;
};

class CompanionStatusProviding {
public:
    virtual ~CompanionStatusProviding() = default;
    virtual CompanionStatus companionStatus() const = 0;
    bool isPaired() const { return companionStatus().pairedDeviceName.has_value(); }
};

// An in-memory agents provider for tests and previews.
class StubAgentStatusProvider final : public AgentStatusProviding {
public:
    using Clock = std::function<Date()>;
    explicit StubAgentStatusProvider(Clock clock = [] { return std::chrono::system_clock::now(); });

    std::vector<AgentStatus> agents() const override { return agents_; }
    std::vector<UsageWindow> usageWindows() const override { return usageWindows_; }
    void setAgents(std::vector<AgentStatus> agents);
    void setUsageWindows(std::vector<UsageWindow> windows);

    // The first row with this id turns running (approve) or done (deny), in
    // one change; the request id must be the one its card holds.
    void approve(const std::string& rowID, const Uuid& requestID) override;
    void deny(const std::string& rowID, const Uuid& requestID) override;

private:
    AgentStatus* heldRow(const std::string& rowID, const Uuid& requestID);

    Clock clock_;
    std::vector<AgentStatus> agents_;
    std::vector<UsageWindow> usageWindows_;
};

}  // namespace tarnwick
