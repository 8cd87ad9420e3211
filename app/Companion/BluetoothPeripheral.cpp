#include "Companion/BluetoothPeripheral.h"

#include "Companion/CompanionBluetooth.h"
#include "Companion/LinkFrame.h"
#include "Companion/SerialQueue.h"

namespace tarnwick {

namespace {

GattServiceSpec companionService() {
    return {CompanionBluetooth::serviceUUID, CompanionBluetooth::inboundCharacteristicUUID,
            CompanionBluetooth::outboundCharacteristicUUID};
}

}  // namespace

// ---- BluetoothCentralConnection ----

void BluetoothCentralConnection::send(std::span<const std::uint8_t> payload) {
    post_([weak = weak_from_this(), data = ByteVector(payload.begin(), payload.end())] {
        auto self = weak.lock();
        if (!self || self->isClosed_) return;
        std::vector<ByteVector> chunks;
        try {
            chunks = CompanionBluetooth::chunks(data, static_cast<long long>(self->central_.maximumUpdateValueLength));
        } catch (const CompanionError&) {
            return;  // longer than any frame header can say; the session never sends such a frame
        }
        for (auto& chunk : chunks) self->pending_.push_back(std::move(chunk));
        self->flush();
    });
}

ByteVector BluetoothCentralConnection::receive(std::stop_token stop, Deadline deadline) {
    return inbox_.next(std::move(stop), deadline);
}

void BluetoothCentralConnection::close() {
    post_([self = shared_from_this()] { self->closeOnQueue(); });
}

void BluetoothCentralConnection::flush() {
    if (!isSubscribed_ || isClosed_) return;
    while (!pending_.empty()) {
        // A refused chunk stays first: the transmit queue is full, and the
        // peripheral says when it has room again.
        if (!update_ || !update_(pending_.front(), central_)) return;
        pending_.pop_front();
    }
}

void BluetoothCentralConnection::closeOnQueue() {
    if (isClosed_) return;
    isClosed_ = true;
    if (isSubscribed_ && update_) {
        // One last word to the phone, sent only if there is room for it now.
        pending_.clear();
        try {
            const ByteVector frame = LinkFrame{LinkRefused{LinkRefusal::busy}}.encoded();
            for (const auto& chunk :
                 CompanionBluetooth::chunks(frame, static_cast<long long>(central_.maximumUpdateValueLength))) {
                if (!update_(chunk, central_)) break;
            }
        } catch (const std::exception&) {
        }
    }
    pending_.clear();
    inbox_.finish(CompanionError::connectionClosed());
    if (onClose_) onClose_(central_.identifier);
}

// ---- BluetoothPeripheral ----

struct BluetoothPeripheral::Queue {
    SerialQueue queue{"tarnwick.companion.ble"};
};

std::shared_ptr<BluetoothPeripheral> BluetoothPeripheral::make(ManagerFactory makeManager, OnConnection onConnection,
                                                               OnStateChange onStateChange, Post post) {
    return std::make_shared<BluetoothPeripheral>(Private{}, std::move(makeManager), std::move(onConnection),
                                                 std::move(onStateChange), std::move(post));
}

BluetoothPeripheral::BluetoothPeripheral(Private, ManagerFactory makeManager, OnConnection onConnection,
                                         OnStateChange onStateChange, Post post)
    : post_(std::move(post)),
      makeManager_(std::move(makeManager)),
      onConnection_(std::move(onConnection)),
      onStateChange_(std::move(onStateChange)) {
    if (!post_) {
        queue_ = std::make_shared<Queue>();
        // Connections keep this to post with and may outlive the peripheral:
        // then what they post is dropped instead of reaching a queue that is
        // gone.
        post_ = [weak = std::weak_ptr<Queue>(queue_)](std::function<void()> task) {
            if (auto queue = weak.lock()) queue->queue.post(std::move(task));
        };
    }
}

BluetoothPeripheral::~BluetoothPeripheral() {
    // The platform's peripheral goes first, so no callback arrives while the
    // rest is torn down.
    manager_.reset();
}

void BluetoothPeripheral::sync() {
    if (queue_) queue_->queue.sync();
}

void BluetoothPeripheral::onQueue(std::function<void(BluetoothPeripheral&)> task) {
    post_([weak = weak_from_this(), task = std::move(task)] {
        if (auto self = weak.lock()) task(*self);
    });
}

void BluetoothPeripheral::start() {
    onQueue([](BluetoothPeripheral& self) {
        self.wantsAdvertising_ = true;
        if (!self.manager_) {
            self.manager_ = self.makeManager_(self);
            return;  // the first state report publishes
        }
        if (self.manager_->state() == GattPowerState::poweredOn) self.publish();
    });
}

void BluetoothPeripheral::stop() {
    onQueue([](BluetoothPeripheral& self) {
        self.wantsAdvertising_ = false;
        if (self.manager_) {
            self.manager_->stopAdvertising();
            self.manager_->removeAllServices();
        }
        self.published_ = false;
        self.closeAll();
    });
}

void BluetoothPeripheral::publish() {
    if (!wantsAdvertising_ || !manager_ || manager_->state() != GattPowerState::poweredOn || published_) return;
    published_ = true;
    manager_->addService(companionService());
}

void BluetoothPeripheral::closeAll() {
    auto connections = std::move(connections_);
    connections_.clear();
    subscribed_.clear();
    for (auto& [id, connection] : connections) connection->closeOnQueue();
}

void BluetoothPeripheral::peripheralStateChanged(GattPowerState state) {
    onQueue([state](BluetoothPeripheral& self) {
        if (self.onStateChange_) self.onStateChange_(state);
        if (state == GattPowerState::poweredOn) {
            self.publish();
            return;
        }
        self.published_ = false;
        self.closeAll();
    });
}

void BluetoothPeripheral::serviceAdded(std::optional<std::string> error) {
    onQueue([failed = error.has_value()](BluetoothPeripheral& self) {
        // A failure is left alone: published_ stays set, so no retry until the
        // power state changes or the peripheral is stopped and started.
        if (failed || !self.wantsAdvertising_ || !self.manager_) return;
        self.manager_->startAdvertising({CompanionBluetooth::serviceUUID});
    });
}

std::shared_ptr<BluetoothCentralConnection> BluetoothPeripheral::connection(const GattCentral& central) {
    if (auto it = connections_.find(central.identifier); it != connections_.end() && !it->second->isClosed_)
        return it->second;
    std::shared_ptr<BluetoothCentralConnection> made(new BluetoothCentralConnection(central, post_));
    std::weak_ptr<BluetoothPeripheral> weak = weak_from_this();
    made->update_ = [weak](std::span<const std::uint8_t> chunk, const GattCentral& to) {
        auto self = weak.lock();
        if (!self || !self->manager_ || !self->published_) return false;
        return self->manager_->updateValue(chunk, CompanionBluetooth::outboundCharacteristicUUID, to);
    };
    std::weak_ptr<BluetoothCentralConnection> weakMade = made;
    made->onClose_ = [weak, weakMade](const std::string& id) {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->connections_.find(id);
        if (it != self->connections_.end() && it->second == weakMade.lock()) self->connections_.erase(it);
    };
    connections_[central.identifier] = made;
    if (subscribed_.contains(central.identifier)) {
        made->isSubscribed_ = true;
        made->flush();
    }
    if (onConnection_) onConnection_(made);
    return made;
}

void BluetoothPeripheral::centralSubscribed(const GattCentral& central, const std::string& characteristic) {
    onQueue([central, characteristic](BluetoothPeripheral& self) {
        if (!self.published_ || characteristic != CompanionBluetooth::outboundCharacteristicUUID) return;
        self.subscribed_.insert(central.identifier);
        auto connection = self.connection(central);
        connection->isSubscribed_ = true;
        connection->flush();
    });
}

void BluetoothPeripheral::centralUnsubscribed(const GattCentral& central, const std::string& characteristic) {
    onQueue([central, characteristic](BluetoothPeripheral& self) {
        if (!self.published_ || characteristic != CompanionBluetooth::outboundCharacteristicUUID) return;
        self.subscribed_.erase(central.identifier);
        auto it = self.connections_.find(central.identifier);
        if (it == self.connections_.end()) return;
        auto connection = it->second;
        self.connections_.erase(it);
        connection->closeOnQueue();
    });
}

void BluetoothPeripheral::receivedWrites(const std::vector<GattWriteRequest>& requests) {
    onQueue([requests](BluetoothPeripheral& self) {
        if (requests.empty() || !self.manager_) return;
        const std::uint64_t first = requests.front().id;
        for (const auto& request : requests) {
            if (!self.published_ || request.characteristic != CompanionBluetooth::inboundCharacteristicUUID ||
                !request.value) {
                self.manager_->respond(first, GattResult::writeNotPermitted);
                return;
            }
            auto connection = self.connection(request.central);
            std::vector<ByteVector> frames;
            bool tooLarge = false;
            try {
                frames = connection->decoder_.append(*request.value);
                tooLarge = connection->decoder_.tooLarge().has_value();
            } catch (const CompanionError&) {
                tooLarge = true;
            }
            for (auto& frame : frames) connection->inbox_.deliver(std::move(frame));
            // The phone's answer is still success: the link ends, not the write.
            if (tooLarge) connection->closeOnQueue();
        }
        self.manager_->respond(first, GattResult::success);
    });
}

void BluetoothPeripheral::readyToUpdateSubscribers() {
    onQueue([](BluetoothPeripheral& self) {
        auto connections = self.connections_;
        for (auto& [id, connection] : connections) connection->flush();
    });
}

}  // namespace tarnwick
