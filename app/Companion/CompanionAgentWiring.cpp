#include "Companion/CompanionAgentWiring.h"

#include "Logging/AppLog.h"

namespace tarnwick {

void CompanionAgentWiring::start() {
    AppLog::write("companion: agent wiring unavailable");
}

}  // namespace tarnwick
