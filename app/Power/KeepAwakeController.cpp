#include "Power/KeepAwakeController.h"

#include "Logging/AppLog.h"

namespace tarnwick {

KeepAwakeController& KeepAwakeController::shared() {
    static KeepAwakeController c;
    return c;
}

void KeepAwakeController::start() {
    AppLog::write("keep awake: started with " + std::to_string(activeAgents ? activeAgents() : 0) + " active agents");
}

void KeepAwakeController::shutdown() { AppLog::write("keep awake: shut down, sleep allowed"); }

}  // namespace tarnwick
