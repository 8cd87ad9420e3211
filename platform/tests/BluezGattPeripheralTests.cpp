#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ChildProcesses.h"
#include "DbusMock.h"
#include "QtTestApplication.h"
#include "TempFolder.h"
#include "linux/BluezGattPeripheral.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

const GattServiceSpec kSpec{"6A1E0F3C-6D59-4B6B-9B44-5D3E2A7C1F01", "6A1E0F3C-6D59-4B6B-9B44-5D3E2A7C1F02",
                            "6A1E0F3C-6D59-4B6B-9B44-5D3E2A7C1F03"};
const QString kAdapter = "/org/bluez/hci0";
const QString kDevice = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
const QString kApp = "/app/tarnwick/Tarnwick/companion";

// Records the peripheral's reports (they come from its own thread) and
// answers every write the way the companion's peripheral does.
struct Recorder : GattPeripheralDelegate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<GattPowerState> states;
    std::vector<std::optional<std::string>> added;
    std::vector<GattWriteRequest> writes;
    std::vector<GattCentral> subscribed, unsubscribed;
    int ready = 0;
    GattPeripheral* peripheral = nullptr;

    template <class F>
    void note(F f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }
    bool waitFor(auto predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, predicate);
    }
    void peripheralStateChanged(GattPowerState s) override {
        note([&] { states.push_back(s); });
    }
    void serviceAdded(std::optional<std::string> e) override {
        note([&] { added.push_back(e); });
    }
    void centralSubscribed(const GattCentral& c, const std::string&) override {
        note([&] { subscribed.push_back(c); });
    }
    void centralUnsubscribed(const GattCentral& c, const std::string&) override {
        note([&] { unsubscribed.push_back(c); });
    }
    void receivedWrites(const std::vector<GattWriteRequest>& r) override {
        const bool ours = r.front().characteristic == kSpec.writable;
        note([&] { writes.insert(writes.end(), r.begin(), r.end()); });
        peripheral->respond(r.front().id, ours ? GattResult::success : GattResult::writeNotPermitted);
    }
    void readyToUpdateSubscribers() override {
        note([&] { ++ready; });
    }
};

class BluezGattPeripheralTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApplication();
        ASSERT_TRUE(bus.start());
        ASSERT_TRUE(mock.startSystemTemplate(bus.address(), "bluez5", "org.bluez", "/"));
        ASSERT_EQ(mock.call("/", "org.bluez.Mock", "AddAdapter", {"hci0", "desk"}).type(), QDBusMessage::ReplyMessage);
        client = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "bluez-test-client"));
    }
    void TearDown() override {
        peripheral.reset();
        client.reset();
        QDBusConnection::disconnectFromBus("bluez-test-client");
    }

    // BlueZ's managers, calling back into what we register as BlueZ does:
    // the application's objects and the advertisement's properties are
    // read and kept on the adapter for the test to look at.
    void addManagers(const std::string& ourName) {
        const QString name = QString::fromStdString(ourName);
        ASSERT_TRUE(mock.addMethods(
            kAdapter, "org.bluez.GattManager1",
            {{"RegisterApplication", "oa{sv}", "",
              "import dbus\n"
              "objs = dbus.SystemBus().get_object('" +
                  name +
                  "', args[0]).GetManagedObjects(dbus_interface='org.freedesktop.DBus.ObjectManager')\n"
                  "items = []\n"
                  "for path, ifaces in sorted(objs.items()):\n"
                  "    for iface, props in ifaces.items():\n"
                  "        flags = ','.join(props.get('Flags', []))\n"
                  "        items.append(str(path) + ' ' + str(props['UUID']) + ' ' + flags)\n"
                  "self.props['org.bluez.Adapter1']['TestApplication'] = dbus.String('|'.join(items))\n"},
             {"UnregisterApplication", "o", "", ""}}));
        ASSERT_TRUE(mock.addMethods(
            kAdapter, "org.bluez.LEAdvertisingManager1",
            {{"RegisterAdvertisement", "oa{sv}", "",
              "import dbus\n"
              "p = dbus.SystemBus().get_object('" +
                  name +
                  "', args[0]).GetAll('org.bluez.LEAdvertisement1', dbus_interface='org.freedesktop.DBus.Properties')\n"
                  "self.props['org.bluez.Adapter1']['TestAdvertisement'] = dbus.String(str(p['Type']) + ' ' + "
                  "','.join(p['ServiceUUIDs']))\n"},
             {"UnregisterAdvertisement", "o", "", ""}}));
    }

    QString adapterProperty(const char* name) {
        auto reply = mock.call(kAdapter, "org.freedesktop.DBus.Properties", "Get", {"org.bluez.Adapter1", name});
        if (reply.type() != QDBusMessage::ReplyMessage) return {};
        return reply.arguments().first().value<QDBusVariant>().variant().toString();
    }
    bool eventually(auto predicate) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (predicate()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    QDBusMessage callUs(const QString& path, const QString& method, const QVariantList& args) {
        auto call = QDBusMessage::createMethodCall(QString::fromStdString(peripheral->busName()), path,
                                                   "org.bluez.GattCharacteristic1", method);
        call.setArguments(args);
        return client->call(call, QDBus::Block, 10000);
    }
    static QVariantMap options(int mtu) {
        return {{"device", QVariant::fromValue(QDBusObjectPath(kDevice))}, {"mtu", QVariant::fromValue(quint16(mtu))}};
    }
    void startPublished() {
        peripheral = std::make_unique<BluezGattPeripheral>(recorder, bus.address());
        recorder.peripheral = peripheral.get();
        addManagers(peripheral->busName());
        ASSERT_TRUE(recorder.waitFor([&] { return !recorder.states.empty(); }));
        ASSERT_EQ(recorder.states.back(), GattPowerState::poweredOn);
        peripheral->addService(kSpec);
        ASSERT_TRUE(recorder.waitFor([&] { return !recorder.added.empty(); }));
        ASSERT_EQ(recorder.added.back(), std::nullopt);
    }

    test::TempFolder folder;
    test::PrivateBus bus{folder.path(), test::PrivateBus::Kind::system};
    test::DbusMock mock;
    std::unique_ptr<QDBusConnection> client;
    Recorder recorder;
    std::unique_ptr<BluezGattPeripheral> peripheral;
};

