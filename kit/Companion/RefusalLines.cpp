#include "RefusalLines.h"

namespace tarnwick {

RefusalLines::RefusalLines(std::size_t perInterval, Clock::duration interval)
    : perInterval_(perInterval), interval_(interval) {}

std::size_t RefusalLines::closeIfOver(Clock::time_point now) {
    if (!started_ || now - *started_ < interval_) return 0;
    started_.reset();
    written_ = 0;
    const std::size_t unwritten = unwritten_;
    unwritten_ = 0;
    return unwritten;
}

RefusalLines::Verdict RefusalLines::refused(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Verdict verdict;
    verdict.unwritten = closeIfOver(now);
    if (!started_) started_ = now;
    if (written_ < perInterval_) {
        ++written_;
        verdict.write = true;
    } else {
        ++unwritten_;
    }
    return verdict;
}

std::size_t RefusalLines::unwrittenBy(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return closeIfOver(now);
}

std::optional<RefusalLines::Clock::time_point> RefusalLines::dueAt() const {
    std::lock_guard lock(mutex_);
    if (!started_ || unwritten_ == 0) return std::nullopt;
    return *started_ + interval_;
}

}  // namespace tarnwick
