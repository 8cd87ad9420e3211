// The companion controller with its real neighbours: the Secret Service is a
// gnome-keyring-daemon on a private session bus, BlueZ a python-dbusmock
// stand-in on a private bus that the peripheral takes for the system bus,
// and the phone the link library's own PhoneLink, whose writes arrive as
// BlueZ delivers them (WriteValue on our inbound characteristic) and whose
// notifications come through the socket AcquireNotify hands over. The
// owner's password goes through the real PAM library under pam_wrapper
// (PamWrapperTestMain), the pairing window is the program's own, and agent
// approvals come from the real tarnwick-hook program through the real agent
// bridge, wired to the companion as the program wires it.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>

#include "ChildProcesses.h"
#include "Companion/CompanionAgentWiring.h"
#include "Companion/CompanionBluetooth.h"
#include "Companion/CompanionController.h"
#include "Companion/CompanionError.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/FrameCodec.h"
#include "Companion/LinkFrame.h"
#include "Companion/NetworkFrameConnection.h"
#include "Companion/PairingWindowController.h"
#include "Companion/PhoneLink.h"
#include "Companion/PhonePairing.h"
#include "Companion/PhoneUnlock.h"
#include "CompanionTestPhone.h"
#include "CompanionTestStore.h"
#include "DbusMock.h"
#include "Logging/AppLog.h"
#include "QtTestApplication.h"
#include "SecretServiceDaemon.h"
#include "ShellTestSupport.h"
#include "TempFolder.h"
#include "linux/BluezGattPeripheral.h"
#include "linux/LibsecretStore.h"
#include "linux/LinuxOwnerAuthenticator.h"
#include "linux/PamPasswordCheck.h"
#include "memory/MemoryBiometricAuth.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

const QString kAdapter = "/org/bluez/hci0";
const QString kCharacteristics = "/app/tarnwick/Tarnwick/companion/service0";
constexpr quint16 kMtu = 185;

// The services every test here shares. libsecret keeps the first session bus
// it meets for the life of the process, so the keyring's bus is set before
// anything asks for a secret.
class Services : public ::testing::Environment {
public:
    void SetUp() override {
        test::ensureQtApplication();
        folder_.emplace();
        sessionBus_.emplace(folder_->path() / "session");
        std::filesystem::create_directories(folder_->path() / "session");
        ASSERT_TRUE(sessionBus_->start());
        keyring_.emplace(folder_->path() / "keyring", sessionBus_->address());
        ASSERT_TRUE(keyring_->start("correct horse"));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus_->address().c_str(), 1);

        std::filesystem::create_directories(folder_->path() / "system");
        systemBus_.emplace(folder_->path() / "system", test::PrivateBus::Kind::system);
        ASSERT_TRUE(systemBus_->start());
        bluez_.emplace();
        ASSERT_TRUE(bluez_->startSystemTemplate(systemBus_->address(), "bluez5", "org.bluez", "/"));
        ASSERT_EQ(bluez_->call("/", "org.bluez.Mock", "AddAdapter", {"hci0", "desk"}).type(),
                  QDBusMessage::ReplyMessage);
        ASSERT_TRUE(
            bluez_->addMethods(kAdapter, "org.bluez.GattManager1",
                               {{"RegisterApplication", "oa{sv}", "", ""}, {"UnregisterApplication", "o", "", ""}}));
        ASSERT_TRUE(bluez_->addMethods(
            kAdapter, "org.bluez.LEAdvertisingManager1",
            {{"RegisterAdvertisement", "oa{sv}", "", ""}, {"UnregisterAdvertisement", "o", "", ""}}));
    }
    void TearDown() override {
        bluez_.reset();
        systemBus_.reset();
        keyring_.reset();
        sessionBus_.reset();
        folder_.reset();
    }

    static std::string systemBusAddress() { return instance->systemBus_->address(); }
    static Services* instance;

private:
    std::optional<test::TempFolder> folder_;
    std::optional<test::PrivateBus> sessionBus_;
    std::optional<test::SecretServiceDaemon> keyring_;
    std::optional<test::PrivateBus> systemBus_;
    std::optional<test::DbusMock> bluez_;
};
Services* Services::instance = static_cast<Services*>(::testing::AddGlobalTestEnvironment(new Services));

using test::Phone;
using test::serveUntil;
using test::whileServing;

