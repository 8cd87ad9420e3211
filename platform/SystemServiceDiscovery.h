#pragma once
// The service discovery the application uses: the system's DNS-SD daemon when
// it answers now, otherwise one that refuses every request with
// ServiceDiscoveryError, so the companion's network transport reports itself
// unavailable instead of advertising into nothing. When the daemon does not
// answer, `note` (if given) gets a line for the log saying why.

#include <memory>
#include <string>

#include "Companion/ServiceDiscovery.h"

namespace tarnwick::platform {

std::shared_ptr<ServiceDiscovery> makeSystemServiceDiscovery(std::string* note = nullptr);

}  // namespace tarnwick::platform
