#pragma once
// The secret store in the companion's tests: the in-memory store behind a
// lock (the link uses it from its own thread), with switches that make it
// refuse or hang the way a locked or silent keyring does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Companion/CompanionKeychain.h"
#include "memory/MemorySecretStore.h"

namespace tarnwick::test {

// A switch makes it refuse deletions the way a locked keyring does, another
// makes it never answer until released, another makes its writes and
// deletions land only after the caller was told they timed out.
class GuardedStore final : public SecretStore {
public:
    explicit GuardedStore(std::shared_ptr<MemorySecretStore> inner) : inner_(std::move(inner)) {}
    std::atomic<bool> refuseRemovals{false};
    // Writes fail as a keyring locked since the identity was read does.
    std::atomic<bool> refuseWrites{false};
    std::atomic<int> removals{0};
    // While set, reads and writes fail as a locked or silent keyring's do.
    std::atomic<std::optional<SecretStoreError::Kind>> failure{std::nullopt};
    std::atomic<int> reads{0};

    // Reads of the identity's item, counted once the item was read: a look
    // counted here has seen what the store held before anything that follows.
    std::atomic<int> identityReads{0};
    std::optional<crypto::SecretBytes> read(const std::string& service, const std::string& account) override {
        waitIfHeld();
        ++reads;
        failIfSet();
        std::lock_guard lock(mutex_);
        auto bytes = inner_->read(service, account);
        if (account == CompanionKeychain::identityAccount) ++identityReads;
        return bytes;
    }
    void write(const std::string& service, const std::string& account, std::span<const std::uint8_t> data) override {
        waitIfHeld();
        failIfSet();
        if (refuseWrites) throw SecretStoreError(SecretStoreError::Kind::locked, "refused");
        std::lock_guard lock(mutex_);
        if (late || lateWrites) {
            landLater([this, service, account, bytes = crypto::SecretBytes(data)] {
                inner_->write(service, account, bytes.span());
            });
        }
        inner_->write(service, account, data);
    }
    // While set, writes and deletions time out for the caller, and the
    // service carries them out when land() says so (a cancelled D-Bus call
    // still runs in the service).
    std::atomic<bool> late{false};
    // The same for writes alone, or deletions alone.
    std::atomic<bool> lateWrites{false};
    std::atomic<bool> lateRemovals{false};
    void land() {
        std::vector<std::function<void()>> pending;
        std::lock_guard lock(mutex_);
        pending.swap(pending_);
        for (auto& call : pending) call();
    }
    // The service drops what it was yet to carry out.
    void drop() {
        std::lock_guard lock(mutex_);
        pending_.clear();
    }
    std::unique_ptr<Watch> watch(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        changed_ = std::move(changed);
        return std::make_unique<NotingWatch>(*this);
    }
    // The thread that ended the last watch.
    std::optional<std::thread::id> watchEndedOn() {
        std::lock_guard lock(mutex_);
        return watchEndedOn_;
    }
    // As the Secret Service's signals say: a collection was unlocked.
    void changed() {
        std::function<void()> tell;
        {
            std::lock_guard lock(mutex_);
            tell = changed_;
        }
        if (tell) tell();
    }
    // A cancellation that the store does not honour (it hangs on).
    std::atomic<int> cancels{0};
    void cancelCalls() override { ++cancels; }
    // How often the deletion of a phone's item was asked for.
    std::atomic<int> phoneRemovals{0};
    void remove(const std::string& service, const std::string& account) override {
        waitIfHeld();
        ++removals;
        if (CompanionKeychain::isPhoneAccount(account)) ++phoneRemovals;
        if (refuseRemovals) throw SecretStoreError(SecretStoreError::Kind::locked, "refused");
        std::lock_guard lock(mutex_);
        if (late || lateRemovals) landLater([this, service, account] { inner_->remove(service, account); });
        inner_->remove(service, account);
    }
    std::atomic<int> listings{0};
    std::vector<std::string> accounts(const std::string& service) override {
        waitIfHeld();
        ++listings;
        failIfSet();
        std::lock_guard lock(mutex_);
        return inner_->accounts(service);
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
    struct NotingWatch final : Watch {
        explicit NotingWatch(GuardedStore& store) : store_(store) {}
        ~NotingWatch() override {
            std::lock_guard lock(store_.mutex_);
            store_.watchEndedOn_ = std::this_thread::get_id();
        }
        GuardedStore& store_;
    };
    std::optional<std::thread::id> watchEndedOn_;
    // Under mutex_.
    [[noreturn]] void landLater(std::function<void()> call) {
        pending_.push_back(std::move(call));
        throw SecretStoreError(SecretStoreError::Kind::unavailable, "timed out");
    }
    std::vector<std::function<void()>> pending_;
    void failIfSet() const {
        if (const auto kind = failure.load()) throw SecretStoreError(*kind, "stand-in");
    }
    void waitIfHeld() {
        entered = true;
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_; });
    }
    std::shared_ptr<MemorySecretStore> inner_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::function<void()> changed_;
};

// Every phone the store holds, under whichever item.
inline std::vector<PairedPhone> storedPhones(SecretStore& store) {
    CompanionKeychain keychain(store);
    std::vector<PairedPhone> phones;
    for (const auto& account : keychain.phoneAccounts())
        if (auto phone = keychain.pairedPhone(account)) phones.push_back(std::move(*phone));
    return phones;
}

}  // namespace tarnwick::test
