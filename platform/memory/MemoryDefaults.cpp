#include "memory/MemoryDefaults.h"

namespace tarnwick {

std::optional<nlohmann::json> MemoryDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemoryDefaults::setValue(std::string_view key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void MemoryDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

void MemoryDefaults::removeAll() {
    std::lock_guard lock(mutex_);
    values_.clear();
}

}  // namespace tarnwick
