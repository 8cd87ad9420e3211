#include "linux/SystemdServiceWatchdog.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace tarnwick {

SystemdServiceWatchdog::SystemdServiceWatchdog() {
    std::uint64_t usec = 0;
    // Positive only when the watchdog is meant for this very process.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) timeout_ = std::chrono::microseconds(usec);
}

void SystemdServiceWatchdog::extendOnce(std::chrono::microseconds allowance) {
    if (!timeout_ || allowance <= *timeout_) return;
    sd_notify(0, ("WATCHDOG=1\nWATCHDOG_USEC=" + std::to_string(allowance.count())).c_str());
}

void SystemdServiceWatchdog::ready() {
    // One message: the watchdog is armed with a fresh beat at the unit's own
    // timeout, whatever extendOnce() asked for.
    if (!timeout_) {
        sd_notify(0, "READY=1");
        return;
    }
    sd_notify(0, ("READY=1\nWATCHDOG=1\nWATCHDOG_USEC=" + std::to_string(timeout_->count())).c_str());
}

void SystemdServiceWatchdog::alive() {
    if (timeout_) sd_notify(0, "WATCHDOG=1");
}

void SystemdServiceWatchdog::stopping(std::chrono::microseconds allowance) {
    sd_notify(0, ("STOPPING=1\nEXTEND_TIMEOUT_USEC=" + std::to_string(allowance.count())).c_str());
}

}  // namespace tarnwick
