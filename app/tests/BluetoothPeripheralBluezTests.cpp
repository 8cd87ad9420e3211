#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ChildProcesses.h"
#include "Companion/BluetoothPeripheral.h"
#include "Companion/CompanionBluetooth.h"
#include "Companion/CompanionController.h"
#include "Companion/CompanionError.h"
#include "Companion/FrameCodec.h"
#include "Companion/NetworkFrameConnection.h"
#include "Companion/PhoneLink.h"
#include "CompanionTestPhone.h"
#include "DbusMock.h"
#include "MenuBar/Sections/PhonePresenter.h"
#include "QtTestApplication.h"
#include "TempFolder.h"
#include "linux/BluezGattPeripheral.h"
#include "memory/MemorySecretStore.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

const QString kAdapter = "/org/bluez/hci0";
const QString kDevice = "/org/bluez/hci0/dev_12_34_56_78_9A_BC";
const QString kChars = "/app/tarnwick/Tarnwick/companion/service0";

// Every wait below is for something that happens; this only ends one that
// never does, and a busy machine may take long to get there.
constexpr auto kPatience = 60s;

bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The phone's side through a mocked BlueZ: the test calls the peripheral's
// exported characteristics as BlueZ does for a connected phone.
TEST(BluetoothPeripheralOverBluez, CarriesFramesBothWays) {
    test::ensureQtApplication();
    test::TempFolder folder;
    test::PrivateBus bus(folder.path(), test::PrivateBus::Kind::system);
    ASSERT_TRUE(bus.start());
    test::DbusMock mock;
    ASSERT_TRUE(mock.startSystemTemplate(bus.address(), "bluez5", "org.bluez", "/"));
    ASSERT_EQ(mock.call("/", "org.bluez.Mock", "AddAdapter", {"hci0", "desk"}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(mock.addMethods(kAdapter, "org.bluez.GattManager1",
                                {{"RegisterApplication", "oa{sv}", "", ""}, {"UnregisterApplication", "o", "", ""}}));
    ASSERT_TRUE(
        mock.addMethods(kAdapter, "org.bluez.LEAdvertisingManager1",
                        {{"RegisterAdvertisement", "oa{sv}", "", ""}, {"UnregisterAdvertisement", "o", "", ""}}));

    std::mutex mutex;
    std::vector<std::shared_ptr<BluetoothCentralConnection>> connections;
    std::atomic<BluezGattPeripheral*> manager{nullptr};
    auto peripheral = BluetoothPeripheral::make(
        [&](GattPeripheralDelegate& delegate) {
            auto made = std::make_unique<BluezGattPeripheral>(delegate, bus.address());
            manager = made.get();
            return made;
        },
        [&](std::shared_ptr<BluetoothCentralConnection> c) {
            std::lock_guard lock(mutex);
            connections.push_back(std::move(c));
        },
        {});
    peripheral->start();
    ASSERT_TRUE(eventually([&] { return manager.load() != nullptr; }));

    auto blueZ = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "phone-side");
    auto callUs = [&](const QString& path, const char* method, const QVariantList& args) {
        auto call = QDBusMessage::createMethodCall(QString::fromStdString(manager.load()->busName()), path,
                                                   "org.bluez.GattCharacteristic1", method);
        call.setArguments(args);
        return blueZ.call(call, QDBus::Block, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    };
    const QVariantMap options{{"device", QVariant::fromValue(QDBusObjectPath(kDevice))},
                              {"mtu", QVariant::fromValue(quint16(185))}};

    // Published once the adapter reports power.
    QDBusMessage acquired;
    ASSERT_TRUE(eventually([&] {
        acquired = callUs(kChars + "/char1", "AcquireNotify", {options});
        return acquired.type() == QDBusMessage::ReplyMessage;
    }));
    const int notifications = ::dup(acquired.arguments().at(0).value<QDBusUnixFileDescriptor>().fileDescriptor());
    acquired = QDBusMessage();
    const timeval patience{std::chrono::seconds(kPatience).count(), 0};
    ::setsockopt(notifications, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    const ByteVector hello{'h', 'e', 'l', 'l', 'o'};
    const ByteVector framed = FrameCodec::encode(hello);
    auto written = callUs(kChars + "/char0", "WriteValue",
                          {QByteArray(reinterpret_cast<const char*>(framed.data()), framed.size()), options});
    ASSERT_EQ(written.type(), QDBusMessage::ReplyMessage) << written.errorMessage().toStdString();
    std::shared_ptr<BluetoothCentralConnection> phone;
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(connections.size(), 1u);
        phone = connections[0];
    }
    EXPECT_EQ(phone->receive({}, Deadline::after(kPatience.count())), hello);
    EXPECT_EQ(phone->central().identifier, kDevice.toStdString());

    ByteVector reply(400);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i * 7);
    phone->send(reply);
    std::vector<std::size_t> sizes;
    FrameDecoder decoder(CompanionBluetooth::maxFrameSize);
    std::vector<ByteVector> frames;
    while (frames.empty()) {
        std::uint8_t packet[512];
        const auto n = ::recv(notifications, packet, sizeof packet, 0);
        ASSERT_GT(n, 0);
        sizes.push_back(static_cast<std::size_t>(n));
        frames = decoder.append(std::span(packet, static_cast<std::size_t>(n)));
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{182, 182, 40}));
    EXPECT_EQ(frames, std::vector<ByteVector>{reply});

    // The phone unsubscribes: BlueZ closes the socket, and the link ends as
    // closed (waiting out the deadline would throw too, as timed out).
    ::close(notifications);
    try {
        phone->receive({}, Deadline::after(kPatience.count()));
        ADD_FAILURE() << "received after the phone hung up";
    } catch (const CompanionError& e) {
        EXPECT_EQ(e, CompanionError::connectionClosed()) << e.what();
    }

    // Whoever lets go of the peripheral last ends it, and a task on its queue
    // holds it while it runs: the one that ended the link above, or the one
    // that went on to advertise (asked once the service was added, which a
    // slow mock may answer late). Once BlueZ was asked to advertise and the
    // queue has run everything posted, nothing else comes, so it ends here
    // before the bus does, not on its queue as the process exits.
    EXPECT_TRUE(eventually([&] { return !mock.methodCalls(kAdapter, "RegisterAdvertisement").isEmpty(); }));
    peripheral->sync();
    peripheral.reset();
    QDBusConnection::disconnectFromBus("phone-side");
}

