#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <chrono>
#include <future>
#include <thread>

#include "Companion/CompanionController.h"
#include "Companion/CompanionError.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/LinkFrame.h"
#include "Companion/NetworkFrameConnection.h"
#include "Companion/LoopbackConnection.h"
#include "Companion/PhoneLink.h"
#include "Companion/PhoneUnlock.h"
#include "Logging/AppLog.h"
#include "CompanionTestPhone.h"
#include "TempDataHome.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemorySecretStore.h"
#include "memory/MemoryUserIdleTime.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::Phone;
using test::serveUntil;
using test::whileServing;

class CompanionControllerTest : public test::TempDataHome {
protected:
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    int locks = 0;
    std::vector<UnlockVerification> unlockRequests;
    std::unique_ptr<CompanionController> controller;
    // Applied to every link before the controller is made.
    std::function<void(CompanionController::Link&)> adjustLink;

    void makeController(std::shared_ptr<SecretStore> secrets, double handshakeLimit = 20, double handshakeStep = 15) {
        CompanionController::Link link;
        link.secrets = std::move(secrets);
        link.handshakeLimitSeconds = handshakeLimit;
        link.handshakeStepSeconds = handshakeStep;
        link.loopbackOnly = true;
        link.hostName = [] { return std::string("Studio"); };
        if (adjustLink) adjustLink(link);
        controller = std::make_unique<CompanionController>(
            [this](const UnlockVerification& v) {
                unlockRequests.push_back(v);
                // As the lock screen does: it unlocks and the unlock
                // handler tells the companion before the answer returns.
                if (controller->isLocked()) controller->setLocked(false);
                return true;
            },
            [this] {
                ++locks;
                // As the application's lock operation does once the lock
                // screen is up.
                controller->setLocked(true);
            },
            std::move(link));
    }

    // A phone whose record is in the store before the controller starts,
    // as pairing leaves it.
    Phone pairedPhone(std::string name = "Ada's phone") {
        CompanionKeychain keychain(*store);
        const MacIdentity mac = keychain.loadOrCreateIdentity("Studio");
        auto signer = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
        PhoneIdentity phone{Uuid::random(), name, crypto::X25519PrivateKey::generate(), signer};
        keychain.savePairedPhone(PairedPhone{phone.deviceID, name, phone.transportPublicKeyData(),
                                             signer->publicKeyData(), std::chrono::system_clock::now()});
        return Phone{phone, PairedMac{mac.deviceID, mac.name, mac.publicKeyData(), "", std::chrono::system_clock::now()},
                     nullptr};
    }

    std::shared_ptr<NetworkFrameConnection> connect() {
        return NetworkFrameConnection::connect(NetworkEndpoint{"127.0.0.1", *controller->listeningPort()});
    }

    void open(Phone& phone) {
        auto connection = connect();
        phone.session = whileServing([&] { return PhoneLink::open(connection, phone.identity, phone.mac, 10); });
    }

    std::string log() const { return contents(AppLog::fileURL()); }
};

