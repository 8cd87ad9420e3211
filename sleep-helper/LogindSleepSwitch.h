#pragma once
// Holds system sleep (and the lid switch's sleep) off with a logind block
// inhibitor: held while we keep the file descriptor logind hands back. logind
// drops the inhibitor by itself when the descriptor closes, so a helper that
// dies gives sleep back at once. Uses the system bus (DBUS_SYSTEM_BUS_ADDRESS
// when set). Not thread-safe.

#include <string>

#include "SleepSwitch.h"

struct sd_bus;

namespace tarnwick {

class LogindSleepSwitch final : public SleepSwitch {
public:
    static constexpr const char* kWhat = "sleep:handle-lid-switch";
    static constexpr const char* kWho = "TarnwickSleepHelper";

    LogindSleepSwitch() = default;
    ~LogindSleepSwitch() override;
    LogindSleepSwitch(const LogindSleepSwitch&) = delete;
    LogindSleepSwitch& operator=(const LogindSleepSwitch&) = delete;

    int set(bool disabled) override;
    // Whether logind lists an inhibitor of ours; false when logind cannot be asked.
    bool isSleepDisabled() override;
    // The last D-Bus error, for the log.
    const std::string& lastError() const { return lastError_; }

private:
    sd_bus* bus();
    void dropBus();

    sd_bus* bus_ = nullptr;
    int fd_ = -1;
    std::string lastError_;
};

}  // namespace tarnwick
