#include "Agents/AgentBridge.h"

#include "Logging/AppLog.h"

namespace tarnwick {

AgentBridge& AgentBridge::shared() {
    static AgentBridge b;
    return b;
}

void AgentBridge::start() {
    if (running_) return;
    running_ = true;
    AppLog::write("agent bridge: started");
}

void AgentBridge::stop() {
    if (!running_) return;
    running_ = false;
    AppLog::write("agent bridge: stopped");
}

}  // namespace tarnwick
