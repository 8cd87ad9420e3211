#include <gtest/gtest.h>
#include <poll.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "Companion/CompanionController.h"
#include "Companion/CompanionError.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/FrameCodec.h"
#include "Companion/HandshakeMessages.h"
#include "Companion/LinkFrame.h"
#include "Companion/LoopbackConnection.h"
#include "Companion/NetworkFrameConnection.h"
#include "Companion/PairingPresenter.h"
#include "Companion/PhoneLink.h"
#include "Companion/PhoneUnlock.h"
#include "CompanionTestPhone.h"
#include "ConnectionBurst.h"
#include "Logging/AppLog.h"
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
        return Phone{phone,
                     PairedMac{mac.deviceID, mac.name, mac.publicKeyData(), "", std::chrono::system_clock::now()},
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

    // The identity is read off the GUI thread: started once it is in (or
    // could not be had).
    void start() {
        controller->start();
        ASSERT_TRUE(serveUntil([&] { return !controller->isStarting(); }));
    }
};

// The in-memory store behind a lock (the controller uses it from its own
// thread), with a switch that makes it refuse deletions the way a locked
// keyring does, and a switch that makes it never answer until released.
class GuardedStore final : public SecretStore {
public:
    explicit GuardedStore(std::shared_ptr<MemorySecretStore> inner) : inner_(std::move(inner)) {}
    std::atomic<bool> refuseRemovals{false};
    std::atomic<int> removals{0};

    std::optional<crypto::SecretBytes> read(const std::string& service, const std::string& account) override {
        waitIfHeld();
        std::lock_guard lock(mutex_);
        return inner_->read(service, account);
    }
    void write(const std::string& service, const std::string& account, std::span<const std::uint8_t> data) override {
        waitIfHeld();
        std::lock_guard lock(mutex_);
        inner_->write(service, account, data);
    }
    void remove(const std::string& service, const std::string& account) override {
        waitIfHeld();
        ++removals;
        if (refuseRemovals) throw SecretStoreError(SecretStoreError::Kind::locked, "refused");
        std::lock_guard lock(mutex_);
        inner_->remove(service, account);
    }
    bool holds(const std::string& account) {
        std::lock_guard lock(mutex_);
        return inner_->items.contains({CompanionKeychain::serviceName(), account});
    }
    // Until release(), every call waits (at most 30 s, so a test that
    // waited on it fails instead of hanging).
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    std::atomic<bool> entered{false};

private:
    void waitIfHeld() {
        entered = true;
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, 30s, [&] { return !held_; });
    }
    std::shared_ptr<MemorySecretStore> inner_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

TEST_F(CompanionControllerTest, APairedPhoneGetsStatusFirstLocksAndIsRefusedUnlockOverTheNetwork) {
    Phone phone = pairedPhone();
    makeController(store);
    start();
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
    ASSERT_TRUE(
        serveUntil([&] { return log().find("companion: session over localNetwork ended: ") != std::string::npos; }));
}

TEST_F(CompanionControllerTest, AnUnpairMessageForgetsThePhoneAndEndsItsSession) {
    Phone phone = pairedPhone();
    makeController(store);
    start();
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());

    phone.session->send(Unpair{});
    ASSERT_TRUE(serveUntil([&] { return !controller->pairedPhone() && controller->sessionCount() == 0; }));
    // The record is deleted off the GUI thread, in the store's order.
    EXPECT_TRUE(serveUntil([&] { return !CompanionKeychain(*store).pairedPhone(); }));
    EXPECT_FALSE(controller->companionStatus().pairedDeviceName);
    EXPECT_FALSE(controller->listeningPort());
    EXPECT_THROW(whileServing([&] { return phone.session->receive({}, Deadline::after(10)); }), std::exception);
}

TEST_F(CompanionControllerTest, UnpairingEverythingTellsThePhoneAndMakesANewIdentity) {
    Phone phone = pairedPhone();
    makeController(store);
    start();
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());
    const Uuid before = controller->identity()->deviceID;

    controller->unpairAll();
    EXPECT_TRUE(phone.receive().as<Unpair>());
    EXPECT_FALSE(controller->pairedPhone());
    // The new identity is made off the GUI thread.
    ASSERT_TRUE(serveUntil([&] { return controller->hasIdentity(); }));
    EXPECT_FALSE(CompanionKeychain(*store).pairedPhone());
    EXPECT_NE(controller->identity()->deviceID, before);
    // The listener stops once the phone's Unpair is handed on.
    EXPECT_TRUE(serveUntil([&] { return !controller->listeningPort(); }));
}

TEST_F(CompanionControllerTest, APhoneOpeningItsTrackpadLearnsTheTextFocus) {
    Phone phone = pairedPhone();
    makeController(store);
    start();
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
    start();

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
    ASSERT_TRUE(
        serveUntil([&] { return log().find("companion: localNetwork connection refused: ") != std::string::npos; }));
}

