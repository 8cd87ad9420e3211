#pragma once
// Watches the connections of approvals being decided for their hook hanging
// up, all on one thread, started at the first watch: a thread of its own per
// approval would be started while the hook waits for its answer.
//
// Each watch is known by the ticket watch() gives, never by its descriptor's
// number: once a connection is forgotten and closed, its number may belong to
// the next approval's connection, and a hang-up reported for the old one must
// not end the new one. Thread-safe. The destructor ends the thread; stops
// still watched are not requested.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "UniqueFd.h"

namespace tarnwick {

class HangUpWatch {
public:
    using Ticket = std::uint64_t;

    HangUpWatch() = default;
    ~HangUpWatch();
    HangUpWatch(const HangUpWatch&) = delete;
    HangUpWatch& operator=(const HangUpWatch&) = delete;

    // Requests `stop` once the peer of `fd` hangs up, until forget(). Only its
    // end of stream is watched, so stray bytes from the hook wake nothing.
    // None when nothing can be watched.
    std::optional<Ticket> watch(int fd, std::stop_source stop);
    // Before the connection is closed.
    void forget(Ticket ticket);
    // A hang-up reported for `ticket`, as the watch thread gets it: one
    // reported after its connection was forgotten finds nothing.
    void hungUp(Ticket ticket);

private:
    struct Entry {
        int fd;
        std::stop_source stop;
    };

    // Under the mutex.
    bool started();
    void run();
    // Under the mutex: the stop to request, if the ticket is still watched.
    std::optional<std::stop_source> take(Ticket ticket);

    std::mutex mutex_;
    std::map<Ticket, Entry> watched_;
    Ticket next_ = 1;
    UniqueFd epoll_, wake_;
    std::thread thread_;
    bool ending_ = false;
};

}  // namespace tarnwick
