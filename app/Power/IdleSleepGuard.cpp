#include "Power/IdleSleepGuard.h"

#include "Logging/AppLog.h"

namespace tarnwick {

void IdleSleepGuard::begin() {
    state_->wanted = true;
    if (state_->id != 0 || state_->asking) return;
    state_->asking = true;
    std::weak_ptr<State> weak = state_;
    PowerAssertions& power = power_;
    power_.createAsync(PowerAssertions::kPreventUserIdleDisplaySleep, "Tarnwick screen is active",
                       [weak, &power](PowerAssertions::Result r) {
                           auto state = weak.lock();
                           if (state) state->asking = false;
                           if (r.status != 0 || r.id == 0) {
                               AppLog::write("idle-sleep guard begin failed: " + std::to_string(r.status));
                               return;
                           }
                           if (!state || !state->wanted) {
                               // The lock ended while we waited.
                               power.release(r.id);
                               return;
                           }
                           state->id = r.id;
                           AppLog::write("idle-sleep guard begin");
                       });
}

void IdleSleepGuard::end() {
    state_->wanted = false;
    if (state_->id == 0) return;
    power_.release(state_->id);
    state_->id = 0;
    AppLog::write("idle-sleep guard end");
}

}  // namespace tarnwick
