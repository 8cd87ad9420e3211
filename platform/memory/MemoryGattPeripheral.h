#pragma once
// A peripheral for tests: records what it is asked to do, and lets the test
// play the central (state changes, subscriptions, writes) and fill or drain
// its transmit queue. Calls the delegate on the test's thread. Not
// thread-safe.

#include <deque>
#include <map>

#include "GattPeripheral.h"

namespace tarnwick {

class MemoryGattPeripheral final : public GattPeripheral {
public:
    explicit MemoryGattPeripheral(GattPeripheralDelegate& delegate) : delegate_(delegate) {}

    GattPowerState state() const override { return state_; }
    void addService(const GattServiceSpec& spec) override {
        services.push_back(spec);
        ++servicesAdded;
    }
    void removeAllServices() override { services.clear(); }
    void startAdvertising(const std::vector<std::string>& uuids) override { advertising = uuids; }
    void stopAdvertising() override { advertising.reset(); }
    bool updateValue(std::span<const std::uint8_t> value, const std::string& characteristic,
                     const GattCentral& central) override {
        if (room == 0) return false;
        --room;
        notifications.push_back({central.identifier, characteristic, ByteVector(value.begin(), value.end())});
        return true;
    }
    void respond(std::uint64_t requestID, GattResult result) override { responses[requestID] = result; }

    // The test as the system and the central.
    void setState(GattPowerState state) {
        state_ = state;
        delegate_.peripheralStateChanged(state);
    }
    void confirmService(std::optional<std::string> error = std::nullopt) { delegate_.serviceAdded(error); }
    GattPeripheralDelegate& delegate() { return delegate_; }
    // Takes `n` more notifications, then says the queue is ready again.
    void drain(std::size_t n) {
        room += n;
        delegate_.readyToUpdateSubscribers();
    }

    struct Notification {
        std::string central, characteristic;
        ByteVector value;
    };
    std::vector<GattServiceSpec> services;
    int servicesAdded = 0;
    std::optional<std::vector<std::string>> advertising;
    std::vector<Notification> notifications;
    std::map<std::uint64_t, GattResult> responses;
    std::size_t room = SIZE_MAX;  // notifications the transmit queue still takes

private:
    GattPeripheralDelegate& delegate_;
    GattPowerState state_ = GattPowerState::unknown;
};

}  // namespace tarnwick
