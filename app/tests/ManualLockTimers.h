#pragma once
// Lock-screen timers on a clock the test moves: nothing ticks until the test
// advances time, and then every timer that falls due ticks in order, at its
// own moment, so a test can tell 449 ms from 450 ms without waiting for either.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "Lock/LockTimers.h"

namespace tarnwick::testing {

class ManualLockTimers final : public LockTimers {
public:
    using Duration = std::chrono::milliseconds;

    std::unique_ptr<LockTimer> start(Duration interval, bool repeating, std::function<void()> tick) override {
        auto entry = std::make_shared<Entry>(Entry{now_ + interval, interval, repeating, std::move(tick), false});
        entries_.push_back(entry);
        return std::make_unique<Handle>(entry);
    }

    Duration now() const { return now_; }
    std::size_t running() const {
        return static_cast<std::size_t>(
            std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->stopped; }));
    }

    // Moves the clock forward by `by`, ticking every timer that falls due on the way.
    void advance(Duration by) {
        const Duration until = now_ + by;
        for (;;) {
            std::erase_if(entries_, [](const auto& e) { return e->stopped; });
            auto next = std::min_element(entries_.begin(), entries_.end(),
                                         [](const auto& a, const auto& b) { return a->due < b->due; });
            if (next == entries_.end() || (*next)->due > until) break;
            const std::shared_ptr<Entry> entry = *next;  // kept alive through a tick that stops it
            now_ = entry->due;
            if (entry->repeating) {
                // A zero interval would tick forever at one moment.
                entry->due += std::max(entry->interval, Duration(1));
            } else {
                entry->stopped = true;
            }
            entry->tick();
        }
        now_ = until;
    }

private:
    struct Entry {
        Duration due;
        Duration interval;
        bool repeating;
        std::function<void()> tick;
        bool stopped;
    };
    struct Handle final : LockTimer {
        explicit Handle(std::shared_ptr<Entry> e) : entry(std::move(e)) {}
        ~Handle() override { entry->stopped = true; }
        std::shared_ptr<Entry> entry;
    };

    Duration now_{0};
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace tarnwick::testing
