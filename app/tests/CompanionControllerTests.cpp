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
#include "Companion/CompanionNetwork.h"
#include "Companion/FrameCodec.h"
#include "Companion/HandshakeMessages.h"
#include "Companion/LinkFrame.h"
#include "Companion/LoopbackConnection.h"
#include "Companion/NetworkFrameConnection.h"
#include "Companion/PairingPresenter.h"
#include "Companion/PhoneLink.h"
#include "Companion/PhoneUnlock.h"
#include "CompanionTestPhone.h"
#include "CompanionTestStore.h"
#include "ConnectionBurst.h"
#include "Logging/AppLog.h"
#include "TempDataHome.h"
#include "UniqueFd.h"
#include "linux/FileDefaults.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemorySecretStore.h"
#include "memory/MemoryUserIdleTime.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::GuardedStore;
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
        link.handshakes.handshakeSeconds = handshakeLimit;
        link.handshakes.stepSeconds = handshakeStep;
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

// Without a session manager to ask, the desktop counts as locked: phone
// controls are refused, and the log says the state was unknown rather than
// that the machine was unlocked.
TEST_F(CompanionControllerTest, ASessionWhoseLockCannotBeReadRefusesControlsAndSaysSo) {
    Phone phone = pairedPhone();
    makeController(store);
    start();
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());
    int handled = 0;
    controller->messageHandler = [&](const Message&, TransportKind, std::function<void(const Message&)> reply) {
        ++handled;
        reply(ActionResult{ActionResult::Kind::openApp, "org.example.Editor", true, std::nullopt, std::nullopt});
    };
    phone.session->send(Hello{DeviceRole::phone, phone.identity.deviceID, "Ada's phone", "1.0",
                              std::vector<std::string>{Hello::Feature::controls}});

    struct Case {
        std::optional<bool> session;
        const char* logged;  // nullptr: accepted
    };
    const Case cases[] = {
        {std::nullopt, "companion: refused action over localNetwork locked=unknown"},
        {true, "companion: refused action over localNetwork locked=false"},
        {false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session ? (*c.session ? "locked" : "unlocked") : "unknown");
        controller->isMacOSScreenLocked = [&] { return c.session; };
        const std::size_t logged = log().size();
        const int handledBefore = handled;
        phone.session->send(Action{Action::OpenApp{"org.example.Editor"}});
        const Message answer = phone.receive();
        ASSERT_TRUE(answer.as<ActionResult>()) << kMessageKindTexts.text(answer.kind());
        const std::string added = log().substr(logged);
        if (c.logged) {
            EXPECT_EQ(answer.as<ActionResult>()->refusal, ActionResult::Refusal::locked);
            EXPECT_EQ(handled, handledBefore);
            EXPECT_NE(added.find(std::string(c.logged) + "\n"), std::string::npos) << added;
        } else {
            EXPECT_TRUE(answer.as<ActionResult>()->succeeded);
            EXPECT_EQ(handled, handledBefore + 1);
            EXPECT_EQ(added.find("refused"), std::string::npos) << added;
        }
    }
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
    EXPECT_TRUE(serveUntil([&] { return test::storedPhones(*store).empty(); }));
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
    EXPECT_TRUE(test::storedPhones(*store).empty());
    EXPECT_NE(controller->identity()->deviceID, before);
    // The listener stops once the phone's Unpair is handed on.
    EXPECT_TRUE(serveUntil([&] { return !controller->listeningPort(); }));
}

// A connection whose writes, once held, wait until released (at most 30 s,
// so a test that never releases them fails instead of hanging), as a link
// whose peer has stopped reading does.
class HeldWrites final : public FrameConnection {
public:
    explicit HeldWrites(std::shared_ptr<FrameConnection> inner) : inner_(std::move(inner)) {}
    TransportKind transport() const override { return inner_->transport(); }
    void send(std::span<const std::uint8_t> payload) override {
        {
            std::unique_lock lock(mutex_);
            waiting_ = held_;
            changed_.wait_for(lock, 30s, [&] { return !held_; });
            waiting_ = false;
        }
        inner_->send(payload);
    }
    ByteVector receive(std::stop_token stop, Deadline deadline) override { return inner_->receive(stop, deadline); }
    void close() override { inner_->close(); }
    bool isOpen() const override { return inner_->isOpen(); }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // A write is waiting for release().
    bool waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::shared_ptr<FrameConnection> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool waiting_ = false;
};

