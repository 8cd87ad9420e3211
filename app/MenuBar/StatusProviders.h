#pragma once
// What the panel and the settings window read of the agents and the companion.
// The agent bridge and the companion controller provide them.

#include <optional>
#include <string>

namespace tarnwick {

class AgentStatusProviding {
public:
    virtual ~AgentStatusProviding() = default;
    // Agents whose state is not done.
    virtual int activeCount() const = 0;
};

struct CompanionStatus {
    std::optional<std::string> pairedDeviceName;
};

class CompanionStatusProviding {
public:
    virtual ~CompanionStatusProviding() = default;
    virtual CompanionStatus companionStatus() const = 0;
};

}  // namespace tarnwick
