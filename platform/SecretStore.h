#pragma once
// Small secret items kept by the desktop's secret store, each named by a
// service and an account. Nothing here ever writes a secret anywhere but to
// the store: where the store is missing or locked, calls fail instead.
//
// Calls block until the store answers. One object may be used from one
// thread at a time.

#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "Crypto/SecretBytes.h"

namespace tarnwick {

class SecretStoreError : public std::runtime_error {
public:
    enum class Kind {
        unavailable,  // no store answers on the session
        locked,       // the store (or the item's collection) is locked and did not unlock
        failed,       // the store answered with an error
    };
    SecretStoreError(Kind kind, const std::string& detail);
    Kind kind() const { return kind_; }
    // "unavailable", "locked" or "failed".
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
};

}  // namespace tarnwick
