// Whom the phone link trusts, on its own: the identity read (and told apart
// when there is no keyring at all), a newly paired phone saved, and what it
// says changed, over a store stand-in on the store's own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Companion/CompanionError.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/CompanionTrust.h"
#include "CompanionTestPhone.h"
#include "CompanionTestStore.h"
#include "Logging/AppLog.h"
#include "TempDataHome.h"
#include "memory/MemoryDefaults.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::GuardedStore;
using test::serveUntil;

class CompanionTrustTest : public test::TempDataHome {
protected:
    std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
    std::shared_ptr<GuardedStore> store = std::make_shared<GuardedStore>(memory);
    std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
    // The settings the trust is made with.
    std::shared_ptr<Defaults> settings = defaults;
    // How long the store may still carry out a call it left unanswered.
    double unansweredBound = 30;
    std::vector<CompanionTrust::Change> changes;
    std::unique_ptr<CompanionTrust> trust;

    void make(double keyringRetryScale = 1000) {
        trust = std::make_unique<CompanionTrust>(CompanionTrust::Options{
            store, settings, [] { return std::string("Studio"); }, 1000, keyringRetryScale, unansweredBound});
        trust->onChange = [this](CompanionTrust::Change c) { changes.push_back(c); };
    }
    void start() {
        trust->start();
        ASSERT_TRUE(serveUntil([&] { return !trust->isStarting(); }));
    }
    // The application quits and starts again over the same store and settings.
    void restart() {
        trust.reset();
        make();
        start();
    }
    static PairedPhone newPhone(std::string name = "Ada's phone") {
        return PairedPhone{Uuid::random(), std::move(name), ByteVector(32, 1), ByteVector(65, 4),
                           std::chrono::system_clock::now()};
    }
    // The outcome of savePhone(), once the store has answered.
    std::exception_ptr save(const PairedPhone& phone, const Uuid& macID) {
        std::optional<std::exception_ptr> outcome;
        trust->savePhone(phone, macID, [&](std::exception_ptr e) { outcome = e; });
        EXPECT_TRUE(serveUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(nullptr);
    }
    static std::optional<CompanionError::Code> codeOf(const std::exception_ptr& e) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const CompanionError& error) {
            return error.code();
        } catch (...) {
        }
        return std::nullopt;
    }
};

// A locked keyring is to be unlocked; no keyring at all has to be made; one
// that does not answer or answers with an error is neither. The trust tells
// them apart and is told when either changes, and says each time a read
// ended.
TEST_F(CompanionTrustTest, NoKeyringAtAllIsToldApartFromALockedOneAndTheIdentityFollowsEither) {
    const struct {
        SecretStoreError::Kind kind;
        KeyringProblem problem;
    } cases[] = {{SecretStoreError::Kind::locked, KeyringProblem::locked},
                 {SecretStoreError::Kind::noKeyring, KeyringProblem::noKeyring},
                 {SecretStoreError::Kind::unavailable, KeyringProblem::notAnswering},
                 {SecretStoreError::Kind::noService, KeyringProblem::noService},
                 {SecretStoreError::Kind::failed, KeyringProblem::refused}};
    for (const auto& [kind, problem] : cases) {
        SCOPED_TRACE(SecretStoreError::name(kind));
        store->failure = kind;
        changes.clear();
        make();
        start();
        EXPECT_FALSE(trust->identity());
        EXPECT_TRUE(trust->needsKeyring());
        EXPECT_EQ(trust->keyringProblem(), problem);
        EXPECT_NE(std::ranges::find(changes, CompanionTrust::Change::identityRead), changes.end());

        store->failure = std::nullopt;
        changes.clear();
        store->changed();
        ASSERT_TRUE(serveUntil([&] { return trust->identity().has_value(); }));
        EXPECT_FALSE(trust->needsKeyring());
        EXPECT_EQ(trust->keyringProblem(), KeyringProblem::none);
        EXPECT_EQ(changes.back(), CompanionTrust::Change::identityRead);
        trust.reset();
    }
}