TEST_F(CompanionControllerTest, WithoutASecretStoreTheCompanionStaysOffAndSaysWhy) {
    const struct {
        const char* what;
        std::optional<SecretStoreError::Kind> failure;
        bool haveStore;
        bool needsKeyring;
    } cases[] = {
        {"no store at all", std::nullopt, false, true},
        {"no store answers", SecretStoreError::Kind::unavailable, true, true},
        {"a locked store", SecretStoreError::Kind::locked, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store->failure = c.failure;
        makeController(c.haveStore ? store : nullptr);
        int windows = 0;
        controller->presentPairingWindow = [&] { ++windows; };
        start();
        EXPECT_FALSE(controller->hasIdentity());
        EXPECT_FALSE(controller->listeningPort());
        EXPECT_TRUE(store->items.empty());
        EXPECT_NE(log().find("companion link disabled"), std::string::npos);
        const CompanionStatus status = controller->companionStatus();
        EXPECT_EQ(status.needsKeyring, c.needsKeyring);
        if (!c.needsKeyring) continue;
        // Pairing asks for no password it cannot use: the window opens and
        // says what is missing, with no code and no offer.
        controller->showPairing();
        EXPECT_EQ(windows, 1);
        EXPECT_FALSE(controller->isAuthorizingPairing());
        const PairingContent content = PairingPresenter::content(status, false);
        EXPECT_EQ(content.screen, PairingScreen::unavailable);
        EXPECT_FALSE(content.payload);
        EXPECT_NE(content.message.find("keyring"), std::string::npos);
        EXPECT_FALSE(PairingPresenter::needsOfferOnShow(status));
    }
}

// Whether the phone may unlock this machine is the owner's decision: it
// holds across a restart (also the one after a kill while locked).
TEST_F(CompanionControllerTest, PhoneUnlockSwitchedOffStaysOffForTheNextController) {
    auto defaults = std::make_shared<MemoryDefaults>();
    adjustLink = [&](CompanionController::Link& link) { link.defaults = defaults; };
    makeController(store);
    EXPECT_TRUE(controller->unlockWithFaceID()) << "on when nothing is stored";
    controller->setUnlockWithFaceID(false);
    makeController(store);
    EXPECT_FALSE(controller->unlockWithFaceID());
    EXPECT_FALSE(controller->companionStatus().unlockWithFaceID);
    controller->setUnlockWithFaceID(true);
    makeController(store);
    EXPECT_TRUE(controller->unlockWithFaceID());
}

// Unpairing whose deletion the secret store refuses (a locked keyring): the
// phone is refused now, after a restart too, and the deletion is retried
// until the store takes it.
TEST_F(CompanionControllerTest, AForgottenPhoneTheStoreWillNotDeleteStaysRefusedAndIsRetried) {
    Phone phone = pairedPhone();
    auto defaults = std::make_shared<MemoryDefaults>();
    auto guarded = std::make_shared<GuardedStore>(store);
    adjustLink = [&](CompanionController::Link& link) {
        link.defaults = defaults;
        link.forgetRetryScale = 0.01;
    };
    makeController(guarded);
    start();
    ASSERT_TRUE(controller->pairedPhone());
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());

    guarded->refuseRemovals = true;
    controller->unpairAll();
    EXPECT_TRUE(phone.receive().as<Unpair>());
    ASSERT_TRUE(serveUntil([&] { return !controller->isStarting() && guarded->removals >= 3; }));
    EXPECT_TRUE(guarded->holds(CompanionKeychain::pairedPhoneAccount)) << "the store kept it";
    EXPECT_FALSE(controller->pairedPhone());
    EXPECT_TRUE(controller->companionStatus().unpairingPending);
    EXPECT_NE(log().find("could not be deleted"), std::string::npos);

    // A restart on the same settings and store does not let it back in.
    makeController(guarded);
    start();
    EXPECT_FALSE(controller->pairedPhone());
    EXPECT_FALSE(controller->listeningPort());
    EXPECT_TRUE(controller->unpairingPending());
    ASSERT_TRUE(serveUntil([&] { return controller->companionStatus().unpairingPending; }));
    EXPECT_NE(log().find("refusing a forgotten phone"), std::string::npos);

    // Once the store takes the deletion, the unpairing is over.
    guarded->refuseRemovals = false;
    ASSERT_TRUE(serveUntil([&] { return !controller->companionStatus().unpairingPending; }));
    EXPECT_FALSE(guarded->holds(CompanionKeychain::pairedPhoneAccount));
    EXPECT_FALSE(defaults->contains("companion.forgottenPhones"));
}

// A secret store that does not answer holds back only the phone link: start()
// returns at once, and the link comes up once the identity is in.
TEST_F(CompanionControllerTest, ASecretStoreThatDoesNotAnswerHoldsBackOnlyTheLink) {
    pairedPhone();
    auto guarded = std::make_shared<GuardedStore>(store);
    guarded->hold();
    makeController(guarded);
    controller->start();
    ASSERT_TRUE(serveUntil([&] { return guarded->entered.load(); }));
    EXPECT_TRUE(controller->isStarting());
    EXPECT_FALSE(controller->hasIdentity());
    guarded->release();
    ASSERT_TRUE(serveUntil([&] { return controller->listeningPort().has_value(); }));
    EXPECT_TRUE(controller->pairedPhone());
}

