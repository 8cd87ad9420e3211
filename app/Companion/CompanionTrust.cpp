#include "Companion/CompanionTrust.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "Companion/CompanionError.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/PrintableText.h"
#include "Logging/AppLog.h"

namespace tarnwick {

namespace {

constexpr const char* kForgottenKey = "companion.forgottenPhones";
// The account of the paired phone's item; "" when no phone is paired.
constexpr const char* kPairedPhoneKey = "companion.pairedPhoneItem";

std::string systemHostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "Mac";
}

}  // namespace

CompanionTrust::CompanionTrust(Options options) : options_(std::move(options)) {
    forgottenCount_ = forgottenPhones().size();
}

CompanionTrust::~CompanionTrust() {
    close();
}

void CompanionTrust::close() {
    // Bounded, for a quit: what the secret store was given and has not
    // started is dropped (a forgotten phone's deletion is retried at the next
    // start from its record in the settings; a pairing not yet saved was
    // never shown as done), and a call that hangs is left to end on its own.
    keyringWatch_.reset();
    if (keyring_) {
        if (const std::size_t dropped = keyring_->close(KeyringThread::kQuitBound))
            AppLog::write("companion: " + std::to_string(dropped) + " secret store calls dropped at quit");
    }
    post_.close();
}

void CompanionTrust::tell(Change change) {
    if (onChange) onChange(change);
}

void CompanionTrust::start() {
    if (!options_.secrets) {
        AppLog::write("companion: identity unavailable (no secret store); companion link disabled");
        needsKeyring_ = true;
        tell(Change::shown);
        return;
    }
    erased_ = false;
    if (!keyringWatch_) {
        // An unlock, or a service that comes (back), may make the identity
        // readable: it is read again at once.
        const auto post = post_.handle();
        keyringWatch_ = options_.secrets->watch([this, post] { post([this] { keyringChanged(); }); });
    }
    loadIdentity();
}

bool CompanionTrust::onKeyring(std::function<std::function<void()>(CompanionKeychain&)> work) {
    if (!options_.secrets) return false;
    if (!keyring_) {
        try {
            keyring_ = std::make_unique<KeyringThread>(options_.secrets);
        } catch (const std::exception& e) {
            AppLog::write(std::string("companion: no thread for the secret store (") + e.what() + ")");
            return false;
        }
    }
    // The call holds the post's handle, never this object: it may outlive it.
    keyring_->post([post = post_.handle(), work = std::move(work)](SecretStore& secrets) {
        CompanionKeychain keychain(secrets);
        auto then = work(keychain);
        if (then) post(std::move(then));
    });
    return true;
}

// ---- The identity ---------------------------------------------------------------

