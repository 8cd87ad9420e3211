#pragma once
// A fixed-capacity history that overwrites its oldest value once full. The
// storage is reserved once, so appending never allocates after construction.

#include <cstddef>
#include <vector>

namespace tarnwick {

template <typename T>
class RingBuffer {
public:
    explicit RingBuffer(std::size_t capacity) : capacity_(capacity) { storage_.reserve(capacity); }

    void append(T value) {
        if (capacity_ == 0) return;
        if (storage_.size() < capacity_) {
            storage_.push_back(std::move(value));
            return;
        }
        storage_[head_] = std::move(value);
        head_ = (head_ + 1) % capacity_;
    }

    // Oldest first.
    std::vector<T> elements() const {
        if (storage_.size() < capacity_ || head_ == 0) return storage_;
        std::vector<T> out(storage_.begin() + static_cast<std::ptrdiff_t>(head_), storage_.end());
        out.insert(out.end(), storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(head_));
        return out;
    }
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return storage_.size(); }

    // The physical layout does not matter, only what is kept and in which order.
    bool operator==(const RingBuffer& other) const {
        return capacity_ == other.capacity_ && elements() == other.elements();
    }

private:
    std::size_t capacity_;
    std::vector<T> storage_;
    std::size_t head_ = 0;
};

}  // namespace tarnwick