// A machine without BlueZ (the service absent from the system bus, or no
// system bus at all), with walk-away off (as it starts) and on: the
// peripheral says Bluetooth cannot be used, and the phone section says that,
// not that the phone is away or not connected, whether the phone is
// connected over the local network or not; with walk-away on it says why it
// waits. The program's own wiring of the peripheral is tested with the
// program (ProgramWiringTests).
TEST(BluetoothPeripheralOverBluez, WithoutBluezThePhoneSectionSaysBluetoothCannotBeUsed) {
    test::ensureQtApplication();
    const struct {
        const char* what;
        bool bus;
    } machines[] = {{"BlueZ not on the system bus", true}, {"no system bus", false}};
    for (const auto& [what, withBus] : machines) {
        for (const bool walkAway : {false, true}) {
            SCOPED_TRACE(std::string(what) + (walkAway ? ", walk-away on" : ", walk-away off"));
            test::TempFolder folder;
            test::PrivateBus bus(folder.path(), test::PrivateBus::Kind::system);
            if (withBus) {
                ASSERT_TRUE(bus.start());
            }
            const std::string address = withBus ? bus.address() : "unix:path=" + (folder.path() / "no-bus").string();
            auto store = std::make_shared<MemorySecretStore>();
            test::Phone phone = test::pairedPhoneIn(*store);

            CompanionController::Link link;
            link.secrets = store;
            link.loopbackOnly = true;
            link.hostName = [] { return std::string("Studio"); };
            link.bluetooth = [address](GattPeripheralDelegate& delegate) {
                return std::make_unique<BluezGattPeripheral>(delegate, address);
            };
            auto controller = std::make_unique<CompanionController>([](const UnlockVerification&) { return false; },
                                                                    [] {}, std::move(link));
            if (walkAway) controller->setLockWhenWalkingAway(true);
            controller->start();

            // What the section shows once the peripheral has said what it can do.
            const auto shows = [&](const CompanionConnection& connection) {
                const CompanionStatus s = controller->companionStatus();
                return s.connection == connection && s.proximity == CompanionProximity::bluetoothUnavailable &&
                       s.walkAwayActivity.is(walkAway ? WalkAwayActivity::Plain::waitingForPhone
                                                      : WalkAwayActivity::Plain::off);
            };
            const auto check = [&] {
                const CompanionStatus s = controller->companionStatus();
                const auto now = std::chrono::system_clock::now();
                const ProximityDescription proximity = PhonePresenter::proximity(s, now);
                EXPECT_EQ(proximity.label, "Tarnwick can\u2019t use Bluetooth");
                EXPECT_EQ(proximity.symbol, "exclamationmark.triangle");
                const WalkAwayLine line = PhonePresenter::walkAwayStatus(s, now);
                if (walkAway) {
                    EXPECT_EQ(line.text, "Paused: Tarnwick has no Bluetooth access");
                    EXPECT_EQ(line.symbol, "exclamationmark.triangle");
                } else {
                    EXPECT_EQ(line.text, "When your iPhone is about 3\u20135 m away");
                    EXPECT_EQ(line.symbol, std::nullopt);
                }
            };
            EXPECT_TRUE(test::serveUntil([&] { return shows(CompanionConnection::disconnected()); }, 20s))
                << PhonePresenter::proximityText(controller->companionStatus(), std::chrono::system_clock::now());
            check();

            ASSERT_TRUE(test::serveUntil([&] { return controller->listeningPort().has_value(); }));
            auto connection =
                NetworkFrameConnection::connect(NetworkEndpoint{"127.0.0.1", *controller->listeningPort()});
            phone.session =
                test::whileServing([&] { return PhoneLink::open(connection, phone.identity, phone.mac, 10); });
            const auto overNetwork = CompanionConnection::connected(CompanionConnection::Transport::localNetwork);
            EXPECT_TRUE(test::serveUntil([&] { return shows(overNetwork); }, 20s))
                << PhonePresenter::proximityText(controller->companionStatus(), std::chrono::system_clock::now());
            check();
            phone.session->close();
            controller.reset();
        }
    }
}

}  // namespace
}  // namespace tarnwick
