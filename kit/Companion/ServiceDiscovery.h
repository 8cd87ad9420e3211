#pragma once
// DNS-SD advertising and browsing of services on the local network.
//
// advertise() publishes one service (name, type, default domain, no TXT
// record) until the returned handle is destroyed. browse() reports the full
// list of services of a type every time it changes, already resolved to an
// address and port, until the returned handle is destroyed; after
// destruction no callback runs. Callbacks run on the implementation's own
// thread; they must not destroy the handle they came from.
//
// Failures: advertise() and browse() throw ServiceDiscoveryError when the
// service cannot be started at all (for example no daemon); a browse that
// fails later reports it once through onFailure.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick {

class ServiceDiscoveryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DiscoveredService {
    std::string name;
    std::string type;
    std::string domain;
    std::string host;  // numeric address to connect to
    std::uint16_t port = 0;

    bool operator==(const DiscoveredService&) const = default;
};

class ServiceHandle {
public:
    virtual ~ServiceHandle() = default;
};

class ServiceDiscovery {
public:
    struct BrowseHandler {
        std::function<void(const std::vector<DiscoveredService>&)> onResults;
        std::function<void(const std::string& reason)> onFailure;
    };

    virtual ~ServiceDiscovery() = default;

    virtual std::unique_ptr<ServiceHandle> advertise(const std::string& name, const std::string& type,
                                                     std::uint16_t port) = 0;
    virtual std::unique_ptr<ServiceHandle> browse(const std::string& type, BrowseHandler handler) = 0;
};

}  // namespace tarnwick
