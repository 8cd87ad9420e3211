#pragma once
// DNS-SD through the Avahi daemon on the system bus.
//
// Every advertisement and every browse has its own client connection and
// event thread, so one that loses the daemon leaves the others alone, and
// destroying a handle stops its thread before returning: no callback runs
// afterwards.
//
// advertise() and browse() throw ServiceDiscoveryError at once when no daemon
// answers. An advertisement whose name is already taken moves to the next
// alternative name ("Name #2", "Name #3", ...), as DNS-SD requires of a
// publisher, and keeps it; one that loses the daemon is published again when
// the daemon returns. A browse that loses the daemon reports it once through
// onFailure and reports nothing after that.

#include "Companion/ServiceDiscovery.h"

namespace tarnwick::platform {

class AvahiServiceDiscovery : public ServiceDiscovery {
public:
    std::unique_ptr<ServiceHandle> advertise(const std::string& name, const std::string& type,
                                             std::uint16_t port) override;
    std::unique_ptr<ServiceHandle> browse(const std::string& type, BrowseHandler handler) override;

    // Whether a daemon answers on the system bus now; when not, `reason`
    // says why.
    static bool daemonAnswers(std::string* reason = nullptr);
};

}  // namespace tarnwick::platform
