#include "App/UpdaterController.h"

#include "Logging/AppLog.h"

namespace tarnwick {

void UpdaterController::start() {
    AppLog::write("updater: inactive (no self-update on Linux; updates come from the package manager)");
}

void UpdaterController::checkForUpdates() {
    if (!isBundledApp()) return;
}

}  // namespace tarnwick
