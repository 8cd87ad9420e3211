#include <gtest/gtest.h>

#include <numeric>

#include "Companion/BluetoothPeripheral.h"
#include "Companion/CompanionBluetooth.h"
#include "Companion/CompanionError.h"
#include "Companion/LinkFrame.h"
#include "memory/MemoryGattPeripheral.h"

namespace tarnwick {
namespace {

namespace BT = CompanionBluetooth;

ByteVector counting(std::size_t n) {
    ByteVector v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{0});
    return v;
}

ByteVector join(const std::vector<ByteVector>& parts) {
    ByteVector all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Tasks run at once on the test's thread, so every step is visible as soon
// as its call returns.
struct PeripheralFixture : ::testing::Test {
    MemoryGattPeripheral* manager = nullptr;
    std::vector<std::shared_ptr<BluetoothCentralConnection>> connections;
    std::vector<GattPowerState> states;
    std::shared_ptr<BluetoothPeripheral> peripheral = BluetoothPeripheral::make(
        [this](GattPeripheralDelegate& delegate) {
            auto made = std::make_unique<MemoryGattPeripheral>(delegate);
            manager = made.get();
            return made;
        },
        [this](std::shared_ptr<BluetoothCentralConnection> c) { connections.push_back(std::move(c)); },
        [this](GattPowerState s) { states.push_back(s); }, [](std::function<void()> task) { task(); });
    std::uint64_t nextRequest = 1;

    void startPowered() {
        peripheral->start();
        ASSERT_NE(manager, nullptr);
        manager->setState(GattPowerState::poweredOn);
        manager->confirmService();
    }
    GattCentral central(std::string id = "/org/bluez/hci0/dev_AA", std::size_t mtu = 182) {
        return GattCentral{std::move(id), mtu};
    }
    std::uint64_t write(const GattCentral& c, std::optional<ByteVector> value,
                        std::string characteristic = BT::inboundCharacteristicUUID) {
        const auto id = nextRequest++;
        manager->delegate().receivedWrites({{id, c, std::move(characteristic), std::move(value)}});
        return id;
    }
    void subscribe(const GattCentral& c) { manager->delegate().centralSubscribed(c, BT::outboundCharacteristicUUID); }
    std::vector<ByteVector> notified() const {
        std::vector<ByteVector> out;
        for (const auto& n : manager->notifications) out.push_back(n.value);
        return out;
    }
};

TEST_F(PeripheralFixture, PublishesAndAdvertisesOnlyWhilePoweredOn) {
    peripheral->start();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->servicesAdded, 0);
    manager->setState(GattPowerState::poweredOff);
    EXPECT_EQ(manager->servicesAdded, 0);
    manager->setState(GattPowerState::poweredOn);
    ASSERT_EQ(manager->services.size(), 1u);
    EXPECT_EQ(manager->services[0].service, BT::serviceUUID);
    EXPECT_EQ(manager->services[0].writable, BT::inboundCharacteristicUUID);
    EXPECT_EQ(manager->services[0].notifying, BT::outboundCharacteristicUUID);
    EXPECT_FALSE(manager->advertising);
    manager->confirmService();
    EXPECT_EQ(manager->advertising, std::vector<std::string>{BT::serviceUUID});
    // Power reported again while published adds nothing twice.
    manager->setState(GattPowerState::poweredOn);
    EXPECT_EQ(manager->servicesAdded, 1);

    peripheral->stop();
    EXPECT_FALSE(manager->advertising);
    EXPECT_TRUE(manager->services.empty());
    peripheral->start();
    EXPECT_EQ(manager->servicesAdded, 2);
    manager->confirmService();
    EXPECT_TRUE(manager->advertising);
    EXPECT_EQ(states, (std::vector<GattPowerState>{GattPowerState::poweredOff, GattPowerState::poweredOn,
                                                   GattPowerState::poweredOn}));
}

TEST_F(PeripheralFixture, AFailedServiceIsNotAdvertised) {
    peripheral->start();
    manager->setState(GattPowerState::poweredOn);
    manager->confirmService("refused");
    EXPECT_FALSE(manager->advertising);
    manager->setState(GattPowerState::poweredOn);
    EXPECT_EQ(manager->servicesAdded, 1);
}

TEST_F(PeripheralFixture, FramesAreCutToTheCentralsNotificationSize) {
    const struct {
        std::size_t mtu, payload;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {182, 1000, {182, 182, 182, 182, 182, 94}},
        {182, 178, {182}},
        {182, 179, {182, 1}},
        {5, 30, {20, 14}},  // never below 20 bytes
        {512, 0, {4}},
    };
    startPowered();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mtu * 10000 + c.payload);
        const GattCentral phone = central("/dev_" + std::to_string(n++), c.mtu);
        subscribe(phone);
        manager->notifications.clear();
        connections.back()->send(counting(c.payload));
        std::vector<std::size_t> sizes;
        for (const auto& chunk : notified()) sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, c.sizes);
        FrameDecoder decoder(BT::maxFrameSize);
        auto frames = decoder.append(join(notified()));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], counting(c.payload));
    }
}

