#pragma once
// This machine as a Bluetooth LE peripheral: one primary GATT service with a
// characteristic the central writes to and one it subscribes to for
// notifications, and an advertisement of the service's UUID.
//
// The delegate's calls arrive on the peripheral's own thread (the Linux one
// talks to BlueZ on a thread of its own); the delegate hops to wherever it
// keeps its state. The other calls may come from any thread. A write request
// stays unanswered until respond() names it; once its batch is handled, the
// delegate answers the batch's first request.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Base64.h"

namespace tarnwick {

enum class GattPowerState { unknown, resetting, unsupported, unauthorized, poweredOff, poweredOn };
const char* gattPowerStateName(GattPowerState state);

// A central (the phone) as the peripheral sees it.
struct GattCentral {
    std::string identifier;                     // stable while the link lasts
    std::size_t maximumUpdateValueLength = 20;  // largest notification it takes
    bool operator==(const GattCentral&) const = default;
};

// The one shape of service we publish.
struct GattServiceSpec {
    std::string service;
    std::string writable;   // write with response
    std::string notifying;  // notify
};

struct GattWriteRequest {
    std::uint64_t id = 0;  // for respond()
    GattCentral central;
    std::string characteristic;
    std::optional<ByteVector> value;
};

// ATT error codes we answer with.
enum class GattResult : std::uint8_t { success = 0, writeNotPermitted = 3 };

class GattPeripheralDelegate {
public:
    virtual ~GattPeripheralDelegate() = default;
    virtual void peripheralStateChanged(GattPowerState state) = 0;
    // An empty error: the service is published.
    virtual void serviceAdded(std::optional<std::string> error) = 0;
    virtual void centralSubscribed(const GattCentral& central, const std::string& characteristic) = 0;
    virtual void centralUnsubscribed(const GattCentral& central, const std::string& characteristic) = 0;
    virtual void receivedWrites(const std::vector<GattWriteRequest>& requests) = 0;
    // Room again after updateValue() said no.
    virtual void readyToUpdateSubscribers() = 0;
};

class GattPeripheral {
public:
    virtual ~GattPeripheral() = default;
    virtual GattPowerState state() const = 0;
    virtual void addService(const GattServiceSpec& spec) = 0;
    virtual void removeAllServices() = 0;
    virtual void startAdvertising(const std::vector<std::string>& serviceUUIDs) = 0;
    virtual void stopAdvertising() = 0;
    // Sends one notification to one central; false when the transmit queue is
    // full (readyToUpdateSubscribers follows) or the central is gone.
    virtual bool updateValue(std::span<const std::uint8_t> value, const std::string& characteristic,
                             const GattCentral& central) = 0;
    virtual void respond(std::uint64_t requestID, GattResult result) = 0;
};

}  // namespace tarnwick
