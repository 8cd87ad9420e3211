#pragma once
// The phone's end of its connection, sending its answer to the desktop's
// reply (its second frame) `late`, as a phone on a slow or power-saving link
// does.

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>

#include "Companion/FrameConnection.h"

namespace tarnwick::test {

class LateAnswer final : public FrameConnection {
public:
    LateAnswer(std::shared_ptr<FrameConnection> inner, std::chrono::milliseconds late)
        : inner_(std::move(inner)), late_(late) {}
    TransportKind transport() const override { return inner_->transport(); }
    void send(std::span<const std::uint8_t> payload) override {
        if (++sent_ == 2) std::this_thread::sleep_for(late_);
        inner_->send(payload);
    }
    ByteVector receive(std::stop_token stop, Deadline deadline) override {
        return inner_->receive(std::move(stop), deadline);
    }
    void close() override { inner_->close(); }
    bool isOpen() const override { return inner_->isOpen(); }

private:
    const std::shared_ptr<FrameConnection> inner_;
    const std::chrono::milliseconds late_;
    std::atomic<int> sent_{0};
};

}  // namespace tarnwick::test
