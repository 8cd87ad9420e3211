#include "App/ShutdownDeadline.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "Logging/AppLog.h"

namespace tarnwick {

ShutdownDeadline::ShutdownDeadline(ServiceWatchdog& watchdog, std::chrono::milliseconds limit, End end)
    : watchdog_(watchdog), limit_(limit), end_(std::move(end)) {
    if (!end_) {
        end_ = [limit](int status) {
            AppLog::write("shutdown still running after " + std::to_string(limit.count()) +
                          " ms; ending the process with status " + std::to_string(status));
            // Lines still waiting for another process's hold on the log (this
            // one too, if it had to) land first: a short wait, as the end is
            // already overdue.
            AppLog::flush(std::chrono::milliseconds(200));
            ::_exit(status);
        };
    }
}

ShutdownDeadline::~ShutdownDeadline() {
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool ShutdownDeadline::begun() const {
    const std::lock_guard lock(mutex_);
    return begun_;
}

void ShutdownDeadline::begin(int status) {
    {
        const std::lock_guard lock(mutex_);
        if (begun_) return;
        begun_ = true;
        status_ = status;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    watchdog_.stopping(std::chrono::duration_cast<std::chrono::microseconds>(limit_));
    thread_ = std::thread([this, deadline] { run(deadline); });
}

void ShutdownDeadline::run(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const auto timeout = watchdog_.timeout();
    const auto interval = timeout ? std::max(duration_cast<steady_clock::duration>(*timeout / 4),
                                             duration_cast<steady_clock::duration>(milliseconds(50)))
                                  : steady_clock::duration::max();
    auto nextBeat = timeout ? steady_clock::now() : steady_clock::time_point::max();
    std::unique_lock lock(mutex_);
    while (!done_) {
        const auto wakeAt = std::min(nextBeat, deadline);
        if (wake_.wait_until(lock, wakeAt, [this] { return done_; })) return;
        const auto now = steady_clock::now();
        if (now >= deadline) {
            const int status = status_;
            lock.unlock();
            end_(status);
            return;
        }
        if (now >= nextBeat) {
            watchdog_.alive();
            nextBeat = now + interval;
        }
    }
}

}  // namespace tarnwick
