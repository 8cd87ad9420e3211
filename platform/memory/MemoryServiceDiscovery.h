#pragma once
// An in-process service directory: what one handle advertises, browsers of
// the same directory see at once, resolved to 127.0.0.1. Used by tests in
// place of the network's service discovery. Thread-safe; callbacks run on the
// thread that caused the change (or the caller of browse() for the first list),
// never while the directory's mutex is held.

#include <map>
#include <mutex>

#include "Companion/ServiceDiscovery.h"

namespace tarnwick::platform {

class MemoryServiceDiscovery : public ServiceDiscovery, public std::enable_shared_from_this<MemoryServiceDiscovery> {
public:
    std::unique_ptr<ServiceHandle> advertise(const std::string& name, const std::string& type,
                                             std::uint16_t port) override;
    std::unique_ptr<ServiceHandle> browse(const std::string& type, BrowseHandler handler) override;

    // Makes every browser of the type fail, as a daemon going away would.
    void failBrowsers(const std::string& type, const std::string& reason);

private:
    struct Browser {
        std::string type;
        BrowseHandler handler;
        std::shared_ptr<std::mutex> callbackMutex;  // held while a callback runs, so removal waits for it
    };
    class Handle;

    void remove(bool isBrowser, std::uint64_t id);
    void notify(const std::string& type);
    std::vector<DiscoveredService> servicesOf(const std::string& type) const;

    mutable std::mutex mutex_;
    std::uint64_t nextID_ = 1;
    std::map<std::uint64_t, DiscoveredService> services_;
    std::map<std::uint64_t, Browser> browsers_;
};

}  // namespace tarnwick::platform
