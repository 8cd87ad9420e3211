#pragma once
// The system's switch that holds sleep off. set() returns 0 on success or a
// negative errno; isSleepDisabled() asks the system, not our own record.

namespace tarnwick {

class SleepSwitch {
public:
    virtual ~SleepSwitch() = default;
    virtual int set(bool disabled) = 0;
    virtual bool isSleepDisabled() = 0;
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
