#pragma once
// Puts the whole machine to sleep now. Use on the GUI thread.

#include <string>

namespace tarnwick {

class SystemSleep {
public:
    virtual ~SystemSleep() = default;
    // Empty on success, else why it failed (for the log).
    virtual std::string sleepNow() = 0;
};

class MemorySystemSleep final : public SystemSleep {
public:
    int sleeps = 0;
    std::string failure;  // non-empty: sleepNow fails with it
    std::string sleepNow() override {
        ++sleeps;
        return failure;
    }
};

}  // namespace tarnwick
