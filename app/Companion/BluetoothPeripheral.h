#pragma once
// The machine's end of the companion link over Bluetooth LE: publishes the
// companion GATT service, advertises it, and turns every central that writes
// or subscribes into one frame connection. Written chunks are reassembled
// into frames; frames to send are cut to the central's notification size and
// wait in order until the peripheral's transmit queue takes them.
//
// All state lives on one serial queue ("tarnwick.companion.ble"): the
// platform's callbacks, start(), stop(), and each connection's send() and
// close() hop onto it. The two callbacks run on that queue; their receivers
// move to their own thread before touching their state. Made with make(); a
// connection holds its peripheral weakly and does nothing once it is gone.

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "Companion/FrameCodec.h"
#include "Companion/FrameConnection.h"
#include "Companion/FrameInbox.h"
#include "GattPeripheral.h"

namespace tarnwick {

class BluetoothPeripheral;

class BluetoothCentralConnection final : public FrameConnection,
                                         public std::enable_shared_from_this<BluetoothCentralConnection> {
public:
    static constexpr std::size_t inboxCapacity = 64;
    static constexpr std::size_t inboxBytes = 4'194'304;

    TransportKind transport() const override { return TransportKind::bluetooth; }
    // Cut and queued on the peripheral's queue; dropped once closed.
    void send(std::span<const std::uint8_t> payload) override;
    ByteVector receive(std::stop_token stop = {}, Deadline deadline = {}) override;
    void close() override;

    const GattCentral& central() const { return central_; }

private:
    friend class BluetoothPeripheral;
    using Post = std::function<void(std::function<void()>)>;
    BluetoothCentralConnection(GattCentral central, Post post) : central_(std::move(central)), post_(std::move(post)) {}

    // Queue only.
    void flush();
    void closeOnQueue();

    const GattCentral central_;
    const Post post_;
    FrameInbox inbox_{inboxCapacity, inboxBytes};
    FrameDecoder decoder_{65'536};
    std::deque<ByteVector> pending_;
    bool isSubscribed_ = false;
    bool isClosed_ = false;
    std::function<bool(std::span<const std::uint8_t>, const GattCentral&)> update_;
    std::function<void(const std::string&)> onClose_;
};

class BluetoothPeripheral final : public GattPeripheralDelegate,
                                  public std::enable_shared_from_this<BluetoothPeripheral> {
public:
    using Post = std::function<void(std::function<void()>)>;
    using ManagerFactory = std::function<std::unique_ptr<GattPeripheral>(GattPeripheralDelegate&)>;
    using OnConnection = std::function<void(std::shared_ptr<BluetoothCentralConnection>)>;
    using OnStateChange = std::function<void(GattPowerState)>;

    // `makeManager` builds the platform's peripheral at the first start().
    // `post` runs a task on the serial queue; by default a queue of the
    // peripheral's own.
    static std::shared_ptr<BluetoothPeripheral> make(ManagerFactory makeManager, OnConnection onConnection,
                                                     OnStateChange onStateChange, Post post = {});
    ~BluetoothPeripheral() override;

    void start();
    void stop();
    // Returns once everything posted to the peripheral's own queue before has
    // run (tests; not from the queue).
    void sync();

    // GattPeripheralDelegate: each hops onto the queue.
    void peripheralStateChanged(GattPowerState state) override;
    void serviceAdded(std::optional<std::string> error) override;
    void centralSubscribed(const GattCentral& central, const std::string& characteristic) override;
    void centralUnsubscribed(const GattCentral& central, const std::string& characteristic) override;
    void receivedWrites(const std::vector<GattWriteRequest>& requests) override;
    void readyToUpdateSubscribers() override;

private:
    struct Private {};

public:
    BluetoothPeripheral(Private, ManagerFactory makeManager, OnConnection onConnection, OnStateChange onStateChange,
                        Post post);

private:
    void onQueue(std::function<void(BluetoothPeripheral&)> task);
    void publish();
    std::shared_ptr<BluetoothCentralConnection> connection(const GattCentral& central);
    void closeAll();

    struct Queue;
    std::shared_ptr<Queue> queue_;
    Post post_;
    ManagerFactory makeManager_;
    OnConnection onConnection_;
    OnStateChange onStateChange_;
    std::unique_ptr<GattPeripheral> manager_;
    bool published_ = false;  // the service is added (inbound and outbound exist)
    std::map<std::string, std::shared_ptr<BluetoothCentralConnection>> connections_;
    std::set<std::string> subscribed_;
    bool wantsAdvertising_ = false;
};

}  // namespace tarnwick
