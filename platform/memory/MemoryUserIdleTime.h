#pragma once
// Idle time and sounds for tests: a value the test sets, and a record of
// what was played.

#include <string>
#include <vector>

#include "SystemSounds.h"
#include "UserIdleTime.h"

namespace tarnwick {

class MemoryUserIdleTime final : public UserIdleTime {
public:
    std::optional<double> seconds = 600;
    std::optional<double> idleSeconds() override { return seconds; }
};

class MemorySystemSounds final : public SystemSounds {
public:
    std::vector<std::string> played;
    void play(const std::string& name) override { played.push_back(name); }
};

}  // namespace tarnwick