TEST_F(CompanionControllerTest, APairedPhoneGetsStatusFirstLocksAndIsRefusedUnlockOverTheNetwork) {
    Phone phone = pairedPhone();
    makeController(store);
    controller->start();
    ASSERT_TRUE(controller->listeningPort());

    open(phone);
    const Message first = phone.receive();
    ASSERT_TRUE(first.as<Status>()) << "first message: " << kMessageKindTexts.text(first.kind());
    EXPECT_EQ(first.as<Status>()->lockState, Status::LockState::unlocked);
    EXPECT_EQ(controller->sessionCount(), 1u);
    EXPECT_NE(log().find("companion: session up over localNetwork"), std::string::npos);

    // Controls reach the handler with a reply that answers on this session.
    std::vector<Message> handled;
    controller->messageHandler = [&](const Message& m, TransportKind t, std::function<void(const Message&)> reply) {
        EXPECT_EQ(t, TransportKind::localNetwork);
        handled.push_back(m);
        reply(ActionResult{ActionResult::Kind::openApp, "org.example.Editor", true, std::nullopt, std::nullopt});
    };
    phone.session->send(Hello{DeviceRole::phone, phone.identity.deviceID, "Ada's phone", "1.0",
                              std::vector<std::string>{Hello::Feature::controls}});
    const Action openEditor{Action::OpenApp{"org.example.Editor"}};
    phone.session->send(openEditor);
    ASSERT_TRUE(phone.receive().as<ActionResult>());
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], Message(openEditor));

    phone.session->send(Lock{});
    ASSERT_TRUE(serveUntil([&] { return locks == 1; }));
    EXPECT_NE(log().find("companion: lock requested by Ada's phone"), std::string::npos);
    const Message locked = phone.receive();
    ASSERT_TRUE(locked.as<Status>());
    EXPECT_EQ(locked.as<Status>()->lockState, Status::LockState::locked);
    EXPECT_TRUE(locked.as<Status>()->lockedSince);

    // An unlock needs the short-range link; over the local network it is
    // refused before any challenge is issued.
    phone.session->send(UnlockRequest{Uuid::random()});
    const Message answer = phone.receive();
    ASSERT_TRUE(answer.as<UnlockResult>()) << kMessageKindTexts.text(answer.kind());
    EXPECT_FALSE(answer.as<UnlockResult>()->accepted);
    EXPECT_FALSE(answer.as<UnlockResult>()->challengeID);
    EXPECT_EQ(answer.as<UnlockResult>()->refusal, UnlockRefusal::needsBluetooth);
    EXPECT_TRUE(unlockRequests.empty());
    EXPECT_NE(log().find("companion: refused unlockRequest over localNetwork locked=true"), std::string::npos);

    // Locked, an app is not opened; the phone is told why.
    phone.session->send(openEditor);
    const Message refused = phone.receive();
    ASSERT_TRUE(refused.as<ActionResult>()) << kMessageKindTexts.text(refused.kind());
    EXPECT_EQ(*refused.as<ActionResult>(), (ActionResult{ActionResult::Kind::openApp, "org.example.Editor", false,
                                                          ActionResult::Refusal::locked, std::nullopt}));
    EXPECT_EQ(handled.size(), 1u);

    // The phone hangs up: the session ends and is forgotten.
    phone.session->close();
    ASSERT_TRUE(serveUntil([&] { return controller->sessionCount() == 0; }));
    ASSERT_TRUE(serveUntil([&] { return log().find("companion: session over localNetwork ended: ") != std::string::npos; }));
}

TEST_F(CompanionControllerTest, AnUnpairMessageForgetsThePhoneAndEndsItsSession) {
    Phone phone = pairedPhone();
    makeController(store);
    controller->start();
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());

    phone.session->send(Unpair{});
    ASSERT_TRUE(serveUntil([&] { return !controller->pairedPhone() && controller->sessionCount() == 0; }));
    EXPECT_FALSE(CompanionKeychain(*store).pairedPhone());
    EXPECT_FALSE(controller->companionStatus().pairedDeviceName);
    EXPECT_FALSE(controller->listeningPort());
    EXPECT_THROW(whileServing([&] { return phone.session->receive({}, Deadline::after(10)); }), std::exception);
}

TEST_F(CompanionControllerTest, UnpairingEverythingTellsThePhoneAndMakesANewIdentity) {
    Phone phone = pairedPhone();
    makeController(store);
    controller->start();
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());
    const Uuid before = controller->identity()->deviceID;

    controller->unpairAll();
    EXPECT_TRUE(phone.receive().as<Unpair>());
    EXPECT_FALSE(controller->pairedPhone());
    EXPECT_FALSE(CompanionKeychain(*store).pairedPhone());
    ASSERT_TRUE(controller->hasIdentity());
    EXPECT_NE(controller->identity()->deviceID, before);
    EXPECT_FALSE(controller->listeningPort());
}

TEST_F(CompanionControllerTest, APhoneOpeningItsTrackpadLearnsTheTextFocus) {
    Phone phone = pairedPhone();
    makeController(store);
    controller->start();
    std::vector<bool> trackpadChanges;
    controller->onTrackpadActiveChange = [&](bool active) { trackpadChanges.push_back(active); };
    controller->currentTextFocus = [] { return TextInputFocus{true, false, std::string("Editor")}; };
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());

    phone.session->send(Hello{DeviceRole::phone, phone.identity.deviceID, "Ada's phone", "1.0",
                              std::vector<std::string>{Hello::Feature::remoteInput}});
    phone.session->send(TrackpadSession{true});
    const Message focus = phone.receive();
    ASSERT_TRUE(focus.as<TextInputFocus>()) << kMessageKindTexts.text(focus.kind());
    EXPECT_EQ(focus.as<TextInputFocus>()->appName, "Editor");
    EXPECT_EQ(trackpadChanges, std::vector<bool>{true});

    // The session ending closes its trackpad too.
    phone.session->close();
    ASSERT_TRUE(serveUntil([&] { return trackpadChanges.size() == 2; }));
    EXPECT_FALSE(trackpadChanges[1]);
}

