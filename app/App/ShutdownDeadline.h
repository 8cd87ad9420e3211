#pragma once
// The bound on a shutdown. From begin() on, the program has `limit` to end;
// past it the process ends at once with the status the run was ending with,
// so that a shutdown stuck behind a hung service (a keyring that never
// answers, a device that never opens, a copy on a stalled disk) is still a
// quit: under the login unit a quit that overruns would be killed and counted
// as a failure, and the unit would start the program again.
//
// What must be on disk is written by the termination steps before anything
// that may hang is torn down; what is cut short at the deadline is only the
// freeing of what the process is about to give back anyway.
//
// begin() tells the service manager the program is stopping and how long it
// may take, and keeps the watchdog fed from a thread of its own until the
// process ends, for a manager that keeps watching while a service stops.
// Only the first begin() counts. The thread waits on a condition variable
// only: destroying the object (the process made it) ends it at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ServiceWatchdog.h"

namespace tarnwick {

class ShutdownDeadline {
public:
    // Well within the login unit's watchdog, so that a quit never looks like a hang.
    static constexpr std::chrono::milliseconds kLimit{1500};
    // Ends the process with the status (default: logs why, then _exit).
    using End = std::function<void(int status)>;

    ShutdownDeadline(ServiceWatchdog& watchdog, std::chrono::milliseconds limit = kLimit, End end = {});
    ~ShutdownDeadline();
    ShutdownDeadline(const ShutdownDeadline&) = delete;
    ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;

    void begin(int status);
    bool begun() const;

private:
    void run(std::chrono::steady_clock::time_point deadline);

    ServiceWatchdog& watchdog_;
    std::chrono::milliseconds limit_;
    End end_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool begun_ = false;
    bool done_ = false;
    int status_ = 0;
    std::thread thread_;  // last: started by begin() once everything above exists
};

}  // namespace tarnwick
