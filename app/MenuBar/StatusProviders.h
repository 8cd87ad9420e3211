#pragma once
// What the panel and the settings window read of the agents and the companion.
// The agent bridge and the companion controller provide them; the stub
// provider serves tests and previews and is never built by the running app.
// GUI thread only. Observers are told after a real change, never for a write
// of an equal value; an observer may remove itself while being told.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Agents/AgentStatus.h"
#include "Companion/CompanionStatusTypes.h"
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

// The paired phone as the panel, the pairing window and the settings window
// see it. `companionStatus()` is everything readable at once; observers are
// told after it changed. The setters change and persist a setting at once.
class CompanionStatusProviding : public ChangeObservers {
public:
    virtual ~CompanionStatusProviding() = default;
    virtual CompanionStatus companionStatus() const = 0;

    virtual void setLockWhenWalkingAway(bool on) = 0;
    virtual void setWalkAwayDistance(WalkAwayDistance distance) = 0;
    virtual void setUnlockWithFaceID(bool on) = 0;
    virtual void setWalkAwayHoldWhileActive(bool on) = 0;
    virtual void setWalkAwayDelay(int seconds) = 0;

    virtual void recordWalkAwayCalibration() = 0;
    virtual void cancelWalkAwayCalibration() = 0;
    virtual void beginPairing() = 0;
    virtual void cancelPairing() = 0;
    virtual void unpair() = 0;

    // Whether a phone is paired: the one test of pairing for every view.
    bool isPaired() const { return companionStatus().isPaired(); }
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

// An in-memory companion provider for tests and previews; the running app
// never makes one. With `demo` on it shows a connected, nearby phone.
class StubCompanionStatusProvider final : public CompanionStatusProviding {
public:
    using Clock = std::function<Date()>;
    explicit StubCompanionStatusProvider(bool demo = false,
                                         Clock clock = [] { return std::chrono::system_clock::now(); });

    CompanionStatus companionStatus() const override { return status_; }
    // Every readable value may be set directly; an equal value notifies nobody.
    void setStatus(CompanionStatus status);

    void setLockWhenWalkingAway(bool on) override;
    void setWalkAwayDistance(WalkAwayDistance distance) override;
    void setUnlockWithFaceID(bool on) override;
    void setWalkAwayHoldWhileActive(bool on) override;
    void setWalkAwayDelay(int seconds) override;

    // Recording is not simulated.
    void recordWalkAwayCalibration() override {}
    void cancelWalkAwayCalibration() override {}
    // A preview offer: a random "123 456" code and a payload no phone can
    // pair with, lapsing in 300 s (nothing happens when it does).
    void beginPairing() override;
    void cancelPairing() override;
    // Forgets the phone and switches off what needs one; the walk-away
    // settings and activity stay.
    void unpair() override;

private:
    template <class F>
    void change(F&& f) {
        CompanionStatus next = status_;
        f(next);
        setStatus(std::move(next));
    }

    Clock clock_;
    CompanionStatus status_;
};

}  // namespace tarnwick
