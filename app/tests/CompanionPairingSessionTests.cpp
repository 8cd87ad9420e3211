// Pairing as a state machine on its own: the owner's authentication opens
// it (and is asked for only once the link can pair), the offer takes one
// phone, the store saves it, the window's close ends it, and what the window
// shows follows each step.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Companion/CompanionError.h"
#include "Companion/PairingPresenter.h"
#include "Companion/PairingSession.h"
#include "Companion/PhonePairing.h"
#include "CompanionTestPhone.h"
#include "CompanionTestStore.h"
#include "Logging/AppLog.h"
#include "TempDataHome.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryOwnerAuthenticator.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::GuardedStore;
using test::serveUntil;

class PairingSessionTest : public test::TempDataHome {
protected:
    std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
    std::shared_ptr<GuardedStore> store = std::make_shared<GuardedStore>(memory);
    MemoryOwnerAuthenticator owner;
    std::unique_ptr<CompanionTrust> trust;
    std::unique_ptr<PairingSession> pairing;
    bool locked = false;
    int windows = 0;
    bool transportsUp = false;
    std::vector<std::string> paired;

    void SetUp() override {
        TempDataHome::SetUp();
        make();
    }
    void make() {
        pairing.reset();
        trust.reset();
        windows = 0;
        trust = std::make_unique<CompanionTrust>(CompanionTrust::Options{
            store, std::make_shared<MemoryDefaults>(), [] { return std::string("Studio"); }, 1000, 1000});
        PairingSession::Hooks hooks;
        hooks.isLocked = [this] { return locked; };
        hooks.presentWindow = [this] { ++windows; };
        // As the controller: up while a phone is paired or pairing needs them.
        hooks.transportsNeedChanged = [this] { transportsUp = trust->pairedPhone() || pairing->needsTransports(); };
        hooks.paired = [this](const PairedPhone& phone) { paired.push_back(phone.name); };
        hooks.changed = [] {};
        pairing = std::make_unique<PairingSession>(*trust, &owner, nullptr, std::move(hooks));
        trust->onChange = [this](CompanionTrust::Change c) {
            if (c == CompanionTrust::Change::identityRead) pairing->linkChanged();
        };
    }
    void start() {
        trust->start();
        ASSERT_TRUE(serveUntil([&] { return !trust->isStarting(); }));
    }
    // The owner's answer, once it reached the session.
    void ownerSays(bool yes) {
        ASSERT_TRUE(owner.isOpen());
        owner.finish(yes);
        ASSERT_TRUE(serveUntil([&] { return !pairing->isAuthorizing(); }));
    }
    CompanionStatus status() const {
        CompanionStatus s;
        pairing->fill(s);
        return s;
    }
    PairRequest requestFor(const std::string& name) const {
        auto signer = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
        const PhoneIdentity phone{Uuid::random(), name, crypto::X25519PrivateKey::generate(), signer};
        const auto invitation = PairingInvitation::fromUrlString(status().pairingPayload.value_or(""));
        return PhonePairing::makeRequest(invitation, phone, std::chrono::system_clock::now()).request;
    }
    // The answer for the phone, once the store has had its say.
    std::exception_ptr accept(const PairRequest& request) {
        std::optional<std::exception_ptr> outcome;
        pairing->accept(request, [&](std::optional<PairAccept>, std::exception_ptr e) { outcome = e; });
        EXPECT_TRUE(serveUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(nullptr);
    }
    std::string log() const { return contents(AppLog::fileURL()); }
};

// Outside a session the owner opened, nothing offers anything; while locked
// nobody is asked; a refusal opens nothing and the next request asks again.
TEST_F(PairingSessionTest, OnlyTheOwnersYesOpensASession) {
    start();
    pairing->begin();
    EXPECT_FALSE(pairing->offer());
    EXPECT_NE(log().find("companion: pairing refused outside a pairing session"), std::string::npos);

    locked = true;
    pairing->show();
    EXPECT_FALSE(owner.isOpen());
    locked = false;

    pairing->show();
    pairing->show();  // one question at a time
    EXPECT_EQ(owner.reasons, std::vector<std::string>{"pair an iPhone"});
    ownerSays(false);
    EXPECT_FALSE(pairing->isOpen());
    EXPECT_EQ(windows, 0);
    EXPECT_NE(log().find("companion: pairing not authorized (owner not authenticated)"), std::string::npos);

    pairing->show();
    ownerSays(true);
    EXPECT_TRUE(pairing->isOpen());
    EXPECT_TRUE(pairing->offer());
    EXPECT_TRUE(status().pairingPayload);
    EXPECT_EQ(windows, 1);
    EXPECT_TRUE(transportsUp);

    pairing->end();
    EXPECT_FALSE(pairing->offer());
    EXPECT_FALSE(transportsUp) << "nothing paired, nothing offered";
}

// Asked for while the link cannot pair (a locked keyring): the window opens
// and says why, without a password. Once the keyring opens, the owner is
// asked under the open window, and a yes brings a fresh code; after a no,
// the window's "Show a New Code" asks again. A window closed meanwhile asks
// nothing.
TEST_F(PairingSessionTest, TheWindowWaitingForTheKeyringGoesOnOnceTheLinkCanPair) {
    for (const bool closedMeanwhile : {true, false}) {
        SCOPED_TRACE(closedMeanwhile ? "closed meanwhile" : "still open");
        make();
        store->failure = SecretStoreError::Kind::locked;
        start();
        pairing->show();
        EXPECT_EQ(windows, 1);
        EXPECT_FALSE(owner.isOpen()) << "no password for a pairing that cannot happen";
        pairing->begin();  // "Show a New Code" while it still cannot
        EXPECT_FALSE(owner.isOpen());
        if (closedMeanwhile) pairing->end();

        store->failure = std::nullopt;
        store->changed();
        ASSERT_TRUE(serveUntil([&] { return trust->identity().has_value(); }));
        QCoreApplication::processEvents();
        if (closedMeanwhile) {
            EXPECT_FALSE(owner.isOpen()) << "the window is gone";
            continue;
        }
        ASSERT_TRUE(owner.isOpen());
        // Behind the owner's dialog no code was shown, so none has expired.
        EXPECT_EQ(PairingPresenter::content(status(), false).squareText, PairingPresenter::awaitingOwnerText);
        EXPECT_FALSE(PairingPresenter::content(status(), false).squareButton);
        ownerSays(false);
        EXPECT_FALSE(pairing->offer());
        const PairingContent declined = PairingPresenter::content(status(), false);
        EXPECT_EQ(declined.squareText, PairingPresenter::noCodeYetText);
        EXPECT_EQ(declined.squareButton, PairingPresenter::firstCodeButton);
        pairing->begin();  // "Show a Code"
        ASSERT_TRUE(owner.isOpen()) << "the window's button asks again";
        const int shown = windows;
        ownerSays(true);
        EXPECT_TRUE(status().pairingPayload);
        EXPECT_EQ(windows, shown + 1) << "brought forward with its code";
    }
}

// The phone's request is checked against the offer; while the store saves
// it, the window keeps its code. Saved: paired and said so. Refused by the
// store: the window says the phone is not paired, and a new code follows.
// Unpaired later, the window offers a code afresh.
TEST_F(PairingSessionTest, AStoreThatWillNotKeepThePhoneIsSaidSo) {
    start();
    pairing->show();
    ownerSays(true);
    const std::string code = *status().pairingCode;

    store->refuseWrites = true;
    const std::exception_ptr refused = accept(requestFor("Ada's phone"));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(paired.empty());
    CompanionStatus s = status();
    EXPECT_EQ(s.pairingNotSaved, "Ada's phone");
    EXPECT_FALSE(s.pairingPayload) << "the offer is used";
    const PairingContent shown = PairingPresenter::content(s, false);
    EXPECT_EQ(shown.screen, PairingScreen::notSaved);
    EXPECT_NE(shown.message.find("Ada's phone"), std::string::npos);
    EXPECT_EQ(shown.message.find("expired"), std::string::npos);

    store->refuseWrites = false;
    pairing->begin();
    s = status();
    EXPECT_FALSE(s.pairingNotSaved);
    ASSERT_TRUE(s.pairingPayload);
    EXPECT_NE(s.pairingCode, code);
    EXPECT_EQ(accept(requestFor("Ada's phone")), nullptr);
    EXPECT_EQ(paired, std::vector<std::string>{"Ada's phone"});
    EXPECT_EQ(status().pairingPhase, PairingPhase::succeeded);

    // "Paired" lasts as long as the phone is: once it is unpaired under the
    // open window, the code it used is not said to have expired.
    trust->forgetPhone();
    const PairingContent unpaired = PairingPresenter::content(status(), false);
    EXPECT_EQ(status().pairingPhase, PairingPhase::showingCode);
    EXPECT_EQ(unpaired.squareText, PairingPresenter::noCodeYetText);
    EXPECT_EQ(unpaired.squareButton, PairingPresenter::firstCodeButton);
    trust->unpairAll(false);
    EXPECT_EQ(status().pairingPhase, PairingPhase::showingCode);
}

// The window closes while the new phone is being saved: the save ends all
// the same, the phone is paired, and the transports it needs stayed up all
// along; the closed window shows nothing of it.
TEST_F(PairingSessionTest, ASaveUnderWayOutlastsTheWindow) {
    start();
    pairing->show();
    ownerSays(true);
    store->hold();
    std::optional<std::exception_ptr> outcome;
    pairing->accept(requestFor("Ada's phone"),
                    [&](std::optional<PairAccept>, std::exception_ptr e) { outcome = e; });
    EXPECT_EQ(status().pairingPhase, PairingPhase::showingCode);
    EXPECT_TRUE(status().pairingCode) << "the code stays while saving";

    pairing->end();
    EXPECT_TRUE(pairing->needsTransports());
    EXPECT_TRUE(transportsUp) << "the phone being saved must reach us";
    store->release();
    ASSERT_TRUE(serveUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, nullptr);
    EXPECT_EQ(paired, std::vector<std::string>{"Ada's phone"});
    ASSERT_TRUE(trust->pairedPhone());
    EXPECT_FALSE(pairing->needsTransports());
    EXPECT_TRUE(transportsUp);
    EXPECT_FALSE(pairing->justPaired()) << "no window to show it in";
}

}  // namespace
}  // namespace tarnwick
