#pragma once
// Items that found no session to the phone, kept in memory until the next
// session opens: at most `capacity` of them (the oldest go first), and only
// while younger than `lifetime` seconds when they are drained. A value; the
// caller passes the time and owns the thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace tarnwick {

template <class Item>
class CompanionOutbox {
public:
    using Date = std::chrono::system_clock::time_point;

    CompanionOutbox(std::size_t capacity, double lifetime) : capacity_(capacity), lifetime_(lifetime) {}

    void enqueue(Item item, Date at) {
        entries_.emplace_back(std::move(item), at);
        while (entries_.size() > capacity_) entries_.pop_front();
    }

    // The items still valid at `now`, oldest first; the outbox is empty after.
    std::vector<Item> drain(Date now) {
        std::vector<Item> kept;
        for (auto& [item, queuedAt] : entries_)
            if (std::chrono::duration<double>(now - queuedAt).count() < lifetime_) kept.push_back(std::move(item));
        entries_.clear();
        return kept;
    }

    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::size_t capacity() const { return capacity_; }
    double lifetime() const { return lifetime_; }

private:
    std::size_t capacity_;
    double lifetime_;
    std::deque<std::pair<Item, Date>> entries_;
};

}  // namespace tarnwick
