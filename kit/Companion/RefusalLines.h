#pragma once
// How many lines the log gets for refused connections, whoever is refused:
// the first `perInterval` refusals of an interval are written one by one,
// the rest only counted, and their count is written once the interval is
// over. Peers cycling through addresses can neither flood the log nor
// rotate its history away, and nothing refused goes unmentioned.
//
// Thread-safe. Takes the time from its caller.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace tarnwick {

class RefusalLines {
public:
    using Clock = std::chrono::steady_clock;

    explicit RefusalLines(std::size_t perInterval = 8, Clock::duration interval = std::chrono::seconds(10));

    struct Verdict {
        // Whether this refusal gets a line of its own.
        bool write = false;
        // The refusals left unwritten in the interval that ended before this
        // one: their count is written first (0: nothing to write).
        std::size_t unwritten = 0;
    };
    // One refusal at `now`.
    Verdict refused(Clock::time_point now);
    // The refusals left unwritten in an interval that is over by `now`,
    // handed out once; 0 when there are none or the interval still runs.
    std::size_t unwrittenBy(Clock::time_point now);
    // When the running interval ends, while refusals of it are unwritten.
    std::optional<Clock::time_point> dueAt() const;
    Clock::duration interval() const { return interval_; }

private:
    // With the mutex held.
    std::size_t closeIfOver(Clock::time_point now);

    const std::size_t perInterval_;
    const Clock::duration interval_;
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> started_;  // the running interval's start
    std::size_t written_ = 0;
    std::size_t unwritten_ = 0;
};

}  // namespace tarnwick
