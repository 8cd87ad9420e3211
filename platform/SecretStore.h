#pragma once
// Small secret items kept by the desktop's secret store, each named by a
// service and an account. Nothing here ever writes a secret anywhere but to
// the store: where the store is missing or locked, calls fail instead.
//
// Calls block until the store answers (or their own time limit passes). One
// object may be used from one thread at a time; watch() and cancelCalls()
// from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Crypto/SecretBytes.h"

namespace tarnwick {

class SecretStoreError : public std::runtime_error {
public:
    enum class Kind {
        unavailable,  // no store answers on the session, or not in time
        locked,       // the store (or the item's collection) is locked
        failed,       // the store answered with an error
        noKeyring,    // the store has no keyring to keep items in (the user has yet to make one)
        noService,    // nothing on the session offers a store at all (the user has to install or start one)
    };
    SecretStoreError(Kind kind, const std::string& detail);
    Kind kind() const { return kind_; }
    // "unavailable", "locked", "failed" or "no keyring".
    static const char* name(Kind kind);

private:
    Kind kind_;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The item's bytes, or nullopt when no such item exists. Throws
    // SecretStoreError when the store cannot say (so a locked item is never
    // taken for a missing one).
    virtual std::optional<crypto::SecretBytes> read(const std::string& service, const std::string& account) = 0;
    // Creates the item or replaces its bytes in place. Throws SecretStoreError.
    virtual void write(const std::string& service, const std::string& account, std::span<const std::uint8_t> data) = 0;
    // Deletes the item; a missing item is no error. Throws SecretStoreError.
    virtual void remove(const std::string& service, const std::string& account) = 0;
    // The accounts of the service's items. Throws SecretStoreError (a locked
    // item is reported, never left out).
    virtual std::vector<std::string> accounts(const std::string& service) = 0;

    // Ends the calls of watch() when it goes.
    class Watch {
    public:
        virtual ~Watch() = default;
    };
    // Calls `changed` whenever the store may have become readable (its owner
    // changed, a collection was unlocked, made or changed), on a thread of
    // the store's, until the handle goes; `changed` must return at once.
    // None: the store cannot tell, and callers ask again now and then.
    virtual std::unique_ptr<Watch> watch(std::function<void()> changed) {
        changed = nullptr;  // this store cannot tell: never called
        return nullptr;
    }
    // Makes the calls running now on other threads end soon with an error
    // (the program is quitting and will not wait for a store that hangs).
    virtual void cancelCalls() {}
};

}  // namespace tarnwick
