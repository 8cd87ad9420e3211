#pragma once
// A session lock held in memory: tests set the reading and emit the signals;
// a run without a session manager reports it unreadable.

#include <utility>

#include "SessionLockState.h"

namespace tarnwick {

class MemorySessionLock final : public SessionLockState {
public:
    std::optional<bool> reading;  // what isLocked() answers
    int reads = 0;

    std::optional<bool> isLocked() override {
        ++reads;
        return reading;
    }
    void observe(std::function<void()> onLocked, std::function<void()> onUnlocked) override {
        onLocked_ = std::move(onLocked);
        onUnlocked_ = std::move(onUnlocked);
    }
    void emitLocked() {
        if (onLocked_) onLocked_();
    }
    void emitUnlocked() {
        if (onUnlocked_) onUnlocked_();
    }

private:
    std::function<void()> onLocked_;
    std::function<void()> onUnlocked_;
};

}  // namespace tarnwick
