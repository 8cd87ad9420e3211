#include "linux/SystemdServiceWatchdog.h"

#include <string>
#include <systemd/sd-daemon.h>

namespace tarnwick {

SystemdServiceWatchdog::SystemdServiceWatchdog() {
    std::uint64_t usec = 0;
    // Positive only when the watchdog is meant for this very process.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) timeout_ = std::chrono::microseconds(usec);
}

void SystemdServiceWatchdog::extendOnce(std::chrono::microseconds allowance) {
    if (!timeout_ || allowance <= *timeout_) return;
    extended_ = true;
    sd_notify(0, ("WATCHDOG=1\nWATCHDOG_USEC=" + std::to_string(allowance.count())).c_str());
}

void SystemdServiceWatchdog::alive() {
    if (!timeout_) return;
    if (extended_) {
        extended_ = false;
        sd_notify(0, ("WATCHDOG=1\nWATCHDOG_USEC=" + std::to_string(timeout_->count())).c_str());
        return;
    }
    sd_notify(0, "WATCHDOG=1");
}

}  // namespace tarnwick
