#include "Companion/CompanionController.h"

#include "Logging/AppLog.h"
#include "Storage/SupportFolder.h"

namespace tarnwick {

CompanionController::CompanionController(std::function<bool(const UnlockVerification&)> requestUnlock,
                                         std::function<void()> lockNow)
    : requestUnlock_(std::move(requestUnlock)), lockNow_(std::move(lockNow)) {}

void CompanionController::start() {
    AppLog::write("companion: unavailable, no phone can be paired");
}

void CompanionController::setLocked(bool locked) {
    locked_ = locked;
    if (locked)
        lockedSince_ = std::chrono::system_clock::now();
    else
        lockedSince_.reset();
}

void CompanionController::showPairing() {
    if (locked_) return;
    // Pairing needs the owner's authentication first, which the companion
    // service brings; without it pairing is refused, never begun unasked.
    AppLog::write("companion: pairing not authorized (owner authentication unavailable)");
}

void CompanionController::publishIntruderPhoto(const PendingIntruderPhoto&) {
    if (!status_.pairedDeviceName) return;
}

void CompanionController::publish(const Alert&) {
    if (!status_.pairedDeviceName) return;
}

void CompanionController::unpairAll() {
    status_.pairedDeviceName.reset();
    start();
}

}  // namespace tarnwick
