// Unpairing while the keyring answers its deletions late, never, or refuses
// them: every state the phone link's trust can be in, each thing the user
// can do from it, through the pairing window the application opens (the
// same window and hook it wires). The app lives through each, and what it
// shows is what the keyring holds; a new phone pairs once the deletions are
// through.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Companion/CompanionController.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/PairingPresenter.h"
#include "Companion/PairingWindowController.h"
#include "Companion/PhonePairing.h"
#include "CompanionTestPhone.h"
#include "CompanionTestStore.h"
#include "TempDataHome.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryOwnerAuthenticator.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::GuardedStore;
using test::serveUntil;

class UnpairingTest : public test::TempDataHome {
protected:
    std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
    std::shared_ptr<GuardedStore> store = std::make_shared<GuardedStore>(memory);
    // The settings outlive a run, as the application's do.
    std::shared_ptr<MemoryDefaults> settings = std::make_shared<MemoryDefaults>();
    MemoryOwnerAuthenticator owner;
    double unansweredBound = 30;
    // Scales the pauses between tries at the keyring.
    double retryScale = 0.01;
    std::unique_ptr<CompanionController> controller;
    std::unique_ptr<PairingWindowController> window;
    // How often the window was presented.
    int presented = 0;

    // Starts a run; the identity is read off the GUI thread.
    void make() {
        window.reset();
        controller.reset();
        CompanionController::Link link;
        link.secrets = store;
        link.defaults = settings;
        link.loopbackOnly = true;
        link.hostName = [] { return std::string("Studio"); };
        link.ownerAuth = &owner;
        link.forgetRetryScale = retryScale;
        link.keyringRetryScale = retryScale;
        link.unansweredBound = unansweredBound;
        controller = std::make_unique<CompanionController>([](const UnlockVerification&) { return false; }, [] {},
                                                           std::move(link));
        window = std::make_unique<PairingWindowController>(*controller);
        controller->presentPairingWindow = [this] {
            ++presented;
            window->show();
        };
        controller->start();
    }
    void started() { ASSERT_TRUE(serveUntil([&] { return !controller->isStarting(); })); }
    // The application quits: bounded, whatever the keyring does.
    void quit() {
        const auto before = std::chrono::steady_clock::now();
        window.reset();
        controller.reset();
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_LT(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    // A phone the keyring holds before the run starts, as pairing leaves it.
    void phoneInStore() {
        CompanionKeychain keychain(*memory);
        keychain.loadOrCreateIdentity("Studio");
        keychain.savePairedPhone(PairedPhone{Uuid::random(), "Ada's phone", ByteVector(32, 1), ByteVector(65, 4),
                                             std::chrono::system_clock::now()});
    }
    bool windowShown() const { return window->window() && window->window()->isVisible(); }
    CompanionStatus status() const { return controller->companionStatus(); }
    // The owner says yes to whatever is asked now.
    void ownerSaysYes() {
        owner.finish(true);
        QCoreApplication::processEvents();
    }
    // A phone's request for the code on show.
    PairRequest requestFor(const std::string& name) const {
        auto signer = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
        const PhoneIdentity phone{Uuid::random(), name, crypto::X25519PrivateKey::generate(), signer};
        const auto invitation = PairingInvitation::fromUrlString(status().pairingPayload.value_or(""));
        return PhonePairing::makeRequest(invitation, phone, std::chrono::system_clock::now()).request;
    }

    // What is shown agrees with what the keyring holds and what the link can
    // do (the settings and the panel say it in the same words as the window).
    bool showsWhatIsTrue(std::string& why) const {
        const CompanionStatus s = status();
        const auto fail = [&](std::string text) {
            why = std::move(text);
            return false;
        };
        if (controller->isStarting()) return fail("the identity is still being read");
        if (!controller->hasIdentity() && !s.needsKeyring() && !s.unpairingPending.identity)
            return fail("no identity, and nothing says why");
        if (s.unpairingPending.identity && controller->hasIdentity())
            return fail("the identity's deletion is said pending while the link has one");
        if (s.unpairingPending.identity && !store->holds(CompanionKeychain::identityAccount))
            return fail("the identity's deletion is said pending, but the keyring holds none");
        if (s.isPaired() != controller->pairedPhone().has_value()) return fail("a phone is said paired that is not");
        const auto notice = PairingPresenter::unpairingNotice(s.unpairingPending);
        if (notice && (notice->find("does not answer") != std::string::npos) != s.unpairingPending.unanswered)
            return fail("the notice blames the wrong thing: " + *notice);
        if (windowShown()) {
            const PairingContent& shown = window->window()->content();
            if (!(shown == PairingPresenter::content(s, window->wantsNewPhone())))
                return fail("the window shows an earlier state: " + shown.title);
            if (!PairingPresenter::linkCanPair(s) && !s.isPaired() &&
                shown.screen != PairingScreen::unavailable && shown.screen != PairingScreen::unpairing)
                return fail("the window offers a code the link cannot make: " + shown.title);
            if (shown.payload && !controller->hasIdentity()) return fail("a code for an identity that is gone");
        }
        return true;
    }
    void expectShowsWhatIsTrue(const char* when) {
        SCOPED_TRACE(when);
        std::string why;
        EXPECT_TRUE(serveUntil([&] { return showsWhatIsTrue(why); })) << why;
    }
};

enum class State { noIdentity, beingRead, deletionLate, deletionRefused, deletionNeverAnswered, paired, savePending };
enum class Action { pair, unpairOrForgetAll, deleteAppData, quit, restart };

// Each state × each action: the app lives, says what is true, and once the
// keyring does its part (it opens, answers, lands or takes the deletion) the
// unpairing is seen finished and a new phone pairs. "Unpair…" and "Forget
// All…" are one operation of the link (their confirmations differ only in
// words).
TEST_F(UnpairingTest, EveryStateOfTheLinkLivesThroughEveryActionAndSaysWhatIsTrue) {
    const std::pair<State, const char*> states[] = {
        {State::noIdentity, "no identity (a locked keyring)"},
        {State::beingRead, "identity being read"},
        {State::deletionLate, "identity deletion answered late"},
        {State::deletionRefused, "identity deletion refused"},
        {State::deletionNeverAnswered, "identity deletion never answered"},
        {State::paired, "paired"},
        {State::savePending, "a new phone's save pending"},
    };
    const std::pair<Action, const char*> actions[] = {
        {Action::pair, "Pair iPhone"},
        {Action::unpairOrForgetAll, "Unpair or Forget All"},
        {Action::deleteAppData, "Delete app data"},
        {Action::quit, "quit"},
        {Action::restart, "restart"},
    };
    for (const auto& [state, stateName] : states) {
        for (const auto& [action, actionName] : actions) {
            SCOPED_TRACE(std::string(stateName) + " × " + actionName);
            // A keyring and settings of this cell's own; what the last cell
            // left running holds the old ones.
            memory = std::make_shared<MemorySecretStore>();
            store = std::make_shared<GuardedStore>(memory);
            settings = std::make_shared<MemoryDefaults>();
            owner.finish(false);
            QCoreApplication::processEvents();
            const bool deletion = state == State::deletionLate || state == State::deletionRefused ||
                                  state == State::deletionNeverAnswered;
            // The unanswered bound lets a deletion that never lands be asked
            // again within the test.
            unansweredBound = state == State::deletionNeverAnswered ? 1 : 30;

            // ---- Into the state ----
            if (state == State::paired || deletion) phoneInStore();
            if (state == State::noIdentity) store->failure = SecretStoreError::Kind::locked;
            if (state == State::beingRead) store->hold();
            make();
            if (state != State::beingRead) started();
            if (deletion) {
                if (state == State::deletionRefused)
                    store->refuseRemovals = true;
                else
                    store->lateRemovals = true;
                controller->unpair();
                ASSERT_TRUE(serveUntil([&] { return status().unpairingPending.identity; }));
                if (state == State::deletionNeverAnswered) store->drop();
                const auto notice = PairingPresenter::unpairingNotice(status().unpairingPending).value_or("");
                EXPECT_EQ(notice.find("does not answer") != std::string::npos, state != State::deletionRefused)
                    << notice;
            }
            std::optional<PairedPhone> saving;
            if (state == State::savePending) {
                controller->showPairing();
                ownerSaysYes();
                ASSERT_TRUE(serveUntil([&] { return status().pairingPayload.has_value(); }));
                store->entered = false;
                store->hold();
                controller->acceptPairing(requestFor("Bea's phone"), [](auto, auto) {});
                ASSERT_TRUE(serveUntil([&] { return store->entered.load(); }));
            }
            const int asked = static_cast<int>(owner.reasons.size());

            // ---- The action ----
            std::optional<std::string> notDeleted;
            switch (action) {
                case Action::pair:
                    controller->showPairing();
                    if (deletion) {
                        // The window says why no code comes; nobody is asked
                        // for a password, and nothing asks for a code.
                        // At once, or once a look at the keyring under way is back.
                        ASSERT_TRUE(serveUntil([&] { return windowShown(); }));
                        EXPECT_EQ(window->window()->content().screen, PairingScreen::unpairing);
                        EXPECT_EQ(window->window()->content().title, "Unpairing has not finished");
                        EXPECT_EQ(static_cast<int>(owner.reasons.size()), asked);
                        EXPECT_EQ(window->window()->button("Show a Code"), nullptr);
                        // The provider's "begin" (anything that holds it may
                        // call it) never presents the window again.
                        const int before = presented;
                        controller->beginPairing();
                        EXPECT_EQ(presented, before);
                        EXPECT_EQ(static_cast<int>(owner.reasons.size()), asked);
                    }
                    if (state == State::noIdentity) {
                        // At once, or once a look at the keyring under way is back.
                        ASSERT_TRUE(serveUntil([&] { return windowShown(); }));
                        EXPECT_EQ(window->window()->content().screen, PairingScreen::unavailable);
                    }
                    if (owner.isOpen()) ownerSaysYes();
                    break;
                case Action::unpairOrForgetAll:
                    controller->unpair();
                    break;
                case Action::deleteAppData:
                    controller->eraseAll([&](const std::string& n) { notDeleted = n; });
                    break;
                case Action::quit:
                    quit();
                    break;
                case Action::restart:
                    quit();
                    store->release();
                    make();
                    break;
            }

            // ---- The keyring does its part ----
            store->release();
            store->failure = std::nullopt;
            store->changed();
            if (deletion && controller) {
                if (action != Action::quit && action != Action::deleteAppData) {
                    started();
                    expectShowsWhatIsTrue("before the keyring's part");
                    if (action == Action::restart) {
                        // Recorded: the next run does not take the identity
                        // the keyring was asked to delete.
                        EXPECT_TRUE(status().unpairingPending.identity);
                    }
                }
                store->refuseRemovals = false;
                store->lateRemovals = false;
                store->land();
            }
            if (action == Action::quit) {
                ASSERT_FALSE(controller);
                continue;
            }
            if (action == Action::deleteAppData) {
                // It ends, and never says deleted what the keyring still
                // holds; the application then erases its settings and quits.
                ASSERT_TRUE(serveUntil([&] { return notDeleted.has_value(); }, 15s));
                if (notDeleted->empty()) {
                    EXPECT_FALSE(store->holds(CompanionKeychain::identityAccount));
                    EXPECT_TRUE(test::storedPhones(*store).empty());
                }
                // Until it quits (the alert of what was not deleted is up),
                // asking to pair opens nothing for a link being erased.
                const int shown = presented;
                controller->showPairing();
                QCoreApplication::processEvents();
                EXPECT_EQ(presented, shown);
                EXPECT_FALSE(owner.isOpen());
                quit();
                continue;
            }
            started();
            // The deletions are through: the notice goes, and the link has
            // its new identity.
            ASSERT_TRUE(serveUntil([&] { return !status().unpairingPending && controller->hasIdentity(); }))
                << PairingPresenter::unpairingNotice(status().unpairingPending).value_or("");
            expectShowsWhatIsTrue("after the keyring's part");

            // A new phone pairs (a window left open goes on by itself, and
            // asks the owner first).
            if (!status().pairingPayload) {
                if (!owner.isOpen()) controller->showPairing();
                ASSERT_TRUE(serveUntil([&] { return owner.isOpen(); }));
                ownerSaysYes();
            }
            ASSERT_TRUE(serveUntil([&] { return status().pairingPayload.has_value(); }));
            std::optional<std::exception_ptr> outcome;
            controller->acceptPairing(requestFor("Cyd's phone"),
                                      [&](std::optional<PairAccept>, std::exception_ptr e) { outcome = e; });
            ASSERT_TRUE(serveUntil([&] { return outcome.has_value(); }));
            EXPECT_EQ(*outcome, nullptr);
            EXPECT_EQ(status().pairedDeviceName, "Cyd's phone");
            ASSERT_TRUE(windowShown());
            EXPECT_EQ(window->window()->content().screen, PairingScreen::succeeded);
            expectShowsWhatIsTrue("paired");
            quit();
        }
    }
}

// The notice goes as soon as the keyring has carried out the deletions it
// left unanswered: told by the keyring's own signal (tries far apart), or
// seen at the next look, which comes every second (here half of one) while a
// deletion may still land, rather than after the pauses that grow between
// tries at a keyring that refuses. The deletions land just after a look, so
// the next one is a whole pause away: a look every 3 s or slower misses the
// bound.
TEST_F(UnpairingTest, TheNoticeGoesAsSoonAsTheKeyringHasCarriedOutTheDeletions) {
    const struct {
        const char* what;
        bool told;
        // Only the phone is forgotten (the phone said Unpair): the link
        // keeps its identity.
        bool phoneOnly;
    } cases[] = {
        {"everything unpaired, told by the keyring", true, false},
        {"everything unpaired, seen at the next look", false, false},
        {"the phone forgotten, told by the keyring", true, true},
    };
    for (const auto& [what, told, phoneOnly] : cases) {
        SCOPED_TRACE(what);
        memory = std::make_shared<MemorySecretStore>();
        store = std::make_shared<GuardedStore>(memory);
        settings = std::make_shared<MemoryDefaults>();
        retryScale = told ? 1000 : 0.5;
        phoneInStore();
        make();
        started();
        store->lateRemovals = true;
        if (phoneOnly)
            controller->forgetPhone();
        else
            controller->unpair();
        ASSERT_TRUE(serveUntil([&] {
            const UnpairingPending left = status().unpairingPending;
            return left.identity != phoneOnly && left.phoneKeys && left.unanswered;
        }));
        // Long enough for growing pauses to have grown.
        const int reads = store->reads;
        if (!told) {
            ASSERT_TRUE(serveUntil([&] { return store->reads >= reads + 12; }, 30s));
            // Just after a look that found the identity still there.
            const int looks = store->identityReads;
            ASSERT_TRUE(serveUntil([&] { return store->identityReads > looks; }, 10s));
        }
        store->lateRemovals = false;
        store->land();
        if (told) store->changed();
        const auto landed = std::chrono::steady_clock::now();
        ASSERT_TRUE(serveUntil([&] { return !status().unpairingPending; }, 20s))
            << PairingPresenter::unpairingNotice(status().unpairingPending).value_or("");
        const auto took = std::chrono::steady_clock::now() - landed;
        EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(controller->hasIdentity());
        quit();
    }
}

// A restart while the keyring has left both deletions of an Unpair undone
// (unanswered, never answered, or refused): every status the next run shows
// names what is still there, the keys of the phone (by its name) and this
// machine's old keys, from the first; each deletion is asked again (the
// phone's at once, the identity's once no earlier request of it can still
// land); and once the keyring carries them out, the notice goes.
TEST_F(UnpairingTest, AfterARestartTheNoticeNamesBothKeysAndBothDeletionsAreAskedAgain) {
    enum class Answer { late, never, refused };
    const std::pair<Answer, const char*> answers[] = {
        {Answer::late, "answered late"}, {Answer::never, "never answered"}, {Answer::refused, "refused"}};
    for (const auto& [answer, answerName] : answers) {
        SCOPED_TRACE(answerName);
        memory = std::make_shared<MemorySecretStore>();
        store = std::make_shared<GuardedStore>(memory);
        settings = std::make_shared<MemoryDefaults>();
        // An unanswered deletion of the identity may be asked again after
        // this (a second one must not take a later identity with it).
        unansweredBound = 1;
        phoneInStore();
        make();
        started();
        (answer == Answer::refused ? store->refuseRemovals : store->lateRemovals) = true;
        controller->unpair();
        ASSERT_TRUE(serveUntil([&] {
            const UnpairingPending left = status().unpairingPending;
            return left.phoneKeys && left.identity;
        }));
        quit();
        if (answer == Answer::never) store->drop();
        ASSERT_TRUE(store->holds(CompanionKeychain::identityAccount));
        ASSERT_EQ(test::storedPhones(*store).size(), 1u);

        // Every status of the next run, as the settings and the panel read it.
        const int phoneAsked = store->phoneRemovals, asked = store->removals;
        std::vector<std::string> notices;
        std::vector<UnpairingPending> shown;
        const auto note = [&] {
            const UnpairingPending left = status().unpairingPending;
            if (shown.empty() || !(shown.back() == left)) shown.push_back(left);
            if (const auto notice = PairingPresenter::unpairingNotice(left)) notices.push_back(*notice);
        };
        make();
        note();
        const int token = controller->observe(note);
        started();
        ASSERT_TRUE(serveUntil([&] { return store->phoneRemovals > phoneAsked; }, 5s))
            << "the phone's deletion is not asked while the identity's waits";
        ASSERT_TRUE(serveUntil([&] { return store->removals - store->phoneRemovals > asked - phoneAsked; }, 5s))
            << "the identity's deletion is not asked again";
        EXPECT_TRUE(status().unpairingPending.phoneKeys && status().unpairingPending.identity);
        ASSERT_FALSE(notices.empty());
        for (const auto& notice : notices)
            EXPECT_NE(notice.find("the keys of Ada's phone and this Mac\u2019s old keys"), std::string::npos) << notice;
        for (const auto& left : shown) EXPECT_TRUE(!left || (left.phoneKeys && left.identity));

        // The keyring carries them out: the notice goes.
        store->refuseRemovals = false;
        store->lateRemovals = false;
        store->land();
        ASSERT_TRUE(serveUntil([&] { return !status().unpairingPending && controller->hasIdentity(); }, 10s))
            << PairingPresenter::unpairingNotice(status().unpairingPending).value_or("");
        EXPECT_TRUE(test::storedPhones(*store).empty());
        controller->unobserve(token);
        quit();
    }
}

// A quit that drops the identity's deletion before it reaches the keyring
// (the calls ahead of it were still waiting): nothing of it can land, so the
// next start asks for it at once and comes up with a new identity, rather
// than waiting out the bound for a deletion nobody sent.
TEST_F(UnpairingTest, ADeletionTheQuitDroppedBeforeItWasSentIsAskedAtTheNextStart) {
    phoneInStore();
    make();
    started();
    const Uuid first = controller->identity()->deviceID;
    // The keyring hangs on the forgotten phone's deletion; the identity's
    // waits behind it.
    store->entered = false;
    store->hold();
    controller->unpair();
    ASSERT_TRUE(serveUntil([&] { return store->entered.load(); }));
    quit();
    store->release();

    make();
    started();
    // Far inside the 30 s the keyring may take to carry out a call it was sent.
    ASSERT_TRUE(serveUntil([&] { return controller->hasIdentity(); }, 5s))
        << PairingPresenter::unpairingNotice(status().unpairingPending).value_or("no notice");
    EXPECT_NE(controller->identity()->deviceID, first);
    // The phone's deletion, let go only after the quit, is asked again by this
    // run and may land after the new identity: nothing stays pending.
    EXPECT_TRUE(serveUntil([&] { return !status().unpairingPending; }, 5s))
        << PairingPresenter::unpairingNotice(status().unpairingPending).value_or("");
}

}  // namespace
}  // namespace tarnwick