TEST_F(CompanionControllerTest, APhoneThatIsNotPairedIsTurnedAway) {
    Phone paired = pairedPhone();
    makeController(store);
    controller->start();

    Phone stranger = paired;
    stranger.identity.deviceID = Uuid::random();
    auto connection = connect();
    try {
        whileServing([&] { return PhoneLink::open(connection, stranger.identity, stranger.mac, 10); });
        ADD_FAILURE() << "a stranger got a session";
    } catch (const CompanionError& e) {
        EXPECT_EQ(e.code(), CompanionError::Code::refusedByPeer) << e.what();
    }
    EXPECT_EQ(controller->sessionCount(), 0u);
    ASSERT_TRUE(serveUntil([&] { return log().find("companion: localNetwork connection refused: ") != std::string::npos; }));
}

TEST_F(CompanionControllerTest, WithoutASecretStoreTheCompanionStaysOff) {
    for (bool haveStore : {false, true}) {
        SCOPED_TRACE(haveStore ? "locked store" : "no store");
        if (haveStore) store->failure = SecretStoreError::Kind::locked;
        makeController(haveStore ? store : nullptr);
        controller->start();
        EXPECT_FALSE(controller->hasIdentity());
        EXPECT_FALSE(controller->listeningPort());
        EXPECT_TRUE(store->items.empty());
        EXPECT_NE(log().find("companion link disabled"), std::string::npos);
    }
}

TEST_F(CompanionControllerTest, APhoneUnlocksOverBluetoothOnlyWhenNearAndOnlyOnce) {
    Phone phone = pairedPhone();
    makeController(store);
    controller->start();
    auto [mine, theirs] = LoopbackConnection::pair(TransportKind::bluetooth);
    controller->handle(theirs);
    phone.session = whileServing([&, c = mine] { return PhoneLink::open(c, phone.identity, phone.mac, 10); });
    ASSERT_TRUE(phone.receive().as<Status>());

    const auto challenge = [&] {
        phone.session->send(UnlockRequest{Uuid::random()});
        const Message m = phone.receiveAnswer();
        EXPECT_TRUE(m.as<UnlockChallenge>()) << kMessageKindTexts.text(m.kind());
        return m.as<UnlockChallenge>() ? *m.as<UnlockChallenge>() : UnlockChallenge{};
    };
    const auto answer = [&](const UnlockResponse& r) {
        phone.session->send(r);
        const Message m = phone.receiveAnswer();
        EXPECT_TRUE(m.as<UnlockResult>()) << kMessageKindTexts.text(m.kind());
        return m.as<UnlockResult>() ? *m.as<UnlockResult>() : UnlockResult{};
    };
    const auto respond = [&](const UnlockChallenge& c, std::int64_t rssi) {
        return PhoneUnlock::respond(c, phone.identity, phone.mac, phone.session->context().binding, rssi,
                                    std::chrono::system_clock::now());
    };

    // While unlocked the Mac issues no challenge.
    phone.session->send(UnlockRequest{Uuid::random()});
    EXPECT_EQ(phone.receiveAnswer().as<UnlockResult>()->refusal, UnlockRefusal::notLocked);

    controller->setLocked(true);
    const UnlockChallenge far = challenge();
    const UnlockResult tooFar = answer(respond(far, -90));
    EXPECT_FALSE(tooFar.accepted);
    EXPECT_EQ(tooFar.refusal, UnlockRefusal::tooFar);
    EXPECT_EQ(tooFar.challengeID, far.challengeID);
    EXPECT_TRUE(controller->isLocked());
    EXPECT_TRUE(unlockRequests.empty());

    const UnlockChallenge near = challenge();
    const UnlockResponse response = respond(near, -55);
    const UnlockResult unlocked = answer(response);
    EXPECT_TRUE(unlocked.accepted);
    EXPECT_FALSE(unlocked.refusal);
    ASSERT_EQ(unlockRequests.size(), 1u);
    EXPECT_EQ(unlockRequests[0], UnlockVerification::byCompanion("Ada's phone"));
    EXPECT_FALSE(controller->isLocked());
    EXPECT_NE(log().find("companion: unlock verified rssi=-55 unlocked=true"), std::string::npos);

    // The same response again, locked once more: the challenge is used up.
    controller->setLocked(true);
    const UnlockResult replayed = answer(response);
    EXPECT_FALSE(replayed.accepted);
    EXPECT_EQ(replayed.refusal, UnlockRefusal::expired);
    EXPECT_EQ(unlockRequests.size(), 1u);

    // Switching phone unlock off withdraws the outstanding challenge and
    // issues no new one.
    const UnlockChallenge late = challenge();
    controller->setUnlockWithFaceID(false);
    phone.session->send(UnlockRequest{Uuid::random()});
    EXPECT_EQ(phone.receiveAnswer().as<UnlockResult>()->refusal, UnlockRefusal::disabledOnMac);
    controller->setUnlockWithFaceID(true);
    EXPECT_EQ(answer(respond(late, -55)).refusal, UnlockRefusal::expired);
    EXPECT_EQ(unlockRequests.size(), 1u);
}