std::string fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(AGENT_FIXTURES) / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One phone as BlueZ shows it to the peripheral: a device object whose
// writes and subscription reach our characteristics over the bus.
class CentralThroughBluez final : public FrameConnection {
public:
    CentralThroughBluez(std::string peripheralBusName, const QString& device)
        : peripheral_(QString::fromStdString(peripheralBusName)),
          connectionName_("central-" + device),
          bus_(QDBusConnection::connectToBus(QString::fromStdString(Services::systemBusAddress()), connectionName_)),
          options_{{"device", QVariant::fromValue(QDBusObjectPath(device))}, {"mtu", QVariant::fromValue(kMtu)}} {}
    ~CentralThroughBluez() override {
        if (socket_ >= 0) ::close(socket_);
        bus_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(connectionName_);
    }

    // Subscribes to the notifying characteristic; false while our service
    // is not published yet.
    bool subscribe() {
        QDBusMessage reply = call("/char1", "AcquireNotify", {options_});
        if (reply.type() != QDBusMessage::ReplyMessage) return false;
        socket_ = ::dup(reply.arguments().at(0).value<QDBusUnixFileDescriptor>().fileDescriptor());
        return socket_ >= 0;
    }

    // One write, as the phone's one ATT write request.
    bool write(const ByteVector& bytes) {
        return call("/char0", "WriteValue",
                    {QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())),
                     options_})
                   .type() == QDBusMessage::ReplyMessage;
    }

    TransportKind transport() const override { return TransportKind::bluetooth; }

    void send(std::span<const std::uint8_t> payload) override {
        for (const auto& chunk : CompanionBluetooth::chunks(payload, kMtu - 3))
            if (!write(chunk)) close();
    }

    ByteVector receive(std::stop_token stop, Deadline deadline) override {
        std::lock_guard lock(mutex_);
        for (;;) {
            if (!frames_.empty()) {
                ByteVector frame = std::move(frames_.front());
                frames_.pop_front();
                return frame;
            }
            if (closed_) throw CompanionError::connectionClosed();
            if (stop.stop_requested()) throw OperationCancelled();
            if (deadline.passed()) throw CompanionError::timedOut();
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::uint8_t packet[512];
            const auto n = ::recv(socket_, packet, sizeof packet, 0);
            if (n <= 0) {
                closed_ = true;
                continue;
            }
            for (auto& frame : decoder_.append(std::span(packet, static_cast<std::size_t>(n))))
                frames_.push_back(std::move(frame));
        }
    }

    void close() override {
        closed_ = true;
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    }

private:
    QDBusMessage call(const QString& characteristic, const char* method, const QVariantList& args) {
        auto m = QDBusMessage::createMethodCall(peripheral_, kCharacteristics + characteristic,
                                                "org.bluez.GattCharacteristic1", method);
        m.setArguments(args);
        return bus_.call(m, QDBus::Block, 10000);
    }

    QString peripheral_;
    QString connectionName_;
    QDBusConnection bus_;
    QVariantMap options_;
    int socket_ = -1;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
    FrameDecoder decoder_{CompanionBluetooth::maxFrameSize};
    std::deque<ByteVector> frames_;
};

// The program's pieces around the companion, made as its start-up makes
// them: the services over the in-memory platform (with the real agent
// bridge, its socket in the test's folder), the owner's password checked by
// PAM, the pairing window presented by the controller and the agent wiring.
class CompanionEndToEnd : public test::ShellTest {
protected:
    std::shared_ptr<LibsecretStore> secrets = std::make_shared<LibsecretStore>();
    std::vector<UnlockVerification> unlocks;
    int locks = 0;
    MemoryBiometricAuth fingerprint;  // no finger enrolled: the password is asked
    LinuxOwnerAuthenticator owner{fingerprint, [](const std::string& password) {
                                      return PamPasswordCheck::verify("tarnwick", "owner", password);
                                  }};
    std::unique_ptr<CompanionController> controller;
    std::unique_ptr<PairingWindowController> pairingWindow;
    std::unique_ptr<CompanionAgentWiring> wiring;
    std::atomic<BluezGattPeripheral*> peripheral{nullptr};
    std::vector<std::unique_ptr<QProcess>> hooks;

    void SetUp() override {
        test::ShellTest::SetUp();
        CompanionKeychain(*secrets).deleteAll();
    }
    void TearDown() override {
        stopController();
        for (auto& p : hooks) p->waitForFinished(5000);
        hooks.clear();
        test::ShellTest::TearDown();
    }

    void stopController() {
        wiring.reset();
        pairingWindow.reset();
        controller.reset();
    }

