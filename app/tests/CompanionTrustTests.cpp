// Whom the phone link trusts, on its own: the identity read (and told apart
// when there is no keyring at all), a newly paired phone saved, and what it
// says changed, over a store stand-in on the store's own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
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
    std::vector<CompanionTrust::Change> changes;
    std::unique_ptr<CompanionTrust> trust;

    void make(double keyringRetryScale = 1000) {
        trust = std::make_unique<CompanionTrust>(CompanionTrust::Options{
            store, defaults, [] { return std::string("Studio"); }, 1000, keyringRetryScale});
        trust->onChange = [this](CompanionTrust::Change c) { changes.push_back(c); };
    }
    void start() {
        trust->start();
        ASSERT_TRUE(serveUntil([&] { return !trust->isStarting(); }));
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

// A locked keyring is to be unlocked; no keyring at all has to be made. The
// trust tells the two apart and is told when either changes, and says each
// time a read ended.
TEST_F(CompanionTrustTest, NoKeyringAtAllIsToldApartFromALockedOneAndTheIdentityFollowsEither) {
    for (const auto kind : {SecretStoreError::Kind::locked, SecretStoreError::Kind::noKeyring}) {
        const bool none = kind == SecretStoreError::Kind::noKeyring;
        SCOPED_TRACE(none ? "no keyring" : "locked");
        store->failure = kind;
        changes.clear();
        make();
        start();
        EXPECT_FALSE(trust->identity());
        EXPECT_TRUE(trust->needsKeyring());
        EXPECT_EQ(trust->hasNoKeyring(), none);
        EXPECT_NE(std::ranges::find(changes, CompanionTrust::Change::identityRead), changes.end());

        store->failure = std::nullopt;
        changes.clear();
        store->changed();
        ASSERT_TRUE(serveUntil([&] { return trust->identity().has_value(); }));
        EXPECT_FALSE(trust->needsKeyring());
        EXPECT_FALSE(trust->hasNoKeyring());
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

        const auto restart = [&] {
            trust.reset();
            make();
            start();
            ASSERT_TRUE(trust->identity());
            EXPECT_EQ(trust->identity()->deviceID, macID);
        };
        restart();
        EXPECT_FALSE(trust->storedPhone(a.deviceID)) << "a phone the owner was told is not paired";
        EXPECT_EQ(trust->storedPhone(b.deviceID).has_value(), paired);
        // What nothing names is cleared away.
        EXPECT_TRUE(serveUntil([&] { return test::storedPhones(*store).size() == (paired ? 1u : 0u); }));

        // A confirmed pairing replaces it, also across a restart.
        const PairedPhone c = newPhone("C");
        ASSERT_EQ(save(c, macID), nullptr);
        restart();
        EXPECT_TRUE(trust->storedPhone(c.deviceID));
        EXPECT_TRUE(serveUntil([&] { return test::storedPhones(*store).size() == 1u; })) << "the earlier one stays";

        // Forgotten while the store's deletion times out (and lands later
        // or never): still forgotten after a restart.
        store->late = true;
        trust->forgetPhone();
        EXPECT_FALSE(trust->pairedPhone());
        restart();
        EXPECT_FALSE(trust->pairedPhone());
        store->late = false;
        store->land();

        // A save that lands after everything was erased (the settings with it).
        const PairedPhone d = newPhone("D");
        store->late = true;
        EXPECT_TRUE(save(d, macID));
        store->late = false;
        std::optional<std::string> notDeleted;
        trust->unpairAll(false, [&](const std::string& n) { notDeleted = n; });
        ASSERT_TRUE(serveUntil([&] { return notDeleted.has_value(); }));
        EXPECT_EQ(*notDeleted, "");
        // Its D-Bus connection is closed off the GUI thread.
        ASSERT_TRUE(store->watchEndedOn());
        EXPECT_NE(*store->watchEndedOn(), std::this_thread::get_id()) << "the keyring watch ended on the GUI thread";
        defaults->removeAll();
        store->land();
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