TEST_F(PeripheralFixture, RepliesWaitForTheSubscriptionAndTheTransmitQueue) {
    startPowered();
    const GattCentral phone = central();
    write(phone, ByteVector{0, 0, 0, 1, 42});
    ASSERT_EQ(connections.size(), 1u);
    connections[0]->send(counting(400));
    connections[0]->send(counting(10));
    EXPECT_TRUE(manager->notifications.empty());

    manager->room = 2;
    subscribe(phone);
    EXPECT_EQ(manager->notifications.size(), 2u);
    manager->drain(1);
    EXPECT_EQ(manager->notifications.size(), 3u);
    manager->drain(100);
    EXPECT_EQ(connections.size(), 1u);
    FrameDecoder decoder(BT::maxFrameSize);
    EXPECT_EQ(decoder.append(join(notified())), (std::vector<ByteVector>{counting(400), counting(10)}));
    for (const auto& n : manager->notifications) EXPECT_EQ(n.characteristic, BT::outboundCharacteristicUUID);
}

TEST_F(PeripheralFixture, WritesAreReassembledIntoFramesInOrder) {
    startPowered();
    const GattCentral phone = central();
    // The first write ends mid-frame; the second holds its end, a whole
    // frame and the start of a third.
    auto id1 = write(phone, ByteVector{0, 0, 0, 3, 'a'});
    auto id2 = write(phone, ByteVector{'b', 'c', 0, 0, 0, 1, 'd', 0, 0});
    write(phone, ByteVector{0, 2, 'e', 'f'});
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0]->receive(), (ByteVector{'a', 'b', 'c'}));
    EXPECT_EQ(connections[0]->receive(), (ByteVector{'d'}));
    EXPECT_EQ(connections[0]->receive(), (ByteVector{'e', 'f'}));
    EXPECT_EQ(manager->responses[id1], GattResult::success);
    EXPECT_EQ(manager->responses[id2], GattResult::success);
}