// A peer that connects and never speaks holds its handshake slot only for
// the whole-handshake limit, even though each awaited frame may take longer.
TEST_F(CompanionControllerTest, ASilentPeerIsCutOffAtTheWholeHandshakeLimit) {
    Phone phone = pairedPhone();
    makeController(store, 0.3, 60);
    controller->start();

    std::vector<std::shared_ptr<NetworkFrameConnection>> silent;
    for (int i = 0; i < CompanionController::maxHandshakes(TransportKind::localNetwork); ++i) silent.push_back(connect());
    // The fifth is over the limit while four wait.
    auto extra = connect();
    try {
        whileServing([&] { return receiveFrame(*extra, {}, Deadline::after(10)); });
        ADD_FAILURE() << "the fifth connection was not refused";
    } catch (const CompanionError& e) {
        EXPECT_EQ(e.code(), CompanionError::Code::refusedByPeer);
        EXPECT_NE(std::string(e.what()).find("busy"), std::string::npos) << e.what();
    }

    const auto started = std::chrono::steady_clock::now();
    for (auto& c : silent)
        EXPECT_THROW(whileServing([&] { return receiveFrame(*c, {}, Deadline::after(10)); }), std::exception);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(serveUntil([&] { return log().find("handshake over its time limit") != std::string::npos; }));

    // The slots are free again: a paired phone still gets in.
    open(phone);
    EXPECT_TRUE(phone.receive().as<Status>());
}

