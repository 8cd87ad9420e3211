#include "App/UpdaterController.h"

#include "Logging/AppLog.h"

namespace tarnwick {

UpdaterController& UpdaterController::shared() {
    static UpdaterController c;
    return c;
}

UpdaterController::UpdaterController() {
    AppLog::write("updater: inactive (no self-update on Linux; updates come from the package manager)");
}

void UpdaterController::checkForUpdates() {
    if (!isBundledApp()) return;
}

}  // namespace tarnwick