TEST_F(CompanionControllerTest, APhoneUnlocksOverBluetoothOnlyWhenNearAndOnlyOnce) {
    Phone phone = pairedPhone();
    makeController(store);
    start();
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

// A peer that connects from `source` (a loopback address) and says nothing
// until the listener drops it, then connects again, until stopped.
void silentPeer(std::stop_token stop, const char* source, std::uint16_t port, std::atomic<int>& attempts) {
    while (!stop.stop_requested()) {
        const int fd = test::connectFrom(source, port);
        if (fd < 0) continue;
        ++attempts;
        // Until the listener cuts it off (or the test ends).
        pollfd p{fd, POLLIN, 0};
        while (!stop.stop_requested() && ::poll(&p, 1, 20) == 0) {
        }
        ::close(fd);
    }
}

// Four silent peers that reconnect whenever they are dropped must not keep
// the paired phone out: it sends its first frame at once and only silent
// handshakes ever give way. The first-frame limit is halved here (1.5 s), so
// the 14 s the phone's ten tries span are nearly 30 s at the real limits.
TEST_F(CompanionControllerTest, SilentReconnectingPeersDoNotKeepThePairedPhoneOut) {
    Phone phone = pairedPhone();
    adjustLink = [](CompanionController::Link& link) { link.firstFrameSeconds = 1.5; };
    makeController(store, 2, 1.5);
    start();
    const std::uint16_t port = *controller->listeningPort();

    std::atomic<int> attempts{0};
    std::vector<std::jthread> peers;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        peers.emplace_back([&, source](std::stop_token stop) { silentPeer(stop, source, port, attempts); });
    ASSERT_TRUE(serveUntil([&] { return attempts >= 8; }));

    int admitted = 0;
    for (int i = 0; i < 10; ++i) {
        // Not in step with the silent peers' drops, as a real phone is not.
        serveUntil([] { return false; }, 1370ms);
        try {
            auto connection = connect();
            phone.session = whileServing([&] { return PhoneLink::open(connection, phone.identity, phone.mac, 1.5); });
            if (phone.receive(2).as<Status>()) ++admitted;
            phone.session->close();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "try " << i << ": " << e.what();
        }
    }
    EXPECT_GE(admitted, 9);
    EXPECT_GT(attempts.load(), 30) << "the silent peers were cut off and came back";
    peers.clear();
    // Each silent peer's refusal is written down once, not once per attempt.
    const std::string text = log();
    std::size_t lines = 0;
    for (std::size_t at = text.find("no first frame in time"); at != std::string::npos;
         at = text.find("no first frame in time", at + 1))
        ++lines;
    EXPECT_LE(lines, 4u);
}

// A burst of connections from peers that are not paired (silent ones, half
// frames and strangers' hellos) is refused or dropped by the listener itself:
// threads stay few, the GUI thread keeps answering, and the phone gets in
// afterwards.
TEST_F(CompanionControllerTest, ABurstOfStrangersCostsNoThreadsAndLeavesThePhoneAWay) {
    Phone phone = pairedPhone();
    makeController(store);
    start();
    const std::uint16_t port = *controller->listeningPort();
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = threads();

    Phone stranger = phone;
    stranger.identity.deviceID = Uuid::random();
    const ByteVector hello = FrameCodec::encode(
        LinkFrame{ClientHello{1, stranger.identity.deviceID, phone.mac.deviceID, ByteVector(32, 9)}}.encoded());
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::jthread watcher([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            peak = std::max<long>(peak, threads());
            std::this_thread::sleep_for(1ms);
        }
    });
    std::jthread burst([&] {
        test::connectionBurst(port, hello);
        done = true;
    });
    // The GUI thread serves its timers all along.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(5);
    ASSERT_TRUE(serveUntil([&] { return done.load(); }, 60s));
    tick.stop();
    watcher.request_stop();
    watcher.join();
    EXPECT_GT(ticks, 0);
    // A handshake runs on two threads (its reader and its worker), and the
    // listener admits at most four: nothing else grows with the burst.
    EXPECT_LE(peak.load(), before + 2 * CompanionController::maxHandshakes(TransportKind::localNetwork) + 4)
        << "threads before: " << before;

    // The last strangers' handshakes may still be ending: like a real
    // phone, it tries again after a busy refusal.
    for (int attempt = 0; !phone.session && attempt < 20; ++attempt) {
        try {
            open(phone);
        } catch (const CompanionError& e) {
            ASSERT_EQ(e.code(), CompanionError::Code::refusedByPeer) << e.what();
            serveUntil([] { return false; }, 100ms);
        }
    }
    ASSERT_TRUE(phone.session);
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
        {"custom without a recording", [](Defaults& d) { d.setString("companion.walkAwayDistance", "custom"); }, false,
         WalkAwayThresholds::medium(), 10, true},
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
        link.walkAwayClock =
            WalkAwayMonitor::Clock{[&] { return clock; }, [] { return std::chrono::system_clock::now(); }};
    };
    makeController(store);
    start();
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
