#pragma once
// The watchdog of a systemd service of Type=notify (WatchdogSec= in the
// unit): the manager passes the timeout in WATCHDOG_USEC (for the process
// named in WATCHDOG_PID) and takes "READY=1", "WATCHDOG=1" and "STOPPING=1"
// on the socket in NOTIFY_SOCKET. Outside such a service it does nothing
// (the messages have nowhere to go).

#include "ServiceWatchdog.h"

namespace tarnwick {

class SystemdServiceWatchdog final : public ServiceWatchdog {
public:
    // Reads the environment once.
    SystemdServiceWatchdog();

    std::optional<std::chrono::microseconds> timeout() const override { return timeout_; }
    void extendOnce(std::chrono::microseconds allowance) override;
    void ready() override;
    void alive() override;
    void stopping(std::chrono::microseconds allowance) override;

private:
    std::optional<std::chrono::microseconds> timeout_;
};

}  // namespace tarnwick
