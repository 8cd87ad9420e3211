#pragma once
// Power assertions recorded in memory (tests, and sessions without logind).

#include <map>
#include <string>

#include "PowerAssertions.h"

namespace tarnwick {

class MemoryPowerAssertions final : public PowerAssertions {
public:
    int failWithStatus = 0;  // non-zero: create fails with it
    std::map<std::uint32_t, std::string> held;

    Result create(std::string_view type, std::string_view) override {
        if (failWithStatus != 0) return {failWithStatus, 0};
        std::uint32_t id = next_++;
        held[id] = std::string(type);
        return {0, id};
    }
    void release(std::uint32_t id) override { held.erase(id); }

private:
    std::uint32_t next_ = 1;
};

}  // namespace tarnwick
