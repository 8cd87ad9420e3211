#include "Power/IdleSleepGuard.h"

#include "Logging/AppLog.h"

namespace tarnwick {

void IdleSleepGuard::begin() {
    if (active_) return;
    auto r = power_.create(PowerAssertions::kPreventUserIdleDisplaySleep, "Tarnwick screen is active");
    if (r.status != 0 || r.id == 0) {
        AppLog::write("idle-sleep guard begin failed: " + std::to_string(r.status));
        return;
    }
    assertionID_ = r.id;
    active_ = true;
    AppLog::write("idle-sleep guard begin");
}

void IdleSleepGuard::end() {
    if (!active_) return;
    power_.release(assertionID_);
    assertionID_ = 0;
    active_ = false;
    AppLog::write("idle-sleep guard end");
}

}  // namespace tarnwick
