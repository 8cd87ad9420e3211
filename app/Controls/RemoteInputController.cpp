#include "Controls/RemoteInputController.h"

#include "Logging/AppLog.h"

namespace tarnwick {

RemoteInputController& RemoteInputController::shared() {
    static RemoteInputController c;
    return c;
}

void RemoteInputController::lockStateChanged(bool locked) {
    ++changes_;
    AppLog::write(locked ? "remote input: locked, held input dropped" : "remote input: unlocked");
}

}  // namespace tarnwick