// A newly paired phone is the paired phone only once the store has it; a
// store that refuses leaves the phone paired before; an identity replaced
// while the save ran (everything unpaired) keeps nobody.
TEST_F(CompanionTrustTest, ANewPhoneIsPairedOnlyOnceTheStoreHasItForTheSameIdentity) {
    make();
    start();
    const Uuid macID = trust->identity()->deviceID;
    const PairedPhone ada = newPhone();
    EXPECT_EQ(save(ada, macID), nullptr);
    ASSERT_TRUE(trust->pairedPhone());
    EXPECT_EQ(trust->pairedPhone()->deviceID, ada.deviceID);
    EXPECT_EQ(trust->storedPhone(ada.deviceID)->deviceID, ada.deviceID) << "the handshakes find it";

    store->refuseWrites = true;
    const std::exception_ptr refused = save(newPhone("Eve"), macID);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(codeOf(refused)) << "the store's failure, not the offer's";
    EXPECT_EQ(trust->pairedPhone()->deviceID, ada.deviceID) << "the earlier phone stays";
    store->refuseWrites = false;

    // Held until everything is unpaired and a new identity is in.
    store->hold();
    const PairedPhone late = newPhone("Late");
    std::optional<std::exception_ptr> outcome;
    trust->savePhone(late, macID, [&](std::exception_ptr e) { outcome = e; });
    trust->unpairAll(true);
    EXPECT_FALSE(trust->pairedPhone());
    store->release();
    ASSERT_TRUE(serveUntil([&] { return outcome.has_value() && trust->identity().has_value(); }));
    EXPECT_EQ(codeOf(*outcome), CompanionError::Code::pairingOfferUnknown);
    EXPECT_FALSE(trust->pairedPhone());
    EXPECT_NE(trust->identity()->deviceID, macID);
    EXPECT_TRUE(serveUntil([&] { return test::storedPhones(*store).empty(); })) << "deleted after it was saved";
}

