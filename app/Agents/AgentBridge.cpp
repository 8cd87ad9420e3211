#include "Agents/AgentBridge.h"

#include "Logging/AppLog.h"

namespace tarnwick {

void AgentBridge::start() {
    if (started_) return;
    started_ = true;
    AppLog::write("agent bridge unavailable: no socket is listening for the hook");
}

void AgentBridge::stop() {
    started_ = false;
}

}  // namespace tarnwick
