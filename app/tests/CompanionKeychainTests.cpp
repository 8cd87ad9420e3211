#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Companion/CompanionKeychain.h"
#include "memory/MemorySecretStore.h"

namespace tarnwick {
namespace {

using Case = CompanionKeychain::Failure::Case;

std::string text(const crypto::SecretBytes& bytes) {
    return std::string(bytes.span().begin(), bytes.span().end());
}

struct KeychainFixture : ::testing::Test {
    MemorySecretStore store;
    CompanionKeychain keychain{store};
    const std::pair<std::string, std::string> identityItem{CompanionKeychain::serviceName(), "mac-identity"};
    const std::pair<std::string, std::string> phoneItem{CompanionKeychain::serviceName(), "paired-phone"};

    void put(const std::pair<std::string, std::string>& item, std::string_view bytes) {
        store.items[item] = crypto::SecretBytes(asBytes(bytes));
    }
};

PairedPhone phone(std::string name) {
    return PairedPhone{Uuid::random(), std::move(name), ByteVector(32, 7), ByteVector(65, 4),
                       Date(std::chrono::microseconds(1'765'432'100'123'456))};
}

TEST_F(KeychainFixture, CreatesTheIdentityOnceAndKeepsItUnderAnyName) {
    const MacIdentity first = keychain.loadOrCreateIdentity("Desk");
    EXPECT_EQ(CompanionKeychain::serviceName(), "app.tarnwick.Tarnwick.companion");
    ASSERT_TRUE(store.items.contains(identityItem));
    const auto json = nlohmann::json::parse(text(store.items.at(identityItem)));
    EXPECT_EQ(json.at("deviceID"), first.deviceID.string());
    const crypto::SecretBytes key = first.privateKey.rawRepresentation();
    EXPECT_EQ(base64Decode(json.at("privateKey").get<std::string>()), ByteVector(key.span().begin(), key.span().end()));

    const MacIdentity again = keychain.loadOrCreateIdentity("Renamed");
    EXPECT_EQ(again.deviceID, first.deviceID);
    EXPECT_EQ(again.name, "Renamed");
    EXPECT_EQ(again.publicKeyData(), first.publicKeyData());
    EXPECT_EQ(store.writes, 1);
}

TEST_F(KeychainFixture, ADamagedIdentityIsReportedAndNeverReplaced) {
    const std::string id = Uuid::random().string();
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"no private key", R"({"deviceID":")" + id + R"("})"},
        {"31-byte key", R"({"deviceID":")" + id + R"(","privateKey":")" + base64Encode(ByteVector(31, 1)) + R"("})"},
        {"not base64", R"({"deviceID":")" + id + R"(","privateKey":"***"})"},
        {"bad identifier", R"({"deviceID":"nope","privateKey":")" + base64Encode(ByteVector(32, 1)) + R"("})"},
        {"not JSON", "\x01\x02garbage"},
        {"a list", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(identityItem, c.bytes);
        try {
            keychain.loadOrCreateIdentity("Desk");
            ADD_FAILURE() << "loaded";
        } catch (const CompanionKeychain::Failure& f) {
            EXPECT_EQ(f.which(), Case::corrupt);
            EXPECT_STREQ(f.what(), "corrupt");
        }
        EXPECT_EQ(text(store.items.at(identityItem)), c.bytes);
    }
    EXPECT_EQ(store.writes, 0);
}

TEST_F(KeychainFixture, AMissingOrLockedStoreGivesNoIdentityAndNoPhone) {
    for (auto kind : {SecretStoreError::Kind::unavailable, SecretStoreError::Kind::locked}) {
        store.failure = kind;
        try {
            keychain.loadOrCreateIdentity("Desk");
            ADD_FAILURE() << "an identity without a store";
        } catch (const CompanionKeychain::Failure& f) {
            EXPECT_EQ(f.which(), Case::status);
            EXPECT_EQ(f.storeError(), kind);
        }
        EXPECT_EQ(keychain.pairedPhone(), std::nullopt);
        EXPECT_THROW(keychain.savePairedPhone(phone("P")), CompanionKeychain::Failure);
        EXPECT_NO_THROW(keychain.deleteAll());
    }
    EXPECT_TRUE(store.items.empty());
}

TEST_F(KeychainFixture, ThePairedPhoneIsReplacedInPlaceAndReadBackWhole) {
    EXPECT_EQ(keychain.pairedPhone(), std::nullopt);
    keychain.savePairedPhone(phone("First"));
    const PairedPhone second = phone("Second");
    keychain.savePairedPhone(second);
    EXPECT_EQ(store.items.size(), 1u);

    const auto json = nlohmann::ordered_json::parse(text(store.items.at(phoneItem)));
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"deviceID", "name", "transportPublicKey", "signingPublicKey", "pairedAt"}));
    // Seconds since 2001 as a double.
    EXPECT_NEAR(json.at("pairedAt").get<double>(), 1'765'432'100.123456 - 978'307'200.0, 1e-6);

    auto read = keychain.pairedPhone();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->deviceID, second.deviceID);
    EXPECT_EQ(read->name, "Second");
    EXPECT_EQ(read->transportPublicKey, second.transportPublicKey);
    EXPECT_EQ(read->signingPublicKey, second.signingPublicKey);
    EXPECT_LE(std::chrono::abs(read->pairedAt - second.pairedAt), std::chrono::microseconds(1));
}

TEST_F(KeychainFixture, ADamagedPhoneReadsAsNoneAndStaysUntilOverwritten) {
    put(phoneItem, "{not json");
    EXPECT_EQ(keychain.pairedPhone(), std::nullopt);
    EXPECT_TRUE(store.items.contains(phoneItem));
    keychain.savePairedPhone(phone("New"));
    EXPECT_EQ(keychain.pairedPhone()->name, "New");
}

TEST_F(KeychainFixture, DeletingEverythingStartsANewIdentity) {
    EXPECT_NO_THROW(keychain.deleteAll());
    const Uuid first = keychain.loadOrCreateIdentity("Desk").deviceID;
    keychain.savePairedPhone(phone("P"));
    keychain.deletePairedPhone();
    EXPECT_EQ(keychain.pairedPhone(), std::nullopt);
    EXPECT_EQ(keychain.loadOrCreateIdentity("Desk").deviceID, first);
    keychain.deleteAll();
    EXPECT_TRUE(store.items.empty());
    EXPECT_NE(keychain.loadOrCreateIdentity("Desk").deviceID, first);
}

// Each new phone has an item of its own beside the one earlier versions
// kept; deletions take every phone item but those kept, never another item.
TEST_F(KeychainFixture, PhoneItemsOfTheirOwnAreListedAndDeletedAsOne) {
    const MacIdentity mac = keychain.loadOrCreateIdentity("Desk");
    keychain.savePairedPhone(phone("Older version's"));
    const std::string a = CompanionKeychain::newPhoneAccount(), b = CompanionKeychain::newPhoneAccount();
    EXPECT_NE(a, b);
    keychain.savePairedPhone(phone("A"), a);
    keychain.savePairedPhone(phone("B"), b);
    put({CompanionKeychain::serviceName(), "paired-phones"}, "not ours to touch");
    put({"other.service", a}, "nor this");
    EXPECT_EQ(keychain.pairedPhone(a)->name, "A");
    EXPECT_EQ(keychain.pairedPhone()->name, "Older version's");
    auto accounts = keychain.phoneAccounts();
    std::ranges::sort(accounts);
    auto expected = std::vector<std::string>{"paired-phone", a, b};
    std::ranges::sort(expected);
    EXPECT_EQ(accounts, expected);

    keychain.deletePhonesExcept({b});
    EXPECT_EQ(keychain.phoneAccounts(), std::vector<std::string>{b});
    keychain.deletePairedPhoneIf([](const PairedPhone& p) { return p.name == "B"; });
    EXPECT_TRUE(keychain.phoneAccounts().empty());
    keychain.savePairedPhone(phone("C"), a);
    EXPECT_EQ(keychain.deleteAllReporting(), "");
    EXPECT_EQ(store.items.size(), 2u) << "only the phones and the identity went";
    EXPECT_NE(keychain.loadOrCreateIdentity("Desk").deviceID, mac.deviceID);
}

}  // namespace
}  // namespace tarnwick