// A save, a deletion or an identity's write that times out may still land in
// the store later (the service goes on with a cancelled call). Whatever lands
// when, a restart over the same store and settings trusts the phone the
// owner was last told is paired, and the identity the link went on with.
TEST_F(CompanionTrustTest, WhatTheOwnerWasToldHoldsAfterARestartHoweverLateTheStoreWrites) {
    enum class Earlier { none, olderVersionsItem, pairedHere };
    for (const auto earlier : {Earlier::none, Earlier::olderVersionsItem, Earlier::pairedHere}) {
        SCOPED_TRACE(static_cast<int>(earlier));
        memory->items.clear();
        defaults->removeAll();
        const PairedPhone b = newPhone("B");
        if (earlier == Earlier::olderVersionsItem) CompanionKeychain(*memory).savePairedPhone(b);
        make();
        start();
        const Uuid macID = trust->identity()->deviceID;
        if (earlier == Earlier::pairedHere) {
            ASSERT_EQ(save(b, macID), nullptr);
        }
        const bool paired = earlier != Earlier::none;
        ASSERT_EQ(trust->pairedPhone().has_value(), paired);

        // "Pair a Different iPhone": phone A's save times out, then lands.
        store->late = true;
        const PairedPhone a = newPhone("A");
        EXPECT_TRUE(save(a, macID));
        store->late = false;
        store->land();
        EXPECT_EQ(trust->pairedPhone().has_value(), paired);

        const auto restartSame = [&] {
            restart();
            ASSERT_TRUE(trust->identity());
            EXPECT_EQ(trust->identity()->deviceID, macID);
        };
        restartSame();
        EXPECT_FALSE(trust->storedPhone(a.deviceID)) << "a phone the owner was told is not paired";
        EXPECT_EQ(trust->storedPhone(b.deviceID).has_value(), paired);
        // What a readable record proves stray is cleared away; without one
        // (the earlier version's pairing) nothing is, until a record exists.
        const std::size_t left = earlier == Earlier::olderVersionsItem ? 2u : paired ? 1u : 0u;
        EXPECT_TRUE(serveUntil([&] { return test::storedPhones(*store).size() == left; }));

        // A confirmed pairing replaces it, also across a restart.
        const PairedPhone c = newPhone("C");
        ASSERT_EQ(save(c, macID), nullptr);
        restartSame();
        EXPECT_TRUE(trust->storedPhone(c.deviceID));
        EXPECT_TRUE(serveUntil([&] { return test::storedPhones(*store).size() == 1u; })) << "the earlier one stays";

        // Forgotten while the store's deletion times out (and lands later
        // or never): still forgotten after a restart.
        store->late = true;
        trust->forgetPhone();
        EXPECT_FALSE(trust->pairedPhone());
        restartSame();
        EXPECT_FALSE(trust->pairedPhone());
        // What is left is said by the forgotten phone's name, also after a
        // restart.
        EXPECT_EQ(trust->unpairingShown().phoneNames, std::vector<std::string>{c.name});
        store->late = false;
        store->land();

        // Everything is erased while a save waits to land: the erase waits
        // for it and deletes what it wrote.
        const PairedPhone d = newPhone("D");
        store->late = true;
        EXPECT_TRUE(save(d, macID));
        store->late = false;
        std::optional<std::string> notDeleted;
        trust->unpairAll(false, [&](const std::string& n) { notDeleted = n; });
        ASSERT_TRUE(serveUntil([&] { return !store->holds(CompanionKeychain::identityAccount); }));
        serveUntil([] { return false; }, 50ms);
        EXPECT_FALSE(notDeleted) << "done before the save landed";
        store->land();
        ASSERT_TRUE(serveUntil([&] { return notDeleted.has_value(); }));
        EXPECT_EQ(*notDeleted, "");
        EXPECT_TRUE(test::storedPhones(*store).empty()) << "the save landed after the erase was done";
        EXPECT_FALSE(store->holds(CompanionKeychain::identityAccount));
        // Its D-Bus connection is closed off the GUI thread.
        ASSERT_TRUE(store->watchEndedOn());
        EXPECT_NE(*store->watchEndedOn(), std::this_thread::get_id()) << "the keyring watch ended on the GUI thread";
        defaults->removeAll();
        trust.reset();
        make();
        start();
        EXPECT_FALSE(trust->pairedPhone()) << "a phone saved before the erase came back";
        trust.reset();
    }
}

// The identity's first write times out and lands after the link went on with
// the identity a later attempt wrote: both were the same one.
TEST_F(CompanionTrustTest, AnIdentityWrittenLateIsTheOneTheLinkWentOnWith) {
    store->late = true;
    make();
    start();
    EXPECT_FALSE(trust->identity());
    store->late = false;
    store->changed();
    ASSERT_TRUE(serveUntil([&] { return trust->identity().has_value(); }));
    const Uuid used = trust->identity()->deviceID;
    store->land();
    trust.reset();
    make();
    start();
    ASSERT_TRUE(trust->identity());
    EXPECT_EQ(trust->identity()->deviceID, used);
}

// Unpaired while the store's deletion of the identity times out: that
// deletion may land at any time, so while it may, no other is asked for and
// no new identity made. Were a second deletion to go through and a new
// identity be written, the first, landing after, would delete the identity
// the link went on with.
TEST_F(CompanionTrustTest, AnIdentityDeletionThatLandsLateTakesNoNewIdentityWithIt) {
    make();
    start();
    const Uuid first = trust->identity()->deviceID;
    store->lateRemovals = true;
    trust->unpairAll(true);
    ASSERT_TRUE(serveUntil([&] { return !trust->isStarting(); }));
    EXPECT_FALSE(trust->identity());
    // The store answers again, the first deletion still to land.
    store->lateRemovals = false;
    restart();
    const std::optional<MacIdentity> wentOnWith = trust->identity();
    EXPECT_FALSE(wentOnWith) << "an identity made while the first deletion may still land";
    store->land();
    restart();
    ASSERT_TRUE(trust->identity());
    EXPECT_NE(trust->identity()->deviceID, first);
    if (wentOnWith) {
        EXPECT_EQ(trust->identity()->deviceID, wentOnWith->deviceID) << "the late deletion took the new identity";
    }
}

