#include "memory/MemoryServiceDiscovery.h"

namespace tarnwick::platform {

class MemoryServiceDiscovery::Handle : public ServiceHandle {
public:
    Handle(std::weak_ptr<MemoryServiceDiscovery> owner, bool isBrowser, std::uint64_t id)
        : owner_(std::move(owner)), isBrowser_(isBrowser), id_(id) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() override {
        if (auto o = owner_.lock()) o->remove(isBrowser_, id_);
    }

private:
    std::weak_ptr<MemoryServiceDiscovery> owner_;
    bool isBrowser_;
    std::uint64_t id_;
};

std::unique_ptr<ServiceHandle> MemoryServiceDiscovery::advertise(const std::string& name, const std::string& type,
                                                                 std::uint16_t port) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextID_++;
        services_[id] = DiscoveredService{name, type, "local.", "127.0.0.1", port};
    }
    notify(type);
    return std::make_unique<Handle>(weak_from_this(), false, id);
}

std::unique_ptr<ServiceHandle> MemoryServiceDiscovery::browse(const std::string& type, BrowseHandler handler) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextID_++;
        browsers_[id] = Browser{type, std::move(handler), std::make_shared<std::mutex>()};
    }
    notify(type);
    return std::make_unique<Handle>(weak_from_this(), true, id);
}

void MemoryServiceDiscovery::failBrowsers(const std::string& type, const std::string& reason) {
    std::vector<Browser> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto it = browsers_.begin(); it != browsers_.end();) {
            if (it->second.type == type) {
                targets.push_back(it->second);
                it = browsers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& b : targets) {
        std::lock_guard cb(*b.callbackMutex);
        if (b.handler.onFailure) b.handler.onFailure(reason);
    }
}

void MemoryServiceDiscovery::remove(bool isBrowser, std::uint64_t id) {
    std::shared_ptr<std::mutex> callbackMutex;
    std::string type;
    {
        std::lock_guard lock(mutex_);
        if (isBrowser) {
            auto it = browsers_.find(id);
            if (it == browsers_.end()) return;
            callbackMutex = it->second.callbackMutex;
            browsers_.erase(it);
        } else {
            auto it = services_.find(id);
            if (it == services_.end()) return;
            type = it->second.type;
            services_.erase(it);
        }
    }
    if (callbackMutex) {
        // Wait out a callback that is running now; none starts after this.
        std::lock_guard cb(*callbackMutex);
        return;
    }
    notify(type);
}

std::vector<DiscoveredService> MemoryServiceDiscovery::servicesOf(const std::string& type) const {
    std::vector<DiscoveredService> out;
    for (const auto& [id, s] : services_)
        if (s.type == type) out.push_back(s);
    return out;
}

void MemoryServiceDiscovery::notify(const std::string& type) {
    std::vector<std::pair<std::uint64_t, Browser>> targets;
    std::vector<DiscoveredService> list;
    {
        std::lock_guard lock(mutex_);
        list = servicesOf(type);
        for (const auto& [id, b] : browsers_)
            if (b.type == type) targets.emplace_back(id, b);
    }
    for (auto& [id, b] : targets) {
        std::lock_guard cb(*b.callbackMutex);
        {
            std::lock_guard lock(mutex_);
            if (!browsers_.count(id)) continue;  // removed meanwhile
        }
        if (b.handler.onResults) b.handler.onResults(list);
    }
}

}  // namespace tarnwick::platform
