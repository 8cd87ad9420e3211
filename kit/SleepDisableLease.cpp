#include "SleepDisableLease.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tarnwick {

void SleepDisableLease::start() {
    leases_.clear();
    applied_.reset();
    reconcile(true);
}

bool SleepDisableLease::enable(std::int64_t client, double leaseSeconds, Date now) {
    // NaN slips through a min/max clamp and infinity would hold sleep off for
    // good (or overflow the date): neither is a lease anyone meant.
    const double lease =
        std::isfinite(leaseSeconds) ? std::clamp(leaseSeconds, kMinimumLease, kMaximumLease) : kMinimumLease;
    leases_[client] = addSeconds(now, lease);
    reconcile(false);
    return isSleepDisabled();
}

void SleepDisableLease::disable(std::int64_t client) {
    leases_.erase(client);
    reconcile(false);
}

void SleepDisableLease::tick(Date now) {
    for (auto it = leases_.begin(); it != leases_.end();) {
        it = it->second > now ? std::next(it) : leases_.erase(it);
    }
    reconcile(false);
}

void SleepDisableLease::shutdown() {
    leases_.clear();
    reconcile(true);
}

std::optional<Date> SleepDisableLease::expiry(std::int64_t client) const {
    auto it = leases_.find(client);
    if (it == leases_.end()) return std::nullopt;
    return it->second;
}

void SleepDisableLease::reconcile(bool force) {
    const bool wanted = !leases_.empty();
    if (!force && applied_ == wanted) return;
    if (apply_(wanted)) {
        applied_ = wanted;
    } else if (wanted) {
        if (!applied_) applied_ = false;
    } else {
        applied_.reset();
    }
}

}  // namespace tarnwick
