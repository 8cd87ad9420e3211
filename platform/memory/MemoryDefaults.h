#pragma once
// User defaults held in memory: for tests, and for a run whose configuration
// folder cannot be used.

#include <map>
#include <mutex>

#include "Defaults.h"

namespace tarnwick {

class MemoryDefaults final : public Defaults {
public:
    std::optional<nlohmann::json> value(std::string_view key) const override;
    void setValue(std::string_view key, nlohmann::json value) override;
    void remove(std::string_view key) override;
    void removeAll() override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json, std::less<>> values_;
};

}  // namespace tarnwick