TEST_F(CompanionControllerTest, WalkAwaySettingsAreReadBackWithTheirFallbacks) {
    auto defaults = std::make_shared<MemoryDefaults>();
    adjustLink = [&](CompanionController::Link& link) { link.defaults = defaults; };
    const auto custom = [](std::string_view json) { return ByteVector(json.begin(), json.end()); };
    const struct {
        const char* what;
        std::function<void(Defaults&)> store;
        bool enabled;
        WalkAwayThresholds thresholds;
        double delay;
        bool hold;
    } cases[] = {
        {"nothing stored", [](Defaults&) {}, false, WalkAwayThresholds::medium(), 10, true},
        {"on, desk, 60 s, no hold",
         [](Defaults& d) {
             d.setBool("companion.lockWhenWalkingAway", true);
             d.setString("companion.walkAwayDistance", "desk");
             d.setInteger("companion.walkAwayDelay", 60);
             d.setBool("companion.walkAwayHoldWhileActive", false);
         },
         true, WalkAwayThresholds::nearby(), 60, false},
        {"not a raw distance, an unoffered delay",
         [](Defaults& d) {
             d.setString("companion.walkAwayDistance", "nearby");
             d.setInteger("companion.walkAwayDelay", 15);
         },
         false, WalkAwayThresholds::medium(), 10, true},
        {"custom without a recording", [](Defaults& d) { d.setString("companion.walkAwayDistance", "custom"); },
         false, WalkAwayThresholds::medium(), 10, true},
        {"custom with a damaged recording",
         [&](Defaults& d) {
             d.setString("companion.walkAwayDistance", "custom");
             d.setData("companion.walkAwayCustom", custom(R"({"away":"-80"})"));
         },
         false, WalkAwayThresholds::medium(), 10, true},
        {"custom with a recording",
         [&](Defaults& d) {
             d.setString("companion.walkAwayDistance", "custom");
             d.setData("companion.walkAwayCustom", custom(R"({"away":-80,"near":-75})"));
         },
         false, WalkAwayThresholds(-80, -75), 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaults->removeAll();
        c.store(*defaults);
        makeController(store);
        const WalkAwayConfiguration& config = controller->walkAway().configuration();
        EXPECT_EQ(config.enabled, c.enabled);
        EXPECT_EQ(config.thresholds, c.thresholds);
        EXPECT_EQ(config.delay, c.delay);
        EXPECT_EQ(config.holdWhileActive, c.hold);
        EXPECT_EQ(config.lostDelay, 15);
        EXPECT_EQ(controller->companionStatus().walkAwayDelay, static_cast<int>(c.delay));
    }

    // A finished calibration keeps its thresholds and switches to them; a
    // new run reads both back.
    defaults->removeAll();
    makeController(store);
    controller->walkAway().onCalibrated(WalkAwayThresholds(-84, -79));
    EXPECT_EQ(controller->companionStatus().walkAwayDistance, WalkAwayDistance::custom);
    EXPECT_TRUE(controller->companionStatus().hasWalkAwayCalibration);
    makeController(store);
    EXPECT_EQ(controller->walkAway().configuration().thresholds, WalkAwayThresholds(-84, -79));
    controller->setWalkAwayCustomThresholds(std::nullopt);
    EXPECT_FALSE(defaults->contains("companion.walkAwayCustom"));
    EXPECT_EQ(controller->walkAway().configuration().thresholds, WalkAwayThresholds::medium());
}

// The phone answers the monitor's probes over its Bluetooth session; once
// its signal turns weak with walk-away on, the machine locks through the same
// lock operation as every other trigger, and only then.
TEST_F(CompanionControllerTest, APhoneCarriedAwayLocksTheMachineWhenWalkAwayIsOn) {
    Phone phone = pairedPhone();
    double clock = 1000;
    MemoryUserIdleTime idle;  // nobody at the machine
    adjustLink = [&](CompanionController::Link& link) {
        link.userIdle = &idle;
        link.walkAwayClock = WalkAwayMonitor::Clock{[&] { return clock; }, [] { return std::chrono::system_clock::now(); }};
    };
    makeController(store);
    controller->start();
    auto [mine, theirs] = LoopbackConnection::pair(TransportKind::bluetooth);
    controller->handle(theirs);
    phone.session = whileServing([&, c = mine] { return PhoneLink::open(c, phone.identity, phone.mac, 10); });
    ASSERT_TRUE(phone.receive().as<Status>());
    phone.session->send(Hello{DeviceRole::phone, phone.identity.deviceID, "Ada's phone", "1.0",
                              std::vector<std::string>{Hello::Feature::proximity}});

    std::atomic<int> probes{0};
    std::atomic<std::int64_t> rssi{-90};
    std::jthread answering([&](std::stop_token stop) {
        // A failed receive ends the session, so it waits without a deadline
        // until the test is over.
        try {
            for (;;) {
                const Message m = phone.session->receive(stop);
                if (const auto* probe = m.as<ProximityProbe>()) {
                    ++probes;
                    phone.session->send(ProximityReport{probe->sequence, rssi.load()});
                }
            }
        } catch (const std::exception&) {
        }
    });
    // Seconds of monitor time, each with its tick and the phone's answers.
    const auto run = [&](int seconds) {
        for (int i = 0; i < seconds && locks == 0; ++i) {
            clock += 1;
            controller->walkAway().tick();
            const int before = probes;
            serveUntil([&] { return probes > before; }, 50ms);
            serveUntil([] { return false; }, 20ms);
        }
    };

    run(15);
    EXPECT_GT(probes.load(), 0);
    EXPECT_EQ(locks, 0) << "walk-away is off";

    // Armed once the phone was near; then it goes.
    controller->setWalkAwayDelay(5);
    controller->setLockWhenWalkingAway(true);
    rssi = -50;
    run(10);
    EXPECT_EQ(locks, 0);
    rssi = -90;
    run(40);
    EXPECT_EQ(locks, 1) << log();
    EXPECT_NE(log().find("companion: walk-away lock"), std::string::npos);
    EXPECT_NE(log().find("walk-away: locking (signal away"), std::string::npos);
    answering.request_stop();
}

}  // namespace
}  // namespace tarnwick
