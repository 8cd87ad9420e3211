#pragma once
// A session lock held in memory: tests set the reading and emit the signals;
// a run without a session manager reports it unreadable.

#include <utility>
#include <vector>

#include "SessionLockState.h"

namespace tarnwick {

class MemorySessionLock final : public SessionLockState {
public:
    std::optional<bool> reading;  // what isLocked() answers
    int reads = 0;
    // Set: readLocked() keeps its callers waiting until answerWaiting().
    bool holdAnswers = false;

    std::optional<bool> isLocked() override {
        ++reads;
        return reading;
    }
    void readLocked(std::function<void(std::optional<bool>)> done) override {
        if (holdAnswers)
            waiting_.push_back(std::move(done));
        else
            done(isLocked());
    }
    // Answers the waiting callers with the current reading.
    void answerWaiting() {
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (auto& done : waiting) done(isLocked());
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
    std::vector<std::function<void(std::optional<bool>)>> waiting_;
    std::function<void()> onLocked_;
    std::function<void()> onUnlocked_;
};

}  // namespace tarnwick
