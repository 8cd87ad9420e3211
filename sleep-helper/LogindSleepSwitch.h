#pragma once
// Holds system sleep (and the lid switch's sleep) off with a logind block
// inhibitor: held while we keep the file descriptor logind hands back. logind
// drops the inhibitor by itself when the descriptor closes, so a helper that
// dies gives sleep back at once. Uses the system bus (DBUS_SYSTEM_BUS_ADDRESS
// when set). Not thread-safe.
//
// The inhibitor is ours by the descriptor we hold, never by its name in
// logind's list (any local user may take one with the same name): it is live
// while logind keeps the other end open. When logind restarts and the
// inhibitor died with it, it is taken again as soon as logind is back.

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
    // Whether the inhibitor we hold is still alive on logind's side.
    bool isSleepDisabled() override;
    // The system bus, watched for logind's arrival; -1 while there is none.
    int eventFd() override;
    std::string processEvents() override;
    // The last D-Bus error, for the log.
    const std::string& lastError() const { return lastError_; }

private:
    sd_bus* bus();
    void dropBus();
    int inhibit();
    void closeInhibitor();
    friend struct LogindOwnerWatch;

    sd_bus* bus_ = nullptr;
    bool watching_ = false;
    bool logindBack_ = false;
    bool wanted_ = false;
    int fd_ = -1;
    std::string lastError_;
};

}  // namespace tarnwick
