#pragma once
// Time limits and cancellation for the blocking calls of the companion link.
//
// A wait takes a Deadline (absent: wait without limit) and a std::stop_token.
// Running out of time is CompanionError timedOut; a stop request ends the wait
// with OperationCancelled, which is not a CompanionError because it is the
// caller's own decision, never the peer's doing.

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>

namespace tarnwick {

class OperationCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

struct Deadline {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> at;

    static Deadline none() { return {}; }

    // A limit in seconds from now. Callers pass small positive values; a NaN or
    // a negative limit has already passed, and one too large for the clock
    // means no limit rather than an overflowed, early one.
    static Deadline after(double seconds) {
        const auto now = Clock::now();
        if (std::isnan(seconds) || seconds <= 0) return {now};
        const double maxSeconds =
            std::chrono::duration<double>(Clock::time_point::max() - now).count() / 2;
        if (seconds >= maxSeconds) return {};
        return {now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))};
    }

    bool passed() const { return at && Clock::now() >= *at; }
};

}  // namespace tarnwick