    void makeController(double handshakeLimit = 20) {
        stopController();
        CompanionController::Link link;
        link.secrets = secrets;
        link.defaults = services->platform->defaults;
        link.loopbackOnly = true;
        link.handshakes.handshakeSeconds = handshakeLimit;
        link.hostName = [] { return std::string("Studio"); };
        link.ownerAuth = &owner;
        link.bluetooth = [this](GattPeripheralDelegate& delegate) {
            auto made = std::make_unique<BluezGattPeripheral>(delegate, Services::systemBusAddress());
            peripheral = made.get();
            return made;
        };
        peripheral = nullptr;
        controller = std::make_unique<CompanionController>(
            [this](const UnlockVerification& v) {
                unlocks.push_back(v);
                // As the lock screen does, the unlock handler tells the
                // companion before the answer returns.
                controller->setLocked(false);
                return true;
            },
            [this] {
                ++locks;
                // As the program's lock does once its screen is up.
                controller->setLocked(true);
            },
            std::move(link));
        controller->start();
        // The identity is read off the GUI thread.
        EXPECT_TRUE(test::serveUntil([&] { return !controller->isStarting(); }));
        controller->presentPairingWindow = [this] {
            if (!pairingWindow) pairingWindow = std::make_unique<PairingWindowController>(*controller);
            pairingWindow->show();
        };
        wiring = std::make_unique<CompanionAgentWiring>(*controller, services->refs());
        wiring->start();
        services->agentBridge.start();
    }

    // A phone stored in the Secret Service as pairing leaves it.
    Phone pairedPhone() {
        CompanionKeychain keychain(*secrets);
        const MacIdentity mac = keychain.loadOrCreateIdentity("Studio");
        auto signer = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
        PhoneIdentity phone{Uuid::random(), "Ada's phone", crypto::X25519PrivateKey::generate(), signer};
        keychain.savePairedPhone(PairedPhone{phone.deviceID, phone.name, phone.transportPublicKeyData(),
                                             signer->publicKeyData(), std::chrono::system_clock::now()});
        return Phone{phone,
                     PairedMac{mac.deviceID, mac.name, mac.publicKeyData(), "", std::chrono::system_clock::now()},
                     nullptr};
    }

    // The phone another reader of the Secret Service finds there.
    static std::optional<PairedPhone> storedPhone() {
        LibsecretStore another;
        auto phones = test::storedPhones(another);
        if (phones.empty()) return std::nullopt;
        return phones.front();
    }

    // A central subscribed to our published service.
    std::shared_ptr<CentralThroughBluez> central(const QString& device) {
        EXPECT_TRUE(serveUntil([&] { return peripheral.load() != nullptr; }));
        auto c = std::make_shared<CentralThroughBluez>(peripheral.load()->busName(), device);
        EXPECT_TRUE(serveUntil([&] { return c->subscribe(); }));
        return c;
    }

    void open(Phone& phone, const std::shared_ptr<FrameConnection>& connection) {
        phone.session = whileServing([&] { return PhoneLink::open(connection, phone.identity, phone.mac, 10); });
        const Message first = phone.receive();
        EXPECT_TRUE(first.as<Status>()) << kMessageKindTexts.text(first.kind());
    }

    // Types the owner's password into the open dialog and presses Allow.
    void answerPassword(const QString& password) {
        ASSERT_TRUE(serveUntil([&] { return owner.passwordDialog() != nullptr; }));
        QDialog* d = owner.passwordDialog();
        d->findChild<QLineEdit*>("password")->setText(password);
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    }

    // The hook program as an agent starts it, with `input` on its stdin.
    QProcess* runHook(const std::string& input, QStringList args = {}) {
        auto p = std::make_unique<QProcess>();
        args.prepend("claude");
        p->start(QStringLiteral(HOOK_PATH), args);
        EXPECT_TRUE(p->waitForStarted(5000));
        p->write(input.data(), static_cast<qint64>(input.size()));
        p->closeWriteChannel();
        hooks.push_back(std::move(p));
        return hooks.back().get();
    }
    static std::string finish(QProcess* p) {
        EXPECT_TRUE(serveUntil([p] { return p->state() == QProcess::NotRunning; }));
        return p->readAllStandardOutput().toStdString();
    }

    std::string log() const { return contents(AppLog::fileURL()); }
};

