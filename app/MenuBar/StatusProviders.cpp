#include "MenuBar/StatusProviders.h"

#include <algorithm>
#include <random>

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
    // An observer may add or remove observers (itself included) while told:
    // walk the tokens of this moment and skip any that went meanwhile.
    std::vector<int> tokens;
    tokens.reserve(observers_.size());
    for (const auto& entry : observers_) tokens.push_back(entry.first);
    for (const int token : tokens) {
        const auto it = observers_.find(token);
        if (it != observers_.end() && it->second) {
            const Callback callback = it->second;
            callback();
        }
    }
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

StubCompanionStatusProvider::StubCompanionStatusProvider(bool demo, Clock clock) : clock_(std::move(clock)) {
    if (!demo) return;
    status_.pairedDeviceName = "Rilka\u2019s iPhone";
    status_.pairedDeviceModel = "iPhone 17 Pro";
    status_.pairedAt = clock_();
    status_.connection = CompanionConnection::connected(CompanionConnection::Transport::bluetooth);
    status_.proximity = CompanionProximity::near;
    status_.walkAwaySignal = -58;
    status_.lockWhenWalkingAway = true;
    status_.walkAwayActivity = WalkAwayActivity::plain(WalkAwayActivity::Plain::watching);
    status_.unlockWithFaceID = true;
}

void StubCompanionStatusProvider::setStatus(CompanionStatus status) {
    // A stored calibration is never simulated.
    status.hasWalkAwayCalibration = false;
    if (status == status_) return;
    status_ = std::move(status);
    notifyObservers();
}

void StubCompanionStatusProvider::setLockWhenWalkingAway(bool on) {
    change([&](CompanionStatus& s) { s.lockWhenWalkingAway = on; });
}

void StubCompanionStatusProvider::setWalkAwayDistance(WalkAwayDistance distance) {
    change([&](CompanionStatus& s) { s.walkAwayDistance = distance; });
}

void StubCompanionStatusProvider::setUnlockWithFaceID(bool on) {
    change([&](CompanionStatus& s) { s.unlockWithFaceID = on; });
}

void StubCompanionStatusProvider::setWalkAwayHoldWhileActive(bool on) {
    change([&](CompanionStatus& s) { s.walkAwayHoldWhileActive = on; });
}

void StubCompanionStatusProvider::setWalkAwayDelay(int seconds) {
    change([&](CompanionStatus& s) { s.walkAwayDelay = seconds; });
}

void StubCompanionStatusProvider::beginPairing() {
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 9);
    std::string d;
    for (int i = 0; i < 6; ++i) d += static_cast<char>('0' + digit(random));
    const std::string nonce = Uuid::random().string();
    change([&](CompanionStatus& s) {
        s.pairingPhase = PairingPhase::showingCode;
        s.pairingCode = d.substr(0, 3) + " " + d.substr(3);
        s.pairingPayload = "tarnwick://pair?v=1&code=" + d + "&nonce=" + nonce;
        s.pairingExpiresAt = clock_() + std::chrono::seconds(300);
    });
}

void StubCompanionStatusProvider::cancelPairing() {
    change([](CompanionStatus& s) {
        s.pairingPayload.reset();
        s.pairingCode.reset();
        s.pairingExpiresAt.reset();
        s.pairingPhase = PairingPhase::showingCode;
    });
}

void StubCompanionStatusProvider::unpair() {
    change([](CompanionStatus& s) {
        s.pairedDeviceName.reset();
        s.pairedDeviceModel.reset();
        s.pairedAt.reset();
        s.connection = CompanionConnection::disconnected();
        s.proximity = CompanionProximity::unknown;
        s.lockWhenWalkingAway = false;
        s.unlockWithFaceID = false;
    });
}

}  // namespace tarnwick