// Each call into the store — a phone's save, a forgotten phone's deletion,
// the identity's write and its deletion — answered late, never, or refused,
// with a restart while it is unanswered and another once it has landed (or
// was dropped): after each, the owner is told what holds, and the phone the
// owner was told is paired gets in, against the identity it paired with.
TEST_F(CompanionTrustTest, EachCallAnsweredLateNeverOrRefusedKeepsWhatTheOwnerWasToldAcrossRestarts) {
    enum class Call { save, forget, identityWrite, identityDelete };
    enum class Answer { late, never, refused };
    const char* calls[] = {"save", "forget", "identity write", "identity delete"};
    const char* answers[] = {"late", "never", "refused"};
    for (const auto call : {Call::save, Call::forget, Call::identityWrite, Call::identityDelete}) {
        for (const auto answer : {Answer::late, Answer::never, Answer::refused}) {
            SCOPED_TRACE(std::string(calls[static_cast<int>(call)]) + " answered " + answers[static_cast<int>(answer)]);
            memory->items.clear();
            defaults->removeAll();
            // A call never answered is given up once the bound has passed.
            unansweredBound = answer == Answer::never ? 0.2 : 30;
            const bool writes = call == Call::save || call == Call::identityWrite;
            const auto fault = [&](bool on) {
                if (answer == Answer::refused) {
                    (writes ? store->refuseWrites : store->refuseRemovals) = on;
                } else {
                    (writes ? store->lateWrites : store->lateRemovals) = on;
                }
            };
            const auto landOrDrop = [&] {
                if (answer == Answer::late) {
                    store->land();
                } else if (answer == Answer::never) {
                    store->drop();
                    // What is never answered is waited for no longer than the bound.
                    std::this_thread::sleep_for(std::chrono::duration<double>(unansweredBound));
                }
            };
            // The phone paired last gets in after a restart, against the
            // identity it paired with; nothing else is kept.
            const auto pairedPhoneGetsIn = [&](const PairedPhone& phone) {
                ASSERT_TRUE(trust->identity());
                const Uuid macID = trust->identity()->deviceID;
                if (!trust->storedPhone(phone.deviceID)) {
                    ASSERT_EQ(save(phone, macID), nullptr);
                }
                restart();
                ASSERT_TRUE(trust->identity());
                EXPECT_EQ(trust->identity()->deviceID, macID);
                EXPECT_TRUE(trust->storedPhone(phone.deviceID));
                EXPECT_TRUE(serveUntil([&] { return test::storedPhones(*store).size() == 1u; }));
            };
            const PairedPhone b = newPhone("B");

            if (call == Call::identityWrite) {
                fault(true);
                make();
                start();
                EXPECT_FALSE(trust->identity());
                EXPECT_TRUE(trust->needsKeyring()) << "told the keyring is needed";
                fault(false);
                restart();
                if (answer == Answer::late) {
                    // Its write may still land: no other identity is made to
                    // be written over.
                    EXPECT_FALSE(trust->identity());
                    EXPECT_TRUE(trust->needsKeyring());
                }
                landOrDrop();
                restart();
                pairedPhoneGetsIn(b);
                continue;
            }

            make();
            start();
            const Uuid first = trust->identity()->deviceID;
            ASSERT_EQ(save(b, first), nullptr);
            fault(true);
            switch (call) {
                case Call::save: {
                    const PairedPhone a = newPhone("A");
                    EXPECT_TRUE(save(a, first)) << "told it is not paired";
                    EXPECT_EQ(trust->pairedPhone()->deviceID, b.deviceID) << "told the earlier phone stays";
                    fault(false);
                    restart();
                    EXPECT_FALSE(trust->storedPhone(a.deviceID));
                    EXPECT_TRUE(trust->storedPhone(b.deviceID));
                    landOrDrop();
                    restart();
                    EXPECT_FALSE(trust->storedPhone(a.deviceID));
                    pairedPhoneGetsIn(b);
                    break;
                }
                case Call::forget: {
                    trust->forgetPhone();
                    EXPECT_FALSE(trust->pairedPhone());
                    EXPECT_FALSE(trust->storedPhone(b.deviceID));
                    EXPECT_TRUE(serveUntil([&] { return trust->unpairingPendingShown(); }))
                        << "told the unpairing is not finished";
                    fault(false);
                    restart();
                    EXPECT_FALSE(trust->storedPhone(b.deviceID));
                    landOrDrop();
                    restart();
                    EXPECT_FALSE(trust->storedPhone(b.deviceID));
                    EXPECT_TRUE(serveUntil([&] { return !trust->unpairingPending(); }));
                    EXPECT_TRUE(test::storedPhones(*store).empty());
                    pairedPhoneGetsIn(newPhone("C"));
                    break;
                }
                case Call::identityDelete: {
                    std::optional<std::string> notDeleted;
                    trust->unpairAll(true, [&](const std::string& n) { notDeleted = n; });
                    ASSERT_TRUE(serveUntil([&] { return notDeleted.has_value() && !trust->isStarting(); }));
                    EXPECT_NE(*notDeleted, "") << "told the keyring did not delete it";
                    EXPECT_FALSE(trust->storedPhone(b.deviceID));
                    // Nothing is read that the deletion may yet contradict.
                    EXPECT_FALSE(trust->identity());
                    EXPECT_TRUE(trust->unpairingPendingShown());
                    fault(false);
                    restart();
                    if (trust->identity()) {
                        EXPECT_NE(trust->identity()->deviceID, first);
                    } else {
                        EXPECT_NE(answer, Answer::refused) << "a refused deletion is asked again";
                        EXPECT_TRUE(trust->unpairingPendingShown());
                    }
                    landOrDrop();
                    restart();
                    ASSERT_TRUE(trust->identity());
                    EXPECT_NE(trust->identity()->deviceID, first);
                    pairedPhoneGetsIn(newPhone("C"));
                    break;
                }
                case Call::identityWrite:
                    break;
            }
        }
    }
    store->lateWrites = false;
    store->lateRemovals = false;
}

