#include "FrameInbox.h"

namespace tarnwick {

void FrameInbox::deliver(ByteVector frame) {
    std::function<void()> overflow;
    {
        std::lock_guard lock(mutex_);
        if (failure_) return;
        if (waiting_ && !handed_ && !handedError_) {
            waiting_ = false;
            handed_ = std::move(frame);
        } else if (frames_.size() < capacity_ && queuedBytes_ + frame.size() <= maxQueuedBytes_) {
            queuedBytes_ += frame.size();
            frames_.push_back(std::move(frame));
            return;
        } else {
            failure_ = CompanionError::inboxOverflow(static_cast<std::int64_t>(frames_.size()),
                                                     static_cast<std::int64_t>(queuedBytes_ + frame.size()));
            frames_.clear();
            queuedBytes_ = 0;
            overflow = onOverflow;
        }
    }
    if (overflow) {
        overflow();
        return;
    }
    wake_.notify_all();
}

void FrameInbox::finish(const CompanionError& error) {
    {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = error;
        if (waiting_ && !handed_ && !handedError_) {
            waiting_ = false;
            handedError_ = error;
        }
    }
    wake_.notify_all();
}

ByteVector FrameInbox::next(std::stop_token stop, Deadline deadline) {
    std::unique_lock lock(mutex_);
    if (!frames_.empty()) {
        ByteVector f = std::move(frames_.front());
        frames_.pop_front();
        queuedBytes_ -= f.size();
        return f;
    }
    if (failure_) throw CompanionError(*failure_);
    if (stop.stop_requested()) throw OperationCancelled();
    if (waiting_ || handed_ || handedError_) throw CompanionError::unexpectedFrame();

    waiting_ = true;
    const auto resumed = [this] { return handed_.has_value() || handedError_.has_value(); };
    bool got = false;
    if (deadline.at) got = wake_.wait_until(lock, stop, *deadline.at, resumed);
    else got = wake_.wait(lock, stop, resumed);

    if (got) {
        if (handed_) {
            ByteVector f = std::move(*handed_);
            handed_.reset();
            return f;
        }
        CompanionError e = std::move(*handedError_);
        handedError_.reset();
        throw CompanionError(std::move(e));
    }
    // Gave up waiting: the inbox stays usable and a later frame is queued.
    waiting_ = false;
    if (stop.stop_requested()) throw OperationCancelled();
    throw CompanionError::timedOut();
}

bool FrameInbox::isFinished() const {
    std::lock_guard lock(mutex_);
    return failure_.has_value();
}

std::size_t FrameInbox::queuedBytes() const {
    std::lock_guard lock(mutex_);
    return queuedBytes_;
}

}  // namespace tarnwick
