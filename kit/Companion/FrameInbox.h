#pragma once
// A bounded queue of received frames between a transport's thread, which
// delivers, and the one reader of the connection, which blocks in next().
//
// Thread-safe: deliver() and finish() may be called from any thread while one
// reader waits. The reader is woken, and onOverflow runs, only after the
// inbox's mutex is released, so neither can re-enter it while held.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "Base64.h"
#include "CompanionError.h"
#include "Deadline.h"

namespace tarnwick {

class FrameInbox {
public:
    static constexpr std::size_t defaultMaxQueuedBytes = 4'194'304;

    explicit FrameInbox(std::size_t capacity, std::size_t maxQueuedBytes = defaultMaxQueuedBytes)
        : capacity_(capacity), maxQueuedBytes_(maxQueuedBytes) {}

    FrameInbox(const FrameInbox&) = delete;
    FrameInbox& operator=(const FrameInbox&) = delete;
    ~FrameInbox() = default;

    // Hands the frame to a waiting reader, or queues it. A frame that does not
    // fit (capacity frames already queued, or the byte limit would be passed)
    // finishes the inbox with inboxOverflow, drops the queue and runs
    // onOverflow once. Ignored once the inbox has finished. Never blocks.
    void deliver(ByteVector frame);

    // Ends the inbox with an error; the first one recorded wins. Frames already
    // queued are still returned by next() before it.
    void finish(const CompanionError& error);

    // The oldest frame; when none is queued, the recorded failure; otherwise
    // waits. Throws CompanionError timedOut when the deadline passes,
    // OperationCancelled when stop is requested (the inbox stays usable in both
    // cases), and unexpectedFrame when another reader is already waiting.
    ByteVector next(std::stop_token stop = {}, Deadline deadline = {});

    bool isFinished() const;
    std::size_t capacity() const { return capacity_; }
    std::size_t maxQueuedBytes() const { return maxQueuedBytes_; }
    std::size_t queuedBytes() const;

    // Set by the owner before the transport starts delivering; not guarded.
    std::function<void()> onOverflow;

private:
    const std::size_t capacity_;
    const std::size_t maxQueuedBytes_;

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<ByteVector> frames_;
    std::size_t queuedBytes_ = 0;
    std::optional<CompanionError> failure_;
    bool waiting_ = false;
    std::optional<ByteVector> handed_;            // a frame given straight to the waiter
    std::optional<CompanionError> handedError_;   // an error given to the waiter
};

}  // namespace tarnwick