// Settings that held no readable record of the paired phone (removed,
// damaged and set aside, or another configuration over the same keyring):
// a start deletes none of the keyring's phones, and the phone is back once
// the record is.
TEST_F(CompanionTrustTest, WithoutARecordAStartDeletesNoPhoneAndThePhoneIsBackWithIt) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "removed");
        memory->items.clear();
        defaults->removeAll();
        make();
        start();
        const PairedPhone b = newPhone("B");
        ASSERT_EQ(save(b, trust->identity()->deviceID), nullptr);
        const nlohmann::json settingsBefore = *defaults->value("companion.pairedPhoneItem");
        trust.reset();
        if (damaged)
            defaults->setValue("companion.pairedPhoneItem", 42);
        else
            defaults->removeAll();
        make();
        start();
        EXPECT_FALSE(trust->pairedPhone());
        trust.reset();  // after whatever the start asked of the store
        ASSERT_EQ(test::storedPhones(*store).size(), 1u) << "the pairing's keys were deleted";
        defaults->setValue("companion.pairedPhoneItem", settingsBefore);
        make();
        start();
        EXPECT_TRUE(trust->storedPhone(b.deviceID));
    }
}

// Settings whose writes the test holds and then lets succeed or fail.
class HeldDefaults final : public Defaults {
public:
    std::optional<nlohmann::json> value(std::string_view key) const override { return inner.value(key); }
    void setValue(std::string_view key, nlohmann::json value) override { inner.setValue(key, std::move(value)); }
    void remove(std::string_view key) override { inner.remove(key); }
    void removeAll() override { inner.removeAll(); }
    void writeNow(std::function<void(bool written)> done) override {
        if (!holding) {
            done(true);
            return;
        }
        std::lock_guard lock(mutex);
        writes.push_back(std::move(done));
    }
    std::size_t held() {
        std::lock_guard lock(mutex);
        return writes.size();
    }
    void finish(std::size_t i, bool written) {
        std::function<void(bool)> done;
        {
            std::lock_guard lock(mutex);
            done = std::move(writes.at(i));
        }
        done(written);
    }
    bool holding = false;

private:
    MemoryDefaults inner;
    std::mutex mutex;
    std::vector<std::function<void(bool)>> writes;
};