void CompanionTrust::loadIdentity() {
    const std::string host = options_.hostName ? options_.hostName() : systemHostName();
    ++starting_;
    reloadWanted_ = false;
    // The secret store may take seconds to answer (or to time out): the rest
    // of the application starts meanwhile, and the link once the identity is in.
    const bool queued = onKeyring([this, name = host.empty() ? std::string("Mac") : host,
                                   unconfirmed = unconfirmedIdentity_, account = namedPhoneAccount(),
                                   kept = phoneAccountsKept()](CompanionKeychain& keychain) -> std::function<void()> {
        std::optional<MacIdentity> identity;
        std::optional<PairedPhone> phone;
        std::string error;
        bool noKeyring = false;
        try {
            identity = keychain.loadOrCreateIdentity(name, unconfirmed.get());
            if (account) phone = keychain.pairedPhone(*account);
        } catch (const CompanionKeychain::Failure& e) {
            error = e.what();
            noKeyring = e.storeError() == SecretStoreError::Kind::noKeyring;
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (identity) {
            // Saves that ended late, or an earlier phone left behind.
            try {
                keychain.deletePhonesExcept(kept);
            } catch (const std::exception&) {
            }
        }
        // Run on the GUI thread only while this object lives.
        return [this, identity = std::move(identity), phone = std::move(phone), account, error, noKeyring]() mutable {
            identityLoaded(std::move(identity), std::move(phone), account, error, noKeyring);
        };
    });
    if (!queued) identityLoaded(std::nullopt, std::nullopt, std::nullopt, "no thread for the secret store", false);
}

void CompanionTrust::keyringChanged() {
    if (identity_ || erased_) return;
    if (starting_ > 0) {
        // Read again once the read under way is back.
        reloadWanted_ = true;
        return;
    }
    identityRetry_.reset();
    loadIdentity();
}

void CompanionTrust::identityLoaded(std::optional<MacIdentity> identity, std::optional<PairedPhone> phone,
                                    const std::optional<std::string>& account, const std::string& error,
                                    bool noKeyring) {
    --starting_;
    // Erased meanwhile: what the read found (or made) is deleted after it.
    if (erased_) return;
    if (!identity) {
        // Written down once until the link comes up, not at every retry.
        if (!std::exchange(identityFailureLogged_, true))
            AppLog::write("companion: identity unavailable (" + error + "); companion link disabled");
        // Locked, missing, not answering or refusing alike: the phone link
        // waits for the keyring.
        needsKeyring_ = true;
        noKeyring_ = noKeyring;
        tell(Change::shown);
        if (starting_ > 0) return;
        if (std::exchange(reloadWanted_, false)) {
            loadIdentity();
            return;
        }
        // Tried again now and then as well, for a store that says nothing
        // when it opens: soon at first, then every five minutes.
        const double delays[] = {5, 10, 20, 40, 80, 160, 300};
        const double delay = delays[std::min<std::size_t>(identityRetries_, std::size(delays) - 1)];
        ++identityRetries_;
        identityRetry_ = std::make_unique<QTimer>();
        identityRetry_->setSingleShot(true);
        QObject::connect(identityRetry_.get(), &QTimer::timeout, post_.context(), [this] {
            if (!identity_ && !erased_ && starting_ == 0) loadIdentity();
        });
        identityRetry_->start(
            std::chrono::milliseconds(static_cast<long long>(delay * 1000 * options_.keyringRetryScale)));
        tell(Change::identityRead);
        return;
    }
    if (std::exchange(identityFailureLogged_, false))
        AppLog::write("companion: identity available; companion link enabled");
    identityRetries_ = 0;
    identityRetry_.reset();
    needsKeyring_ = false;
    noKeyring_ = false;
    identity_ = std::move(identity);
    // A phone the owner forgot whose record could not yet be deleted is never
    // let in again, whatever the store still holds.
    if (phone && isForgotten(*phone)) {
        AppLog::write("companion: refusing a forgotten phone still in the secret store");
        phone.reset();
    }
    // The phone was forgotten while it was being read.
    if (account != namedPhoneAccount()) phone.reset();
    setPairedPhone(std::move(phone));
    finishForgetting();
    tell(Change::identityRead);
}

std::optional<std::string> CompanionTrust::namedPhoneAccount() const {
    const auto stored = options_.defaults->value(kPairedPhoneKey);
    if (!stored) return std::string(CompanionKeychain::pairedPhoneAccount);
    if (!stored->is_string() || !CompanionKeychain::isPhoneAccount(stored->get<std::string>())) return std::nullopt;
    return stored->get<std::string>();
}

void CompanionTrust::namePhoneAccount(const std::optional<std::string>& account) {
    options_.defaults->setValue(kPairedPhoneKey, account.value_or(""));
}

std::set<std::string> CompanionTrust::phoneAccountsKept() const {
    std::set<std::string> kept = saving_;
    if (const auto named = namedPhoneAccount()) kept.insert(*named);
    return kept;
}

void CompanionTrust::sweepStrayPhones() {
    // After the calls already queued, so a save queued before is kept by
    // name and one queued after is not there yet.
    onKeyring([kept = phoneAccountsKept()](CompanionKeychain& keychain) -> std::function<void()> {
        try {
            keychain.deletePhonesExcept(kept);
        } catch (const std::exception&) {
            // Tried again at the next start; no record names them.
        }
        return {};
    });
}

void CompanionTrust::setPairedPhone(std::optional<PairedPhone> phone) {
    pairedPhone_ = phone;
    std::lock_guard lock(phoneMutex_);
    phoneForWorkers_ = std::move(phone);
}

std::optional<PairedPhone> CompanionTrust::storedPhone(const Uuid& id) const {
    std::lock_guard lock(phoneMutex_);
    if (phoneForWorkers_ && phoneForWorkers_->deviceID == id) return phoneForWorkers_;
    return std::nullopt;
}

// ---- Forgotten phones -----------------------------------------------------------
// A forgotten phone is written down in our own settings before anything else
// changes, and stays refused until its record has gone from the secret store.

std::vector<CompanionTrust::ForgottenPhone> CompanionTrust::forgottenPhones() const {
    std::vector<ForgottenPhone> out;
    const auto stored = options_.defaults->value(kForgottenKey);
    if (!stored || !stored->is_array()) return out;
    for (const auto& entry : *stored) {
        if (!entry.is_object() || !entry.contains("deviceID") || !entry["deviceID"].is_string() ||
            !entry.contains("pairedAt") || !entry["pairedAt"].is_number())
            continue;
        if (const auto id = Uuid::parse(entry["deviceID"].get<std::string>()))
            out.push_back({*id, entry["pairedAt"].get<double>()});
    }
    return out;
}

void CompanionTrust::storeForgottenPhones(const std::vector<ForgottenPhone>& phones) {
    forgottenCount_ = phones.size();
    if (phones.empty()) {
        options_.defaults->remove(kForgottenKey);
        return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : phones) list.push_back({{"deviceID", p.deviceID.string()}, {"pairedAt", p.pairedAt}});
    options_.defaults->setValue(kForgottenKey, std::move(list));
}

bool CompanionTrust::isForgotten(const PairedPhone& phone) const {
    const double pairedAt = unixSeconds(phone.pairedAt);
    // The store keeps the date as a double of another epoch: a millisecond
    // is far below any two pairings of one phone.
    return std::ranges::any_of(forgottenPhones(), [&](const ForgottenPhone& f) {
        return f.deviceID == phone.deviceID && std::abs(f.pairedAt - pairedAt) < 1e-3;
    });
}

void CompanionTrust::forgetPhone() {
    // No item is the paired phone any longer, whatever the store still holds
    // or is yet to write.
    const bool named = namedPhoneAccount().has_value();
    if (named) namePhoneAccount(std::nullopt);
    if (pairedPhone_) {
        // Durable before the phone is gone from view: should the deletion
        // below fail, or the application end first, the phone stays refused.
        auto forgotten = forgottenPhones();
        forgotten.push_back({pairedPhone_->deviceID, unixSeconds(pairedPhone_->pairedAt)});
        storeForgottenPhones(forgotten);
        forgettingShown_ = pairedPhone_;
        ++forgetsWriting_;
        writeThrough(*options_.defaults, post_.handle(), [this](bool) {
            if (--forgetsWriting_ == 0) forgettingShown_.reset();
            tell(Change::shown);
        });
    } else if (named) {
        writeThrough(*options_.defaults, post_.handle(), [](bool) {});
    }
    setPairedPhone(std::nullopt);
    finishForgetting();
}

void CompanionTrust::finishForgetting() {
    const auto forgotten = forgottenPhones();
    if (forgotten.empty() || forgetQueued_ || !options_.secrets) return;
    forgetQueued_ = true;
    const bool queued = onKeyring([this, forgotten](CompanionKeychain& keychain) -> std::function<void()> {
        std::string error;
        try {
            keychain.deletePairedPhoneIf([&](const PairedPhone& stored) {
                const double pairedAt = unixSeconds(stored.pairedAt);
                return std::ranges::any_of(forgotten, [&](const ForgottenPhone& f) {
                    return f.deviceID == stored.deviceID && std::abs(f.pairedAt - pairedAt) < 1e-3;
                });
            });
        } catch (const std::exception& e) {
            error = e.what();
        }
        return [this, forgotten, error] { forgetAttempted(forgotten, error); };
    });
    if (!queued) forgetAttempted(forgotten, "no thread for the secret store");
}

void CompanionTrust::forgetAttempted(const std::vector<ForgottenPhone>& attempted, const std::string& error) {
    forgetQueued_ = false;
    if (error.empty()) {
        // Only those attempted are done: one forgotten meanwhile is not yet.
        auto left = forgottenPhones();
        std::erase_if(left, [&](const ForgottenPhone& f) {
            return std::ranges::any_of(attempted, [&](const ForgottenPhone& a) {
                return a.deviceID == f.deviceID && a.pairedAt == f.pairedAt;
            });
        });
        storeForgottenPhones(left);
        forgetRetries_ = 0;
        tell(Change::shown);
        if (!left.empty()) finishForgetting();
        return;
    }
    // Tried again until the store takes it: soon at first, then every minute.
    const int delays[] = {1, 5, 15, 30, 60};
    const int delay = delays[std::min<std::size_t>(forgetRetries_, std::size(delays) - 1)];
    if (forgetRetries_ == 0)
        AppLog::write("companion: the forgotten phone's record could not be deleted (" + error + "); retrying");
    ++forgetRetries_;
    tell(Change::shown);
    QTimer::singleShot(std::chrono::milliseconds(static_cast<long long>(delay * 1000 * options_.forgetRetryScale)),
                       post_.context(), [this] { finishForgetting(); });
}

// ---- Pairing and unpairing ------------------------------------------------------

void CompanionTrust::savePhone(const PairedPhone& phone, const Uuid& macID,
                               std::function<void(std::exception_ptr)> done) {
    auto shared = std::make_shared<std::function<void(std::exception_ptr)>>(std::move(done));
    // Under an item of its own: the phone paired now stays the paired phone
    // however late this save lands, until the record names the new one.
    const std::string account = CompanionKeychain::newPhoneAccount();
    saving_.insert(account);
    const bool queued =
        onKeyring([this, phone, macID, account, shared](CompanionKeychain& keychain) -> std::function<void()> {
            std::exception_ptr error;
            try {
                keychain.savePairedPhone(phone, account);
            } catch (...) {
                error = std::current_exception();
            }
            return [this, phone, macID, account, shared, error] { phoneSaved(phone, macID, account, error, shared); };
        });
    if (!queued) {
        saving_.erase(account);
        (*shared)(std::make_exception_ptr(CompanionKeychain::Failure::status(SecretStoreError::Kind::unavailable)));
    }
}

void CompanionTrust::phoneSaved(const PairedPhone& phone, const Uuid& macID, const std::string& account,
                                std::exception_ptr error,
                                const std::shared_ptr<std::function<void(std::exception_ptr)>>& done) {
    saving_.erase(account);
    if (!error && (!identity_ || identity_->deviceID != macID)) {
        // Everything was unpaired meanwhile; the store's deletion came after
        // this save, so the phone is not kept anywhere.
        error = std::make_exception_ptr(CompanionError::pairingOfferUnknown());
    }
    if (error) {
        // A save that failed, or timed out and may land yet, leaves an item
        // nothing names.
        sweepStrayPhones();
        (*done)(error);
        return;
    }
    // The phone is paired once the record naming its item is on disk.
    const auto previous = options_.defaults->value(kPairedPhoneKey);
    namePhoneAccount(account);
    writeThrough(*options_.defaults, post_.handle(), [this, phone, macID, account, previous, done](bool written) {
        const bool stillNamed = namedPhoneAccount() == account;
        std::exception_ptr outcome;
        if (!written) {
            if (stillNamed) {
                if (previous)
                    options_.defaults->setValue(kPairedPhoneKey, *previous);
                else
                    options_.defaults->remove(kPairedPhoneKey);
            }
            outcome = std::make_exception_ptr(CompanionKeychain::Failure::status(SecretStoreError::Kind::failed));
        } else if (!stillNamed || !identity_ || identity_->deviceID != macID) {
            outcome = std::make_exception_ptr(CompanionError::pairingOfferUnknown());
        } else {
            setPairedPhone(phone);
        }
        // The earlier phone's item (or this one's, when it is not the paired
        // phone after all).
        sweepStrayPhones();
        (*done)(outcome);
    });
}

void CompanionTrust::unpairAll(bool startAgain, std::function<void(const std::string&)> done) {
    forgetPhone();
    identity_.reset();
    erasedForgotten_ = forgottenPhones();
    if (!startAgain) {
        // For good (the data is being deleted): a keyring that opens or
        // changes later, or a retry, must not write a new identity back.
        erased_ = true;
        stopKeyringWatch();
        identityRetry_.reset();
        reloadWanted_ = false;
    }
    // In the store's order: the phone's record (above), then the identity,
    // then a new identity when asked for. The phone stays refused by its
    // forgotten record should any of it fail.
    auto shared = std::make_shared<std::function<void(const std::string&)>>(std::move(done));
    const bool queued = onKeyring([this, shared](CompanionKeychain& keychain) -> std::function<void()> {
        const std::string notDeleted = keychain.deleteAllReporting();
        return [this, shared, notDeleted] {
            if (notDeleted.empty()) {
                // Every record is gone: nothing is left to refuse.
                erasedForgotten_.clear();
            } else {
                AppLog::write("companion: secret store records not deleted (" + printableText(notDeleted) + ")");
            }
            if (*shared) (*shared)(notDeleted);
        };
    });
    if (!queued && *shared) (*shared)("no secret store");
    if (startAgain) start();
}

void CompanionTrust::stopKeyringWatch() {
    if (!keyringWatch_) return;
    // Ending the watch closes its D-Bus connection and waits for its thread:
    // the store's thread does that, before the calls queued after it. What
    // it still hears meanwhile finds nothing to read.
    onKeyring([watch = std::shared_ptr<SecretStore::Watch>(std::move(keyringWatch_))](
                  CompanionKeychain&) mutable -> std::function<void()> {
        watch.reset();
        return {};
    });
}

void CompanionTrust::keepForgottenRecord() {
    // Without the erased record naming a phone item, only an item of an
    // earlier version is read at the next start, and this refuses it.
    if (erasedForgotten_.empty()) return;
    storeForgottenPhones(erasedForgotten_);
    writeThrough(*options_.defaults, post_.handle(), [](bool) {});
}

}  // namespace tarnwick
