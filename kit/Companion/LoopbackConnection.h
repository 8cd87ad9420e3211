#pragma once
// Two connected in-memory frame connections whose frames go straight into each
// other's inbox. Used by tests and wherever both ends live in one process; it
// carries the same bytes a real transport would.
//
// Thread-safe. Each end holds its peer weakly: dropping one end leaves the
// other open, with its sends going nowhere.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "FrameConnection.h"
#include "FrameInbox.h"

namespace tarnwick {

class LoopbackConnection : public FrameConnection {
public:
    static std::pair<std::shared_ptr<LoopbackConnection>, std::shared_ptr<LoopbackConnection>> pair(
        TransportKind transport);

    explicit LoopbackConnection(TransportKind transport) : transport_(transport), inbox_(256) {}

    TransportKind transport() const override { return transport_; }
    // Never fails; a frame sent after close() or after the peer is gone is only
    // recorded.
    void send(std::span<const std::uint8_t> payload) override;
    ByteVector receive(std::stop_token stop = {}, Deadline deadline = {}) override;
    // Finishes both ends' inboxes with connectionClosed.
    void close() override;
    // Until either end closed.
    bool isOpen() const override { return !inbox_.isFinished(); }

    // Delivers a frame into this end's own inbox, as if the peer had sent it.
    void inject(ByteVector frame) { inbox_.deliver(std::move(frame)); }
    std::vector<ByteVector> sentFrames() const;
    FrameInbox& inbox() { return inbox_; }

private:
    const TransportKind transport_;
    FrameInbox inbox_;
    mutable std::mutex mutex_;
    std::weak_ptr<LoopbackConnection> peer_;
    std::vector<ByteVector> sentFrames_;
};

}  // namespace tarnwick
