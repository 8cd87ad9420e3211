#pragma once
// The system's switch that holds sleep off. set() returns 0 on success or a
// negative errno; isSleepDisabled() asks the system, not our own record.

#include <string>

namespace tarnwick {

class SleepSwitch {
public:
    virtual ~SleepSwitch() = default;
    virtual int set(bool disabled) = 0;
    virtual bool isSleepDisabled() = 0;
    // A descriptor to poll for the switch's own events (the system service
    // behind it going and coming back), or -1; then processEvents() when it is
    // readable, which returns a line for the log or nothing.
    virtual int eventFd() { return -1; }
    virtual std::string processEvents() { return {}; }
};

// Answers from memory and fails on demand (tests).
class MemorySleepSwitch final : public SleepSwitch {
public:
    bool disabled = false;
    int failWith = 0;  // non-zero: every set() fails with it
    int sets = 0;      // how often set() was called

    int set(bool d) override {
        ++sets;
        if (failWith != 0) return failWith;
        disabled = d;
        return 0;
    }
    bool isSleepDisabled() override { return disabled; }
};

}  // namespace tarnwick
