#include "SystemServiceDiscovery.h"

#include "linux/AvahiServiceDiscovery.h"

namespace tarnwick::platform {

namespace {

class UnavailableServiceDiscovery : public ServiceDiscovery {
public:
    explicit UnavailableServiceDiscovery(std::string reason) : reason_(std::move(reason)) {}

    std::unique_ptr<ServiceHandle> advertise(const std::string&, const std::string&, std::uint16_t) override {
        throw ServiceDiscoveryError(reason_);
    }
    std::unique_ptr<ServiceHandle> browse(const std::string&, BrowseHandler) override {
        throw ServiceDiscoveryError(reason_);
    }

private:
    std::string reason_;
};

}  // namespace

std::shared_ptr<ServiceDiscovery> makeSystemServiceDiscovery(std::string* note) {
    std::string why;
    if (AvahiServiceDiscovery::daemonAnswers(&why)) return std::make_shared<AvahiServiceDiscovery>();
    const std::string reason = "service discovery is unavailable: " + why;
    if (note) *note = reason;
    return std::make_shared<UnavailableServiceDiscovery>(reason);
}

}  // namespace tarnwick::platform
