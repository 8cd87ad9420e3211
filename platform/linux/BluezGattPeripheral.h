#pragma once
// The peripheral through BlueZ on the system bus: our GATT application (one
// service, a writable and a notifying characteristic) registered with the
// adapter's GattManager1, our advertisement with its LEAdvertisingManager1.
//
// Everything D-Bus happens on a thread of the object's own, and the delegate
// is called there. Writes arrive as WriteValue calls whose reply waits for
// respond(); the central is the "device" option and its notification size
// the "mtu" option less the 3-byte ATT header. Notifications go through the
// socket BlueZ acquires with AcquireNotify, one packet per notification; a
// full socket is the transmit queue being full, and its becoming writable is
// readyToUpdateSubscribers. The socket's end is the central unsubscribing.
//
// The power state is the first adapter's Powered property; without BlueZ or
// an adapter the state is `unsupported`.

#include <memory>
#include <optional>
#include <string>

#include "GattPeripheral.h"

namespace tarnwick {

class BluezGattPeripheral final : public GattPeripheral {
public:
    // An absent address means the system bus. Needs a QCoreApplication.
    BluezGattPeripheral(GattPeripheralDelegate& delegate, const std::optional<std::string>& busAddress = std::nullopt);
    ~BluezGattPeripheral() override;
    BluezGattPeripheral(const BluezGattPeripheral&) = delete;
    BluezGattPeripheral& operator=(const BluezGattPeripheral&) = delete;

    GattPowerState state() const override;
    void addService(const GattServiceSpec& spec) override;
    void removeAllServices() override;
    void startAdvertising(const std::vector<std::string>& serviceUUIDs) override;
    void stopAdvertising() override;
    bool updateValue(std::span<const std::uint8_t> value, const std::string& characteristic,
                     const GattCentral& central) override;
    void respond(std::uint64_t requestID, GattResult result) override;

    // The unique name of our connection (tests, to call us back as BlueZ).
    std::string busName() const;

    // Why BlueZ cannot be reached on the system bus now (no bus, or no
    // org.bluez running or startable there); none when it can. A peripheral
    // made anyway waits for BlueZ to appear.
    static std::optional<std::string> unavailableReason();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
