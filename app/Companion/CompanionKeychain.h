#pragma once
// The companion link's two secrets in the desktop's secret store: the
// machine's own identity (device identifier and X25519 private key) and the
// record of the one paired phone. No state and no cache: every call asks the
// store. Where the store is missing or locked the identity cannot be had, and
// the companion stays off: nothing is ever kept in clear instead.
//
// Items are named by the service "<bundle id>.companion" and the accounts
// "mac-identity" and, for a phone, "paired-phone" (as earlier versions saved
// it) or "paired-phone." plus an identifier of its own; which phone item is
// the paired phone is the caller's to record. Their bytes are JSON in field
// order, with the phone's pairing date as seconds since 1 January 2001.
//
// Used from the GUI thread; every call blocks until the store answers.

#include <functional>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "Companion/DeviceIdentity.h"
#include "Companion/PairedDevices.h"
#include "SecretStore.h"

namespace tarnwick {

class CompanionKeychain {
public:
    static constexpr const char* identityAccount = "mac-identity";
    static constexpr const char* pairedPhoneAccount = "paired-phone";

    // What the store's refusal or a damaged identity item looks like to the
    // caller. what() is "status(<store error>)" or "corrupt", and never holds
    // any of the item's bytes.
    class Failure : public std::runtime_error {
    public:
        enum class Case { status, corrupt };
        static Failure status(SecretStoreError::Kind kind);
        static Failure corrupt();
        Case which() const { return which_; }
        std::optional<SecretStoreError::Kind> storeError() const { return storeError_; }

    private:
        Failure(Case which, std::optional<SecretStoreError::Kind> kind, const std::string& text)
            : std::runtime_error(text), which_(which), storeError_(kind) {}
        Case which_;
        std::optional<SecretStoreError::Kind> storeError_;
    };

    explicit CompanionKeychain(SecretStore& store) : store_(store) {}

    static std::string serviceName();

    // The stored identity under `name`, or a new one, stored first. Throws
    // Failure: status when the store cannot be read or written, corrupt when
    // the stored item cannot be read as an identity (the item is then left
    // as it is: a damaged identity is never replaced on its own).
    //
    // With `unconfirmed`, a new identity is the one it holds (or one made and
    // put there), and stays there until the store confirmed the write: a
    // write that timed out may still land in the store later, so every
    // attempt writes the same identity and a late one changes nothing.
    MacIdentity loadOrCreateIdentity(const std::string& name, std::optional<MacIdentity>* unconfirmed = nullptr);
    // The stored identity's device identifier; nullopt when none is stored.
    // Throws Failure: status when the store cannot say, corrupt when the item
    // cannot be read as an identity.
    std::optional<Uuid> storedIdentityID();
    // Deletes the identity's item; a missing item is no error. Throws Failure
    // (status).
    void deleteIdentity();
    // The phone stored under `account`; nullopt when none is stored, the
    // store refuses, or the item is damaged.
    std::optional<PairedPhone> pairedPhone(const std::string& account = pairedPhoneAccount);
    // Creates or replaces the phone's item. Throws Failure (status).
    void savePairedPhone(const PairedPhone& phone, const std::string& account = pairedPhoneAccount);
    // An account of its own for a phone about to be saved.
    static std::string newPhoneAccount();
    static bool isPhoneAccount(const std::string& account);
    // The accounts of every stored phone item. Throws Failure (status).
    std::vector<std::string> phoneAccounts();
    // Deletes every phone item but those in `keep`. Throws Failure (status)
    // when the store cannot list them or refuses a deletion.
    void deletePhonesExcept(const std::set<std::string>& keep);
    // Deletes one phone item; a missing item is no error. Throws Failure
    // (status).
    void deletePhone(const std::string& account);
    // Deletions report nothing; a missing item is no error.
    void deletePairedPhone();
    // Deletes the stored phones that `match` says are the ones meant (a phone
    // paired since stays); a missing or damaged item is no error. Throws
    // Failure (status) when the store cannot be read or refuses the
    // deletion, so the caller knows the record may still be there.
    void deletePairedPhoneIf(const std::function<bool(const PairedPhone&)>& match);
    void deleteAll();
    // deleteAll() that says which items the store would not delete: their
    // accounts with the store's error, "" when all went.
    std::string deleteAllReporting();
    // The same for the phone items alone.
    std::string deletePhonesReporting();

    // The item forms, exposed for tests of the stored bytes.
    static std::string encodePairedPhone(const PairedPhone& phone);
    static std::optional<PairedPhone> decodePairedPhone(std::span<const std::uint8_t> bytes);

private:
    std::optional<crypto::SecretBytes> read(const char* account);
    // The identity's item as stored; throws Failure::corrupt when damaged.
    static MacIdentity parseIdentity(const crypto::SecretBytes& stored, const std::string& name);
    void write(const char* account, std::span<const std::uint8_t> data);

    SecretStore& store_;
};

}  // namespace tarnwick