TEST_F(CompanionEndToEnd, APhonePairedByTheOwnerLocksUnlocksWhenNearDecidesApprovalsAndIsUnpaired) {
    makeController();
    EXPECT_FALSE(controller->bluetoothRunning()) << "no phone, no pairing: no transport";

    // The owner opens pairing with their password; the window shows the
    // invitation, and the phone scans it, shows the same code, and pairs and
    // opens its session over Bluetooth.
    controller->showPairing();
    answerPassword("correct horse");
    ASSERT_TRUE(
        serveUntil([&] { return pairingWindow && pairingWindow->window() && pairingWindow->window()->isVisible(); }));
    ASSERT_TRUE(controller->isPairingSessionOpen());
    PairingWindow& window = *pairingWindow->window();
    ASSERT_EQ(window.content().screen, PairingScreen::showingCode);
    ASSERT_TRUE(window.content().payload);
    EXPECT_TRUE(controller->bluetoothRunning());
    const PairingInvitation invitation = PairingInvitation::fromUrlString(*window.content().payload);
    EXPECT_EQ(invitation.verificationCode(), window.content().code.text) << "the phone shows another code";
    auto signer = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    Phone phone{
        PhoneIdentity{Uuid::random(), "Ada's phone", crypto::X25519PrivateKey::generate(), signer}, {}, nullptr};
    auto [request, pending] = PhonePairing::makeRequest(invitation, phone.identity, std::chrono::system_clock::now());
    const auto link = central("/org/bluez/hci0/dev_12_34_56_78_9A_BC");
    phone.mac = whileServing([&, c = link] { return PhoneLink::pair(c, request, pending, 10); });
    open(phone, link);
    EXPECT_NE(log().find("companion: session up over bluetooth"), std::string::npos);
    EXPECT_NE(log().find("companion: bluetooth state 5"), std::string::npos);
    ASSERT_TRUE(serveUntil([&] { return window.content().screen == PairingScreen::succeeded; }));
    const auto stored = storedPhone();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->deviceID, phone.identity.deviceID);
    window.button("Done")->click();
    EXPECT_FALSE(controller->isPairingSessionOpen());
    EXPECT_TRUE(controller->bluetoothRunning()) << "a paired phone keeps the transport";

    // The phone locks the machine and hears that it is locked.
    const auto lockFromPhone = [&] {
        const int before = locks;
        phone.session->send(Lock{});
        for (;;) {
            const Message m = phone.receive();
            ASSERT_TRUE(m.as<Status>()) << kMessageKindTexts.text(m.kind());
            if (m.as<Status>()->lockState == Status::LockState::locked) break;
        }
        EXPECT_EQ(locks, before + 1);
        EXPECT_TRUE(controller->isLocked());
    };
    lockFromPhone();
    EXPECT_NE(log().find("companion: lock requested by Ada's phone"), std::string::npos);

    const auto challenge = [&](Phone& p) {
        p.session->send(UnlockRequest{Uuid::random()});
        const Message m = p.receiveAnswer();
        EXPECT_TRUE(m.as<UnlockChallenge>()) << kMessageKindTexts.text(m.kind());
        return m.as<UnlockChallenge>() ? *m.as<UnlockChallenge>() : UnlockChallenge{};
    };
    const auto respond = [&](Phone& p, const UnlockChallenge& c, std::int64_t rssi) {
        return PhoneUnlock::respond(c, p.identity, p.mac, p.session->context().binding, rssi,
                                    std::chrono::system_clock::now());
    };
    const auto answer = [&](Phone& p, const UnlockResponse& r) {
        p.session->send(r);
        const Message m = p.receiveAnswer();
        EXPECT_TRUE(m.as<UnlockResult>()) << kMessageKindTexts.text(m.kind());
        return m.as<UnlockResult>() ? *m.as<UnlockResult>() : UnlockResult{};
    };

    const UnlockResult far = answer(phone, respond(phone, challenge(phone), -90));
    EXPECT_FALSE(far.accepted);
    EXPECT_EQ(far.refusal, UnlockRefusal::tooFar);
    EXPECT_TRUE(unlocks.empty());
    EXPECT_TRUE(controller->isLocked());

    const UnlockResponse near = respond(phone, challenge(phone), -55);
    const UnlockResult unlocked = answer(phone, near);
    EXPECT_TRUE(unlocked.accepted);
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(unlocks[0], UnlockVerification::byCompanion("Ada's phone"));
    EXPECT_FALSE(controller->isLocked());

    // Locked again, the same response is spent.
    lockFromPhone();
    EXPECT_EQ(answer(phone, near).refusal, UnlockRefusal::expired);

    // The same phone on a second Bluetooth session: a challenge issued on
    // the first cannot be answered on the second.
    Phone second = phone;
    open(second, central("/org/bluez/hci0/dev_12_34_56_78_9A_BD"));
    ASSERT_TRUE(serveUntil([&] { return controller->sessionCount() == 2; }));
    const UnlockChallenge onFirst = challenge(phone);
    const UnlockResult elsewhere = answer(second, respond(second, onFirst, -55));
    EXPECT_FALSE(elsewhere.accepted);
    EXPECT_EQ(elsewhere.refusal, UnlockRefusal::expired);
    EXPECT_EQ(unlocks.size(), 1u);
    EXPECT_TRUE(controller->isLocked());

    // The program starts again on the same keyring: the same identity, the
    // same phone, the Bluetooth transport again, and the phone's new session
    // opens with a status.
    const Uuid identity = controller->identity()->deviceID;
    makeController();
    ASSERT_TRUE(controller->identity());
    EXPECT_EQ(controller->identity()->deviceID, identity);
    ASSERT_TRUE(controller->pairedPhone());
    EXPECT_EQ(controller->pairedPhone()->deviceID, phone.identity.deviceID);
    EXPECT_TRUE(controller->bluetoothRunning());
    open(phone, central("/org/bluez/hci0/dev_12_34_56_78_9A_BE"));
    ASSERT_TRUE(serveUntil([&] { return controller->sessionCount() == 1; }));

    // An agent's permission request waits in the hook until the phone
    // decides exactly that request.
    const struct {
        AgentDecision::Decision decision;
        const char* hookSays;
        const char* logged;
    } cases[] = {
        {AgentDecision::Decision::approve, "\"allow\"", "companion: agent approve over bluetooth answered=true"},
        {AgentDecision::Decision::deny, "\"deny\"", "companion: agent deny over bluetooth answered=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hookSays);
        QProcess* hook = runHook(fixture("claude-code/PermissionRequest.json"), {"--wait", "60"});
        std::optional<AgentEvent> asked;
        while (!asked) {
            const Message m = phone.receive();
            if (const auto* e = m.as<AgentEvent>(); e && e->kind == AgentEvent::Kind::needsApproval) asked = *e;
        }
        EXPECT_EQ(hook->state(), QProcess::Running);
        phone.session->send(AgentDecision{asked->eventID, c.decision});
        const std::string out = finish(hook);
        EXPECT_NE(out.find(c.hookSays), std::string::npos) << out;
        EXPECT_EQ(countLog(c.logged), 1);
    }

    // Unpairing, as the panel asks for it: the phone is told, its session
    // ends, and nothing of it is left in the Secret Service.
    controller->unpair();
    EXPECT_FALSE(controller->pairedPhone());
    EXPECT_EQ(controller->sessionCount(), 0u);
    // The Secret Service's work runs in order off the GUI thread: once the
    // new identity is in, the phone's record is gone.
    ASSERT_TRUE(serveUntil([&] { return controller->hasIdentity() && !controller->isStarting(); }));
    EXPECT_FALSE(storedPhone());
    // Bluetooth stops once the phone's Unpair has been handed to its link.
    EXPECT_TRUE(serveUntil([&] { return !controller->bluetoothRunning(); }));
    for (;;) {
        const Message m = phone.receive();
        if (m.as<Unpair>()) break;
        ASSERT_TRUE(m.as<Status>() || m.as<AgentEvent>()) << kMessageKindTexts.text(m.kind());
    }
    EXPECT_THROW(phone.receive(), std::exception) << "the session is over";
}