// The phone hangs up while its Unpair is still being written: the session's
// end is taken once, and the transports stay up for the farewell (also when
// the new identity has them decided again) until it has been handed on.
TEST_F(CompanionControllerTest, APhoneHangingUpDuringItsFarewellKeepsTheTransportsUntilItIsHandedOn) {
    Phone phone = pairedPhone();
    makeController(store);
    start();
    auto [mine, theirs] = LoopbackConnection::pair(TransportKind::bluetooth);
    const auto link = std::make_shared<HeldWrites>(theirs);
    controller->handle(link);
    phone.session = whileServing([&, c = mine] { return PhoneLink::open(c, phone.identity, phone.mac, 10); });
    ASSERT_TRUE(phone.receive().as<Status>());
    const Uuid before = controller->identity()->deviceID;

    link->hold();
    controller->unpairAll();
    ASSERT_TRUE(serveUntil([&] { return link->waiting(); }));
    phone.session->close();
    const std::string ended = "companion: session over bluetooth ended";
    ASSERT_TRUE(serveUntil([&] {
        return log().find(ended) != std::string::npos && controller->hasIdentity() &&
               controller->identity()->deviceID != before;
    }));
    EXPECT_EQ(controller->sessionCount(), 0u);
    EXPECT_TRUE(controller->listeningPort()) << "the farewell is still being written";

    link->release();
    EXPECT_TRUE(serveUntil([&] { return !controller->listeningPort(); }));
    const std::string written = log();
    std::size_t ends = 0;
    for (auto at = written.find(ended); at != std::string::npos; at = written.find(ended, at + 1)) ++ends;
    EXPECT_EQ(ends, 1u);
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

// Each says its own cause, in the one text the window, the settings and the
// panel show for it.
TEST_F(CompanionControllerTest, WithoutASecretStoreTheCompanionStaysOffAndSaysWhy) {
    const struct {
        const char* what;
        std::optional<SecretStoreError::Kind> failure;
        bool haveStore;
        KeyringProblem problem;
        const char* said;
    } cases[] = {
        {"no store at all", std::nullopt, false, KeyringProblem::noStore, "needs a keyring"},
        {"no store answers", SecretStoreError::Kind::unavailable, true, KeyringProblem::notAnswering,
         "does not answer"},
        {"a locked store", SecretStoreError::Kind::locked, true, KeyringProblem::locked, "unlocked"},
        {"a store that refuses", SecretStoreError::Kind::failed, true, KeyringProblem::refused,
         "answered with an error"},
        {"a store without a keyring", SecretStoreError::Kind::noKeyring, true, KeyringProblem::noKeyring,
         "has none yet"},
        {"no store on the bus", SecretStoreError::Kind::noService, true, KeyringProblem::noService,
         "has none running. Install or start one"},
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
        EXPECT_EQ(status.keyring, c.problem);
        const auto notice = PairingPresenter::keyringNotice(status);
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find(c.said), std::string::npos) << *notice;
        // Pairing asks for no password it cannot use: the window opens and
        // says what is missing, with no code and no offer.
        controller->showPairing();
        EXPECT_EQ(windows, 1);
        EXPECT_FALSE(controller->isAuthorizingPairing());
        const PairingContent content = PairingPresenter::content(status, false);
        EXPECT_EQ(content.screen, PairingScreen::unavailable);
        EXPECT_FALSE(content.payload);
        EXPECT_EQ(content.message, *notice);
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
    ASSERT_TRUE(serveUntil([&] { return static_cast<bool>(controller->companionStatus().unpairingPending); }));

    // Once the store takes the deletion, the unpairing is over.
    // (What Settings shows may clear first: the identity's deletion can be
    // done before the forgotten phone's next try is even refused.)
    guarded->refuseRemovals = false;
    ASSERT_TRUE(serveUntil(
        [&] { return !controller->unpairingPending() && !controller->companionStatus().unpairingPending; }));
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

// A keyring that is locked at start (as after an automatic login) or does
// not answer: the link says it needs the keyring unlocked, pairing asks no
// password and shows no code, and the link comes up without a restart once
// the keyring opens, told by the store or found by the retries.
TEST_F(CompanionControllerTest, ALockedKeyringHoldsTheLinkUntilItOpensWithoutARestart) {
    const struct {
        const char* what;
        SecretStoreError::Kind failure;
        bool toldByTheStore;
        // What the window says of it: a silent keyring is not a locked one.
        const char* said;
    } cases[] = {
        {"locked, then unlocked and told", SecretStoreError::Kind::locked, true, "unlocked"},
        {"silent, then answering and told", SecretStoreError::Kind::unavailable, true, "does not answer"},
        {"locked, then unlocked, found by the retries", SecretStoreError::Kind::locked, false, "unlocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Phone phone = pairedPhone();
        auto guarded = std::make_shared<GuardedStore>(store);
        guarded->failure = c.failure;
        adjustLink = [&](CompanionController::Link& link) {
            // Told: the retries would come far too late to matter.
            link.keyringRetryScale = c.toldByTheStore ? 1000 : 0.01;
        };
        makeController(guarded);
        int windows = 0;
        controller->presentPairingWindow = [&] { ++windows; };
        start();
        EXPECT_FALSE(controller->hasIdentity());
        EXPECT_TRUE(controller->needsKeyring());
        const CompanionStatus status = controller->companionStatus();
        EXPECT_TRUE(status.needsKeyring());
        controller->showPairing();
        EXPECT_EQ(windows, 1);
        EXPECT_FALSE(controller->isAuthorizingPairing()) << "no password asked";
        const PairingContent content = PairingPresenter::content(status, false);
        EXPECT_EQ(content.screen, PairingScreen::unavailable);
        EXPECT_FALSE(content.payload);
        EXPECT_FALSE(status.pairingCode);
        EXPECT_NE(content.message.find(c.said), std::string::npos) << content.message;

        guarded->failure = std::nullopt;
        if (c.toldByTheStore) guarded->changed();
        ASSERT_TRUE(serveUntil([&] { return controller->listeningPort().has_value(); }));
        EXPECT_FALSE(controller->needsKeyring());
        EXPECT_FALSE(controller->companionStatus().needsKeyring());
        ASSERT_TRUE(controller->pairedPhone());
        open(phone);
        EXPECT_TRUE(phone.receive().as<Status>());
        phone.session->close();
        controller.reset();
    }
    // Written down once, not at every retry.
    const std::string text = log();
    std::size_t lines = 0;
    for (auto at = text.find("companion link disabled"); at != std::string::npos;
         at = text.find("companion link disabled", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u);
}

// Destroying the link at quit with a keyring call that hangs, even past its
// cancellation, and more calls queued behind it: bounded, the queued ones are
// dropped, and the call left running touches nothing of what went (the
// sanitizers watch that once it returns).
TEST_F(CompanionControllerTest, QuittingWithAKeyringThatHangsIsBoundedAndDropsWhatWaited) {
    pairedPhone();
    auto guarded = std::make_shared<GuardedStore>(store);
    makeController(guarded);
    start();
    guarded->entered = false;
    guarded->hold();
    controller->unpairAll();  // a deletion and a new identity's read, queued
    ASSERT_TRUE(serveUntil([&] { return guarded->entered.load(); }));

    const auto before = std::chrono::steady_clock::now();
    controller.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_GE(guarded->cancels.load(), 1) << "the call in flight was told to end";
    EXPECT_NE(log().find("secret store calls dropped at quit"), std::string::npos);

    // The abandoned call now returns into a controller that is gone.
    const int readsBefore = guarded->reads, listingsBefore = guarded->listings;
    guarded->release();
    ASSERT_TRUE(serveUntil([&] {
        return guarded->reads > readsBefore || guarded->listings > listingsBefore || guarded->removals > 0;
    }));
    serveUntil([] { return false; }, 50ms);  // whatever it posts finds no one
}

// "Delete app data" with a keyring that refuses the deletion: the settings
// are erased, but the record that refuses the forgotten phone outlives the
// erasure, so the next start does not let it back in.
TEST_F(CompanionControllerTest, ErasingEverythingKeepsTheForgottenPhoneRefusedUntilTheKeyringDeletesIt) {
    Phone phone = pairedPhone();
    auto defaults = std::make_shared<MemoryDefaults>();
    auto guarded = std::make_shared<GuardedStore>(store);
    adjustLink = [&](CompanionController::Link& link) {
        link.defaults = defaults;
        link.forgetRetryScale = 1000;
    };
    makeController(guarded);
    start();
    ASSERT_TRUE(controller->pairedPhone());
    guarded->refuseRemovals = true;

    std::optional<std::string> notDeleted;
    controller->eraseAll([&](const std::string& what) { notDeleted = what; });
    ASSERT_TRUE(serveUntil([&] { return notDeleted.has_value(); }));
    EXPECT_NE(notDeleted->find(CompanionKeychain::pairedPhoneAccount), std::string::npos) << *notDeleted;
    // As the application erases its settings, then keeps what must stay.
    defaults->removeAll();
    controller->keepForgottenRecord();
    EXPECT_TRUE(defaults->contains("companion.forgottenPhones"));
    controller.reset();

    makeController(guarded);
    start();
    EXPECT_FALSE(controller->pairedPhone()) << "the unpaired phone is back";
    EXPECT_FALSE(controller->listeningPort());

    // With a keyring that takes the deletion, nothing is kept.
    guarded->refuseRemovals = false;
    controller.reset();
    defaults->removeAll();
    pairedPhone();
    makeController(guarded);
    start();
    ASSERT_TRUE(controller->pairedPhone());
    notDeleted.reset();
    controller->eraseAll([&](const std::string& what) { notDeleted = what; });
    ASSERT_TRUE(serveUntil([&] { return notDeleted.has_value(); }));
    EXPECT_EQ(*notDeleted, "");
    defaults->removeAll();
    controller->keepForgottenRecord();
    EXPECT_FALSE(defaults->contains("companion.forgottenPhones"));
}

// A forgotten phone and the phone-unlock switch are shown only once they
// are on disk: a kill between the two cannot lose a decision the owner saw.
TEST_F(CompanionControllerTest, TheUnlockSwitchAndAForgottenPhoneAreShownOnlyOnceOnDisk) {
    const auto file = root() / "defaults.json";
    // A long write-behind, so only a write-through reaches the disk in time.
    auto defaults = std::make_shared<FileDefaults>(file, 60s);
    adjustLink = [&](CompanionController::Link& link) { link.defaults = defaults; };
    // The store refuses the phone's deletion, so the forgotten phone's record
    // stays on disk to be looked at: once a deletion is done the record goes
    // again, and on a busy machine that can be before the test looks.
    auto guarded = std::make_shared<GuardedStore>(store);
    pairedPhone();
    makeController(guarded);
    start();
    ASSERT_TRUE(controller->companionStatus().isPaired());
    const auto onDisk = [&] { return nlohmann::json::parse(contents(file), nullptr, false); };

    controller->setUnlockWithFaceID(false);
    EXPECT_TRUE(controller->companionStatus().unlockWithFaceID) << "shown before it is on disk";
    ASSERT_TRUE(serveUntil([&] { return !controller->companionStatus().unlockWithFaceID; }));
    EXPECT_EQ(onDisk().value("companion.unlockWithFaceID", true), false);

    guarded->refuseRemovals = true;
    controller->unpair();
    ASSERT_TRUE(serveUntil([&] { return !controller->companionStatus().isPaired(); }));
    EXPECT_TRUE(onDisk().contains("companion.forgottenPhones"));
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

// A Bluetooth session holds no handshake slot: while the phone is connected
// both handshakes still fit (the phone reconnecting among them), and only a
// third is turned away.
TEST_F(CompanionControllerTest, ABluetoothSessionLeavesBothHandshakeSlotsFree) {
    Phone phone = pairedPhone();
    makeController(store);
    start();
    auto [mine, theirs] = LoopbackConnection::pair(TransportKind::bluetooth);
    controller->handle(theirs);
    phone.session = whileServing([&, c = mine] { return PhoneLink::open(c, phone.identity, phone.mac, 10); });
    ASSERT_TRUE(phone.receive().as<Status>());

    // Refused or not is decided inside handle(): a busy refusal is in the
    // peer's inbox when it returns.
    const auto refusedAtOnce = [&] {
        auto [peer, ours] = LoopbackConnection::pair(TransportKind::bluetooth);
        controller->handle(ours);
        try {
            receiveFrame(*peer, {}, Deadline::after(0));
            ADD_FAILURE() << "a frame that is no refusal";
        } catch (const CompanionError& e) {
            if (e.code() == CompanionError::Code::refusedByPeer) return true;
            EXPECT_EQ(e.code(), CompanionError::Code::timedOut) << e.what();
        }
        return false;
    };
    EXPECT_FALSE(refusedAtOnce());
    EXPECT_FALSE(refusedAtOnce());
    EXPECT_TRUE(refusedAtOnce());
    EXPECT_EQ(controller->sessionCount(), 1u) << log();
}

// A peer from `source` that sends `first` (nothing when empty) and then says
// nothing more until it is cut off, then connects again, until stopped.
void stallingPeer(std::stop_token stop, const char* source, std::uint16_t port, const ByteVector& first,
                  std::atomic<int>& attempts) {
    while (!stop.stop_requested()) {
        const int fd = test::connectFrom(source, port);
        if (fd < 0) continue;
        ++attempts;
        if (!first.empty()) [[maybe_unused]]
            const auto sent = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        // Until the Mac cuts it off (or the test ends); whatever it answers
        // is read away.
        pollfd p{fd, POLLIN, 0};
        char sink[4096];
        while (!stop.stop_requested()) {
            if (::poll(&p, 1, 20) == 0) continue;
            if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
        }
        ::close(fd);
    }
}

// The paired phone gets in while others hold the handshake slots: silent
// peers and peers replaying its overheard hello, reconnecting whenever they
// are cut off, and its own earlier attempt stalled after its hello. A phone
// slow to send its first frame (waking its radio) gets in too. The
// first-frame limit is halved here (1.5 s), the step limit is the real one.
TEST_F(CompanionControllerTest, APhoneGetsInPastSilentAndStallingPeersAndItsOwnStalledAttempt) {
    enum class Crowd { silent, replaying, none };
    const struct Scene {
        const char* what;
        Crowd crowd;
        std::chrono::milliseconds phoneDelay;
        bool ownStalledAttempt;
    } scenes[] = {
        {"four silent peers", Crowd::silent, 0ms, false},
        {"four silent peers, a phone 150 ms slow", Crowd::silent, 150ms, false},
        {"four silent peers, a phone 300 ms slow", Crowd::silent, 300ms, false},
        {"four peers replaying the phone's hello", Crowd::replaying, 0ms, false},
        {"the phone's own attempt stalled after its hello", Crowd::none, 0ms, true},
        {"its own stalled attempt among silent peers", Crowd::silent, 0ms, true},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what);
        const std::size_t logStart = log().size();
        const auto sceneStart = std::chrono::steady_clock::now();
        Phone phone = pairedPhone();
        adjustLink = [](CompanionController::Link& link) { link.handshakes.firstFrameSeconds = 1.5; };
        makeController(store, 20, 15);
        start();
        const std::uint16_t port = *controller->listeningPort();
        const ByteVector hello = FrameCodec::encode(
            LinkFrame{ClientHello{1, phone.identity.deviceID, phone.mac.deviceID, ByteVector(32, 9)}}.encoded());

        std::atomic<int> attempts{0};
        std::vector<std::jthread> peers;
        if (scene.crowd != Crowd::none) {
            const ByteVector first = scene.crowd == Crowd::replaying ? hello : ByteVector{};
            for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
                peers.emplace_back(
                    [&, source, first](std::stop_token stop) { stallingPeer(stop, source, port, first, attempts); });
            ASSERT_TRUE(serveUntil([&] { return attempts >= 4; }));
            // The crowd settles in first: it was there before the phone.
            serveUntil([] { return false; }, 2s);
        }

        int admitted = 0;
        for (int i = 0; i < 10; ++i) {
            // Not in step with the others' drops, as a real phone is not.
            serveUntil([] { return false; }, 137ms * (1 + i % 3));
            try {
                int stalledFd = -1;
                if (scene.ownStalledAttempt) {
                    // Its hello went out, then the radio dropped: no FIN.
                    stalledFd = test::connectFrom("127.0.0.9", port);
                    ASSERT_GE(stalledFd, 0);
                    ASSERT_EQ(::send(stalledFd, hello.data(), hello.size(), MSG_NOSIGNAL),
                              static_cast<ssize_t>(hello.size()));
                    ASSERT_TRUE(serveUntil([&] {
                        pollfd p{stalledFd, POLLIN, 0};
                        return ::poll(&p, 1, 0) > 0;  // our serverHello is back
                    }));
                }
                phone.session = whileServing([&] {
                    const int fd = test::connectFrom(scene.ownStalledAttempt ? "127.0.0.9" : "127.0.0.1", port);
                    if (fd < 0) throw std::runtime_error("no connection");
                    std::this_thread::sleep_for(scene.phoneDelay);  // the phone's own pace, not a wait
                    auto connection = NetworkFrameConnection::adopt(UniqueFd(fd), CompanionNetwork::parameters(true));
                    return PhoneLink::open(connection, phone.identity, phone.mac, 5);
                });
                if (phone.receive(5).as<Status>()) ++admitted;
                phone.session->close();
                if (stalledFd >= 0) ::close(stalledFd);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "try " << i << ": " << e.what();
            }
        }
        EXPECT_GE(admitted, 9);
        peers.clear();
        if (scene.crowd == Crowd::none) continue;
        EXPECT_GT(attempts.load(), 4) << "the others were cut off and came back";
        // Refusals get at most 8 lines of their own per 10 s, however many
        // attempts (the rest are counted).
        const std::string text = log().substr(logStart);
        std::size_t lines = 0;
        for (const std::string named :
             {"companion: dropped localNetwork", "companion: localNetwork connection refused"})
            for (auto at = text.find(named); at != std::string::npos; at = text.find(named, at + 1)) ++lines;
        const auto took = std::chrono::steady_clock::now() - sceneStart;
        EXPECT_LE(lines, 8u * (1 + std::chrono::duration_cast<std::chrono::seconds>(took).count() / 10));
        controller.reset();
    }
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
    // The GUI thread serves its timers all along: a 5 ms timer is never
    // late by much (a stall of seconds would be a kill under the login
    // unit's watchdog).
    int ticks = 0;
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration latest{};
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = std::chrono::steady_clock::now();
        latest = std::max(latest, now - last - 5ms);
        last = now;
        ++ticks;
    });
    tick.start(5);
    ASSERT_TRUE(serveUntil([&] { return done.load(); }, 60s));
    tick.stop();
    watcher.request_stop();
    watcher.join();
    EXPECT_GT(ticks, 0);
    EXPECT_LT(latest, 2s) << "the GUI thread's timer was late by "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(latest).count() << " ms";
    // A handshake runs on two threads (its reader and its worker); the
    // listener admits at most four, and while as many that were replaced
    // by a newcomer from their address are still ending, no more replacing:
    // nothing else grows with the burst.
    EXPECT_LE(peak.load(), before + 2 * 2 * HandshakeRunner::maxHandshakes(TransportKind::localNetwork) + 4)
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
