#include "LoopbackConnection.h"

namespace tarnwick {

std::pair<std::shared_ptr<LoopbackConnection>, std::shared_ptr<LoopbackConnection>> LoopbackConnection::pair(
    TransportKind transport) {
    auto a = std::make_shared<LoopbackConnection>(transport);
    auto b = std::make_shared<LoopbackConnection>(transport);
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
}

void LoopbackConnection::send(std::span<const std::uint8_t> payload) {
    std::shared_ptr<LoopbackConnection> peer;
    ByteVector frame(payload.begin(), payload.end());
    {
        std::lock_guard lock(mutex_);
        sentFrames_.push_back(frame);
        peer = peer_.lock();
    }
    if (peer) peer->inbox_.deliver(std::move(frame));
}

ByteVector LoopbackConnection::receive(std::stop_token stop, Deadline deadline) {
    return inbox_.next(std::move(stop), deadline);
}

void LoopbackConnection::close() {
    inbox_.finish(CompanionError::connectionClosed());
    std::shared_ptr<LoopbackConnection> peer;
    {
        std::lock_guard lock(mutex_);
        peer = peer_.lock();
    }
    if (peer) peer->inbox_.finish(CompanionError::connectionClosed());
}

std::vector<ByteVector> LoopbackConnection::sentFrames() const {
    std::lock_guard lock(mutex_);
    return sentFrames_;
}

}  // namespace tarnwick
