#include "Power/KeepAwakeController.h"

#include "Logging/AppLog.h"

namespace tarnwick {

void KeepAwakeController::start() {
    AppLog::write("keep awake: unavailable (" + std::to_string(activeAgents ? activeAgents() : 0) + " active agents)");
}

void KeepAwakeController::shutdown() {}

}  // namespace tarnwick