TEST_F(BluezGattPeripheralTest, RegistersTheServiceAndTheAdvertisementWithTheAdapter) {
    startPublished();
    const QString app = adapterProperty("TestApplication");
    EXPECT_EQ(app, kApp + "/service0 6a1e0f3c-6d59-4b6b-9b44-5d3e2a7c1f01 |" + kApp +
                       "/service0/char0 6a1e0f3c-6d59-4b6b-9b44-5d3e2a7c1f02 write|" + kApp +
                       "/service0/char1 6a1e0f3c-6d59-4b6b-9b44-5d3e2a7c1f03 notify");
    peripheral->startAdvertising({kSpec.service});
    EXPECT_TRUE(eventually(
        [&] { return adapterProperty("TestAdvertisement") == "peripheral 6a1e0f3c-6d59-4b6b-9b44-5d3e2a7c1f01"; }));
}

TEST_F(BluezGattPeripheralTest, WritesCarryTheirCentralAndWaitForTheAnswer) {
    startPublished();
    auto ok = callUs(kApp + "/service0/char0", "WriteValue", {QByteArray("\x00\x00\x00\x01z", 5), options(185)});
    EXPECT_EQ(ok.type(), QDBusMessage::ReplyMessage);
    auto refused = callUs(kApp + "/service0/char1", "WriteValue", {QByteArray("x"), options(185)});
    EXPECT_EQ(refused.errorName(), "org.bluez.Error.NotPermitted");

    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.writes.size(), 2u);
    EXPECT_EQ(recorder.writes[0].central, (GattCentral{kDevice.toStdString(), 182}));
    EXPECT_EQ(recorder.writes[0].characteristic, kSpec.writable);
    EXPECT_EQ(recorder.writes[0].value, (ByteVector{0, 0, 0, 1, 'z'}));
    EXPECT_EQ(recorder.writes[1].characteristic, kSpec.notifying);
}

TEST_F(BluezGattPeripheralTest, NotificationsGoThroughTheAcquiredSocketWithFlowControl) {
    startPublished();
    auto reply = callUs(kApp + "/service0/char1", "AcquireNotify", {options(185)});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    const int fd = ::dup(reply.arguments().at(0).value<QDBusUnixFileDescriptor>().fileDescriptor());
    EXPECT_EQ(reply.arguments().at(1).toUInt(), 185u);
    reply = QDBusMessage();  // its copy of the socket would keep it open
    ASSERT_TRUE(recorder.waitFor([&] { return !recorder.subscribed.empty(); }));
    const GattCentral phone{kDevice.toStdString(), 182};
    EXPECT_EQ(recorder.subscribed[0], phone);

    const ByteVector chunk(182, 0x5A);
    EXPECT_TRUE(peripheral->updateValue(chunk, kSpec.notifying, phone));
    char buf[512];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 182);

    // Fill the socket until BlueZ's side (us, here) stops reading.
    int taken = 0;
    while (peripheral->updateValue(chunk, kSpec.notifying, phone) && taken < 100000) ++taken;
    EXPECT_GT(taken, 0);
    EXPECT_FALSE(peripheral->updateValue(chunk, kSpec.notifying, phone));
    for (int i = 0; i < taken; ++i) ASSERT_EQ(::recv(fd, buf, sizeof buf, 0), 182);
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.ready > 0; }));
    EXPECT_TRUE(peripheral->updateValue(chunk, kSpec.notifying, phone));

    ::close(fd);
    EXPECT_TRUE(recorder.waitFor([&] { return !recorder.unsubscribed.empty(); }));
    EXPECT_FALSE(peripheral->updateValue(chunk, kSpec.notifying, phone));
}

TEST_F(BluezGattPeripheralTest, FollowsTheAdapterPower) {
    startPublished();
    ASSERT_TRUE(mock.call(kAdapter, "org.freedesktop.DBus.Properties", "Set",
                          {"org.bluez.Adapter1", "Powered", QVariant::fromValue(QDBusVariant(false))})
                    .type() == QDBusMessage::ReplyMessage);
    ASSERT_TRUE(mock.emitSignal(kAdapter, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                                {"org.bluez.Adapter1", QVariantMap{{"Powered", false}}, QStringList{}}));
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.states.back() == GattPowerState::poweredOff; }));
    mock.stop();
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.states.back() == GattPowerState::unsupported; }));
}

TEST_F(BluezGattPeripheralTest, NoAdapterIsUnsupported) {
    ASSERT_EQ(mock.call("/", "org.bluez.Mock", "RemoveAdapter", {"hci0"}).type(), QDBusMessage::ReplyMessage);
    peripheral = std::make_unique<BluezGattPeripheral>(recorder, bus.address());
    recorder.peripheral = peripheral.get();
    ASSERT_TRUE(recorder.waitFor([&] { return !recorder.states.empty(); }));
    EXPECT_EQ(recorder.states.front(), GattPowerState::unsupported);
}

}  // namespace
}  // namespace tarnwick
