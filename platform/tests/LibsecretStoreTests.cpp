#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "ChildProcesses.h"
#include "SecretServiceDaemon.h"
#include "SilentService.h"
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
        store.write("other.service", "elsewhere", bytes("x"));
        auto accounts = store.accounts(kService);
        std::ranges::sort(accounts);
        EXPECT_EQ(accounts, (std::vector<std::string>{"mac-identity", "paired-phone"}));
        store.remove("other.service", "elsewhere");

        store.remove(kService, "paired-phone");
        EXPECT_EQ(store.read(kService, "paired-phone"), std::nullopt);
        EXPECT_NO_THROW(store.remove(kService, "paired-phone"));
        EXPECT_EQ(bytes(*store.read(kService, "mac-identity")), binary);
    }));
}

// Nothing owns the service's name and nothing can be started for it: that
// is no service at all, not one that is slow to answer.
TEST_F(LibsecretStoreTest, ASessionWithoutASecretServiceHasNoService) {
    EXPECT_TRUE(test::passesOnBus(bus.address(), [] {
        LibsecretStore store;
        EXPECT_EQ(failureOf([&] { store.read(kService, "mac-identity"); }), Kind::noService);
        EXPECT_EQ(failureOf([&] { store.write(kService, "mac-identity", bytes("x")); }), Kind::noService);
        EXPECT_EQ(failureOf([&] { store.remove(kService, "mac-identity"); }), Kind::noService);
        EXPECT_EQ(failureOf([&] { store.accounts(kService); }), Kind::noService);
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
        EXPECT_EQ(failureOf([&] { store.accounts(kService); }), Kind::locked);
    }));
}

// With no keyring at all, storing would have the service prompt the user to
// create one, again at every retry: the store says so at once instead.
TEST_F(LibsecretStoreTest, WithoutADefaultKeyringNothingPromptsAndTheStoreSaysSo) {
    SecretServiceDaemon fresh(folder.path() / "home", bus.address());
    ASSERT_TRUE(fresh.start(std::nullopt));
    EXPECT_TRUE(test::passesOnBus(bus.address(), [] {
        LibsecretStore store;
        // Asked to store, the service would try to prompt (and, with no
        // prompter here, fail: "unavailable").
        EXPECT_EQ(failureOf([&] { store.write(kService, "mac-identity", bytes("x")); }), Kind::noKeyring);
    }));
}

// A Secret Service that takes calls and never answers: a call in flight ends
// well before its own time limit once the store is told to cancel it (as a
// quit does), and says the store is unavailable, not locked.
TEST_F(LibsecretStoreTest, ACallToAServiceThatNeverAnswersEndsWhenCancelled) {
    test::SilentService silent(bus.address(), {"org.freedesktop.secrets"});
    ASSERT_TRUE(silent.ok());
    EXPECT_TRUE(test::passesOnBus(bus.address(), [] {
        LibsecretStore store;
        const auto started = std::chrono::steady_clock::now();
        auto read = std::async(std::launch::async, [&] { return failureOf([&] { store.read(kService, "x"); }); });
        // Told again until it has ended: the call may not be under way yet.
        while (read.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
               std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
            store.cancelCalls();
        ASSERT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(read.get(), Kind::unavailable);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4))
            << "ended by its own 5 s limit, not by the cancellation";
    }));
}

// The watch tells when the service may have become readable: here, a keyring
// daemon that comes back unlocked (its owner on the bus changes).
TEST_F(LibsecretStoreTest, AWatchHearsTheServiceComeBackUnlocked) {
    {
        SecretServiceDaemon first(folder.path() / "home", bus.address());
        ASSERT_TRUE(first.start("correct horse"));
        ASSERT_TRUE(test::passesOnBus(bus.address(),
                                      [] { LibsecretStore().write(kService, "mac-identity", bytes("identity")); }));
    }
    const auto home = folder.path() / "home";
    const std::string address = bus.address();
    EXPECT_TRUE(test::passesOnBus(address, [&] {
        SecretServiceDaemon locked(home, address);
        ASSERT_TRUE(locked.start(std::nullopt));
        LibsecretStore store;
        EXPECT_EQ(failureOf([&] { store.read(kService, "mac-identity"); }), Kind::locked) << "and no prompt";
        std::atomic<int> changes{0};
        auto watch = store.watch([&] { ++changes; });
        ASSERT_TRUE(watch);
        locked.stop();
        SecretServiceDaemon unlocked(home, address);
        ASSERT_TRUE(unlocked.start("correct horse"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (changes == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(changes.load(), 0);
        ASSERT_TRUE(store.read(kService, "mac-identity"));
        EXPECT_EQ(bytes(*store.read(kService, "mac-identity")), bytes("identity"));
        watch.reset();
    }));
}

}  // namespace
}  // namespace tarnwick
