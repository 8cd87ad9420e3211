#pragma once
// The watchdog of a systemd service (WatchdogSec= in the unit): the manager
// passes the timeout in WATCHDOG_USEC (for the process named in WATCHDOG_PID)
// and takes signs of life as "WATCHDOG=1" on the socket in NOTIFY_SOCKET.
// Outside such a service it does nothing.

#include "ServiceWatchdog.h"

namespace tarnwick {

class SystemdServiceWatchdog final : public ServiceWatchdog {
public:
    // Reads the environment once.
    SystemdServiceWatchdog();

    std::optional<std::chrono::microseconds> timeout() const override { return timeout_; }
    void extendOnce(std::chrono::microseconds allowance) override;
    void alive() override;

private:
    std::optional<std::chrono::microseconds> timeout_;
    bool extended_ = false;
};

}  // namespace tarnwick