// The phone pairs twice while the first save waits on the keyring, and the
// records naming the new items reach the disk or not: the window's phone is
// the one paired after all, and it alone is in the keyring and gets in after
// a restart; the earlier one stays whenever neither record was confirmed.
TEST_F(CompanionTrustTest, OverlappingPairingsWhoseRecordsFailKeepTheLastConfirmedPhone) {
    struct Case {
        bool firstWritten, secondWritten;
    };
    for (const auto [firstWritten, secondWritten] : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(std::to_string(firstWritten) + std::to_string(secondWritten));
        memory->items.clear();
        auto held = std::make_shared<HeldDefaults>();
        settings = held;
        make();
        start();
        const Uuid macID = trust->identity()->deviceID;
        const PairedPhone b = newPhone("B");
        ASSERT_EQ(save(b, macID), nullptr);

        held->holding = true;
        store->hold();
        std::vector<std::optional<std::exception_ptr>> outcomes(2);
        const PairedPhone first = newPhone("A");
        PairedPhone second = first;
        second.pairedAt += 1s;
        trust->savePhone(first, macID, [&](std::exception_ptr e) { outcomes[0] = e; });
        trust->savePhone(second, macID, [&](std::exception_ptr e) { outcomes[1] = e; });
        store->release();
        ASSERT_TRUE(serveUntil([&] { return held->held() == 2; }));
        held->finish(0, firstWritten);
        ASSERT_TRUE(serveUntil([&] { return outcomes[0].has_value(); }));
        held->finish(1, secondWritten);
        ASSERT_TRUE(serveUntil([&] { return outcomes[1].has_value(); }));
        held->holding = false;
        EXPECT_TRUE(*outcomes[0]) << "replaced by the second pairing, or not on disk";
        EXPECT_EQ(*outcomes[1] == nullptr, secondWritten);

        const PairedPhone& kept = secondWritten ? second : b;
        // The store keeps the date to well under a millisecond.
        const auto same = [&](const std::optional<PairedPhone>& phone) {
            return phone && phone->deviceID == kept.deviceID && std::chrono::abs(phone->pairedAt - kept.pairedAt) < 1ms;
        };
        EXPECT_TRUE(same(trust->pairedPhone())) << "what the window shows";
        restart();
        EXPECT_TRUE(same(trust->storedPhone(kept.deviceID)));
        EXPECT_TRUE(serveUntil([&] { return test::storedPhones(*store).size() == 1u; }));
        trust.reset();
        settings = defaults;
    }
}

// At quit the store's thread is given up within a short bound; what it
// answers afterwards reaches nobody, and nothing more goes to the store.
TEST_F(CompanionTrustTest, ClosedItIsBoundedAndAsksTheStoreNothingMore) {
    make();
    start();
    store->hold();
    store->entered = false;
    trust->savePhone(newPhone(), trust->identity()->deviceID, [](std::exception_ptr) { ADD_FAILURE(); });
    ASSERT_TRUE(serveUntil([&] { return store->entered.load(); }));
    const auto before = std::chrono::steady_clock::now();
    trust->close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
    EXPECT_GE(store->cancels.load(), 1);
    changes.clear();
    store->release();
    serveUntil([] { return false; }, 50ms);  // the save's answer finds no one
    EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace tarnwick
