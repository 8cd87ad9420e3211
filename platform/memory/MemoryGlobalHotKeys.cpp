#include "memory/MemoryGlobalHotKeys.h"

#include <algorithm>

namespace tarnwick {

GlobalHotKeys::Registration MemoryGlobalHotKeys::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                                std::uint32_t signature, std::uint32_t id) {
    if (auto it = refusals_.find({keyCode, modifiers}); it != refusals_.end()) return {it->second, 0};
    Handle h = next_++;
    registered_.push_back({h, keyCode, modifiers, signature, id});
    return {kSuccess, h};
}

void MemoryGlobalHotKeys::unregisterHotKey(Handle handle) {
    std::erase_if(registered_, [&](const Registered& r) { return r.handle == handle; });
}

bool MemoryGlobalHotKeys::press(std::uint32_t keyCode, std::uint32_t modifiers) {
    for (const auto& r : registered_) {
        if (r.keyCode == keyCode && r.modifiers == modifiers) {
            deliver(r.signature, r.id);
            return true;
        }
    }
    return false;
}

}  // namespace tarnwick