// Two centrals that never finish their handshakes hold both Bluetooth
// slots: a third is turned away at once, the network is not held up, and
// the slots come back when the handshake limit cuts the two off.
TEST_F(CompanionEndToEnd, BluetoothHandshakesRunTwoAtATime) {
    Phone phone = pairedPhone();
    makeController(1.0);
    const ByteVector partial{0x00, 0x00};  // half a length header

    auto first = central("/org/bluez/hci0/dev_00_00_00_00_00_01");
    auto second = central("/org/bluez/hci0/dev_00_00_00_00_00_02");
    ASSERT_TRUE(whileServing([&] { return first->write(partial) && second->write(partial); }));
    auto third = central("/org/bluez/hci0/dev_00_00_00_00_00_03");
    ASSERT_TRUE(whileServing([&] { return third->write(partial); }));
    const ByteVector refusal = whileServing([&] { return third->receive({}, Deadline::after(10)); });
    EXPECT_EQ(LinkFrame::decode(refusal), LinkFrame(LinkRefused{LinkRefusal::busy}));
    EXPECT_NE(log().find("companion: dropped bluetooth connection (busy or no identity)"), std::string::npos);

    Phone overNetwork = phone;
    open(overNetwork, NetworkFrameConnection::connect(NetworkEndpoint{"127.0.0.1", *controller->listeningPort()}));

    ASSERT_TRUE(serveUntil([&] { return log().find("handshake over its time limit") != std::string::npos; }));
    open(phone, central("/org/bluez/hci0/dev_00_00_00_00_00_04"));
    EXPECT_TRUE(serveUntil([&] { return controller->sessionCount() == 2; }));
}

}  // namespace
}  // namespace tarnwick
