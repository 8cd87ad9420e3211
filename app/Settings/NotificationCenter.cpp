#include "Settings/NotificationCenter.h"

namespace tarnwick {

void NotificationCenter::observe(std::string name, QObject* context, std::function<void()> callback) {
    observers_.push_back({std::move(name), context, std::move(callback)});
}

void NotificationCenter::post(const std::string& name) {
    std::erase_if(observers_, [](const Observer& o) { return o.context.isNull(); });
    // Copy: a callback may add observers.
    auto current = observers_;
    for (const auto& o : current)
        if (o.name == name && !o.context.isNull()) o.callback();
}

}  // namespace tarnwick
