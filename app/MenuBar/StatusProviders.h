#pragma once
// What the panel and the settings window read of the agents and the companion,
// and the process-wide providers of both.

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

// Reports no phone; stands in until the companion controller exists.
class EmptyCompanionStatus final : public CompanionStatusProviding {
public:
    CompanionStatus companionStatus() const override { return {}; }
};

struct Providers {
    static AgentStatusProviding& agents();
    static CompanionStatusProviding& companion();
    // Replaces the companion provider (the application does so at launch);
    // the provider must outlive its use. nullptr restores the empty one.
    static void setCompanion(CompanionStatusProviding* provider);
};

}  // namespace tarnwick