TEST_F(PeripheralFixture, ABatchStopsAtTheFirstBadRequest) {
    startPowered();
    const GattCentral phone = central();
    const struct {
        const char* what;
        std::string characteristic;
        std::optional<ByteVector> value;
    } cases[] = {
        {"outbound characteristic", BT::outboundCharacteristicUUID, ByteVector{1}},
        {"no value", BT::inboundCharacteristicUUID, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto first = nextRequest++;
        const auto second = nextRequest++;
        manager->delegate().receivedWrites({{first, phone, BT::inboundCharacteristicUUID, ByteVector{0, 0, 0, 1, 7}},
                                            {second, phone, c.characteristic, c.value}});
        EXPECT_EQ(manager->responses[first], GattResult::writeNotPermitted);
        EXPECT_FALSE(manager->responses.contains(second));
        EXPECT_EQ(connections.back()->receive(), ByteVector{7});
    }
}

TEST_F(PeripheralFixture, UnsubscribingEndsTheConnectionWithABusyRefusal) {
    startPowered();
    const GattCentral phone = central();
    subscribe(phone);
    auto first = connections.at(0);
    first->send(counting(50));
    manager->notifications.clear();
    manager->delegate().centralUnsubscribed(phone, BT::outboundCharacteristicUUID);

    FrameDecoder decoder(BT::maxFrameSize);
    auto frames = decoder.append(join(notified()));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(LinkFrame::decode(frames[0]), (LinkFrame{LinkRefused{LinkRefusal::busy}}));
    try {
        first->receive();
        ADD_FAILURE() << "received after close";
    } catch (const CompanionError& e) {
        EXPECT_EQ(e, CompanionError::connectionClosed());
    }
    first->send(counting(5));
    EXPECT_EQ(manager->notifications.size(), 1u);

    write(phone, ByteVector{0, 0, 0, 1, 9});
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_NE(connections[1], first);
    EXPECT_EQ(connections[1]->receive(), ByteVector{9});
}

TEST_F(PeripheralFixture, AnOversizedFrameOrPowerLossClosesTheConnection) {
    startPowered();
    const GattCentral phone = central();
    const auto id = write(phone, ByteVector{0, 1, 0, 1});  // 65,537 bytes declared
    EXPECT_EQ(manager->responses[id], GattResult::success);
    EXPECT_THROW(connections.at(0)->receive(), CompanionError);

    write(phone, ByteVector{0, 0, 0, 1, 1});
    ASSERT_EQ(connections.size(), 2u);
    manager->setState(GattPowerState::poweredOff);
    EXPECT_EQ(connections[1]->receive(), ByteVector{1});
    EXPECT_THROW(connections[1]->receive(), CompanionError);
    // Without a published service, writes are refused.
    EXPECT_EQ(manager->responses[write(phone, ByteVector{1})], GattResult::writeNotPermitted);
}

TEST(BluetoothPeripheralQueue, WorksOnItsOwnQueue) {
    MemoryGattPeripheral* manager = nullptr;
    std::atomic<int> made{0};
    auto peripheral = BluetoothPeripheral::make(
        [&](GattPeripheralDelegate& delegate) {
            auto m = std::make_unique<MemoryGattPeripheral>(delegate);
            manager = m.get();
            return m;
        },
        [&](std::shared_ptr<BluetoothCentralConnection>) { ++made; }, {});
    peripheral->start();
    peripheral->sync();
    ASSERT_NE(manager, nullptr);
    manager->setState(GattPowerState::poweredOn);
    peripheral->sync();
    EXPECT_EQ(manager->servicesAdded, 1);
    peripheral.reset();
}

// A session may still hold its connection after the transport stopped and
// the peripheral went: sending and closing then do nothing.
TEST(BluetoothPeripheralQueue, AConnectionOutlivingItsPeripheralIsInert) {
    MemoryGattPeripheral* manager = nullptr;
    std::shared_ptr<BluetoothCentralConnection> connection;
    auto peripheral = BluetoothPeripheral::make(
        [&](GattPeripheralDelegate& delegate) {
            auto m = std::make_unique<MemoryGattPeripheral>(delegate);
            manager = m.get();
            return m;
        },
        [&](std::shared_ptr<BluetoothCentralConnection> c) { connection = std::move(c); }, {});
    peripheral->start();
    peripheral->sync();
    ASSERT_NE(manager, nullptr);
    manager->setState(GattPowerState::poweredOn);
    manager->confirmService();
    manager->delegate().receivedWrites(
        {{1, GattCentral{"/org/bluez/hci0/dev_AA", 182}, BT::inboundCharacteristicUUID, ByteVector{0, 0}}});
    peripheral->sync();
    ASSERT_TRUE(connection);

    peripheral->stop();
    peripheral->sync();
    peripheral.reset();
    connection->send(ByteVector{1, 2, 3});
    connection->close();
    EXPECT_THROW(connection->receive(), CompanionError);
}

}  // namespace
}  // namespace tarnwick
