#include "HangUpWatch.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tarnwick {

namespace {
// The wake's ticket; watch() never hands it out.
constexpr HangUpWatch::Ticket kWake = 0;
}  // namespace

HangUpWatch::~HangUpWatch() {
    {
        std::lock_guard l(mutex_);
        ending_ = true;
    }
    if (wake_) {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
}

std::optional<HangUpWatch::Ticket> HangUpWatch::watch(int fd, std::stop_source stop) {
    std::lock_guard l(mutex_);
    if (!started() || ending_) return std::nullopt;
    const Ticket ticket = next_++;
    epoll_event event{};
    event.events = EPOLLRDHUP;
    event.data.u64 = ticket;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return std::nullopt;
    watched_.emplace(ticket, Entry{fd, std::move(stop)});
    return ticket;
}

void HangUpWatch::forget(Ticket ticket) {
    std::lock_guard l(mutex_);
    (void)take(ticket);
}

void HangUpWatch::hungUp(Ticket ticket) {
    std::optional<std::stop_source> stop;
    {
        std::lock_guard l(mutex_);
        stop = take(ticket);
    }
    // Outside the lock: the stop runs the handler's own wake-up.
    if (stop) stop->request_stop();
}

std::optional<std::stop_source> HangUpWatch::take(Ticket ticket) {
    const auto it = watched_.find(ticket);
    if (it == watched_.end()) return std::nullopt;
    std::stop_source stop = std::move(it->second.stop);
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    watched_.erase(it);
    return stop;
}

bool HangUpWatch::started() {
    if (thread_.joinable()) return true;
    if (!epoll_) epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!wake_) wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!epoll_ || !wake_) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWake;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0 && errno != EEXIST) return false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void HangUpWatch::run() {
    pthread_setname_np(pthread_self(), "tarnwick-hangup");
    epoll_event events[16];
    for (;;) {
        const int n = ::epoll_wait(epoll_.get(), events, 16, -1);
        if (n < 0 && errno != EINTR) return;
        std::vector<std::stop_source> hung;
        {
            std::lock_guard l(mutex_);
            if (ending_) return;
            for (int i = 0; i < n; ++i)
                if (events[i].data.u64 != kWake)
                    if (auto stop = take(events[i].data.u64)) hung.push_back(std::move(*stop));
        }
        // Outside the lock: the stops run the handlers' own wake-ups.
        for (auto& stop : hung) stop.request_stop();
    }
}

}  // namespace tarnwick
