#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Base64.h"
#include "ChildProcesses.h"
#include "SecretServiceDaemon.h"
#include "TempFolder.h"
#include "linux/LibsecretStore.h"

namespace tarnwick {
namespace {

using test::PrivateBus;
using test::SecretServiceDaemon;
using test::TempFolder;
using Kind = SecretStoreError::Kind;

const std::string kService = "app.tarnwick.Tarnwick.companion";

ByteVector bytes(std::string_view text) {
    return ByteVector(text.begin(), text.end());
}
ByteVector bytes(const crypto::SecretBytes& secret) {
    return ByteVector(secret.span().begin(), secret.span().end());
}

std::optional<Kind> failureOf(auto&& call) {
    try {
        call();
    } catch (const SecretStoreError& e) {
        return e.kind();
    }
    return std::nullopt;
}

class LibsecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }

    TempFolder folder;
    PrivateBus bus{folder.path()};
};

TEST_F(LibsecretStoreTest, KeepsReplacesAndDeletesItemsInAnUnlockedKeyring) {
    SecretServiceDaemon keyring(folder.path() / "home", bus.address());
    ASSERT_TRUE(keyring.start("correct horse"));
    EXPECT_TRUE(test::passesOnBus(bus.address(), [] {
        LibsecretStore store;

        EXPECT_EQ(store.read(kService, "mac-identity"), std::nullopt);
        // Bytes of every value, including NUL, survive the trip.
        const ByteVector binary{0x00, 0xFF, 0x10, 0x00, 0x7F};
        store.write(kService, "mac-identity", binary);
        store.write(kService, "paired-phone", bytes("first"));
        ASSERT_TRUE(store.read(kService, "mac-identity"));
        EXPECT_EQ(bytes(*store.read(kService, "mac-identity")), binary);

        store.write(kService, "paired-phone", bytes("second"));
        EXPECT_EQ(bytes(*store.read(kService, "paired-phone")), bytes("second"));
        // Service and account together name an item.
        EXPECT_EQ(store.read("other.service", "paired-phone"), std::nullopt);

        store.remove(kService, "paired-phone");
        EXPECT_EQ(store.read(kService, "paired-phone"), std::nullopt);
        EXPECT_NO_THROW(store.remove(kService, "paired-phone"));
        EXPECT_EQ(bytes(*store.read(kService, "mac-identity")), binary);
    }));
}

TEST_F(LibsecretStoreTest, ASessionWithoutASecretServiceIsUnavailable) {
    EXPECT_TRUE(test::passesOnBus(bus.address(), [] {
        LibsecretStore store;
        EXPECT_EQ(failureOf([&] { store.read(kService, "mac-identity"); }), Kind::unavailable);
        EXPECT_EQ(failureOf([&] { store.write(kService, "mac-identity", bytes("x")); }), Kind::unavailable);
        EXPECT_EQ(failureOf([&] { store.remove(kService, "mac-identity"); }), Kind::unavailable);
    }));
}

TEST_F(LibsecretStoreTest, ALockedKeyringIsNeverReadAsEmpty) {
    {
        SecretServiceDaemon first(folder.path() / "home", bus.address());
        ASSERT_TRUE(first.start("correct horse"));
        ASSERT_TRUE(test::passesOnBus(bus.address(),
                                      [] { LibsecretStore().write(kService, "mac-identity", bytes("identity")); }));
    }
    // The same keyrings again, but nobody gives the password this time.
    SecretServiceDaemon again(folder.path() / "home", bus.address());
    ASSERT_TRUE(again.start(std::nullopt));
    EXPECT_TRUE(test::passesOnBus(bus.address(), [] {
        LibsecretStore store;
        EXPECT_EQ(failureOf([&] { store.read(kService, "mac-identity"); }), Kind::locked);
        EXPECT_EQ(failureOf([&] { store.write(kService, "paired-phone", bytes("x")); }), Kind::locked);
    }));
}

}  // namespace
}  // namespace tarnwick
