#pragma once
// Puts the whole machine to sleep now. Use on the GUI thread; it returns at
// once and never waits for the system's answer there.

#include <functional>
#include <string>

namespace tarnwick {

class SystemSleep {
public:
    virtual ~SystemSleep() = default;
    // Asks for sleep; `failed` gets why it failed (for the log) later on the
    // GUI thread, or never when the request was accepted. It may run after the
    // caller is gone: capture nothing that may die.
    virtual void sleepNow(std::function<void(const std::string&)> failed) = 0;
};

class MemorySystemSleep final : public SystemSleep {
public:
    int sleeps = 0;
    std::string failure;  // non-empty: sleepNow fails with it
    void sleepNow(std::function<void(const std::string&)> failed) override {
        ++sleeps;
        if (!failure.empty() && failed) failed(failure);
    }
};

}  // namespace tarnwick
