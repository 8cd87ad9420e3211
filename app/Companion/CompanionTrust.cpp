#include "Companion/CompanionTrust.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>

#include "Companion/CompanionError.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/PrintableText.h"
#include "Logging/AppLog.h"

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kForgottenKey = "companion.forgottenPhones";
// The account of the paired phone's item; "" when no phone is paired.
constexpr const char* kPairedPhoneKey = "companion.pairedPhoneItem";
// The identity's calls the store left unanswered, for the next start: when
// its deletion was asked for ("deletion") and when a new one's write went
// unanswered ("write"), as seconds since 1970.
constexpr const char* kIdentityCallsKey = "companion.identityCalls";
// How often an erase looks whether unanswered calls have landed.
constexpr std::chrono::milliseconds kEraseLook{250};
// How often, in seconds, the store is looked at while a deletion it left
// unanswered may still be carried out.
constexpr double kLandingLook = 1;

std::string systemHostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "Mac";
}

// A call the store did not answer in time may yet be carried out by it; an
// answer that refuses is final.
KeyringProblem problemOf(std::optional<SecretStoreError::Kind> kind) {
    if (!kind) return KeyringProblem::refused;
    switch (*kind) {
        case SecretStoreError::Kind::unavailable:
            return KeyringProblem::notAnswering;
        case SecretStoreError::Kind::locked:
            return KeyringProblem::locked;
        case SecretStoreError::Kind::noKeyring:
            return KeyringProblem::noKeyring;
        case SecretStoreError::Kind::noService:
            return KeyringProblem::noService;
        case SecretStoreError::Kind::failed:
            return KeyringProblem::refused;
    }
    return KeyringProblem::refused;
}

bool mayLand(const std::exception& e) {
    if (const auto* failure = dynamic_cast<const CompanionKeychain::Failure*>(&e))
        return failure->storeError() == SecretStoreError::Kind::unavailable;
    if (const auto* error = dynamic_cast<const SecretStoreError*>(&e))
        return error->kind() == SecretStoreError::Kind::unavailable;
    return false;
}

void note(std::string& notDeleted, const std::string& what, const std::string& error) {
    notDeleted += std::string(notDeleted.empty() ? "" : ", ") + what + ": " + error;
}

}  // namespace

struct CompanionTrust::KeyringCalls {
    Clock::duration bound;
    // A new identity whose write the store has not confirmed, and when a
    // write of it went unanswered.
    std::optional<MacIdentity> identityWrite;
    std::optional<Clock::time_point> identityWriteUnanswered;
    // The identity's deletion until the store confirmed it or shows the item
    // gone: refused (asked again at once) or unanswered since `askedAt`.
    struct Deletion {
        bool refused = false;
        Clock::time_point askedAt;
    };
    std::optional<Deletion> identityDeletion;
    // Phone items whose save went unanswered, and when.
    std::map<std::string, Clock::time_point> unansweredSaves;

    bool expired(Clock::time_point askedAt) const { return Clock::now() - askedAt >= bound; }

    // A write of an identity made before this start that may still land:
    // none is made meanwhile (it would be written over). Throws Failure
    // (status) when the store cannot say.
    bool earlierWriteMayLand(CompanionKeychain& keychain) {
        if (identityWrite || !identityWriteUnanswered) return false;
        if (expired(*identityWriteUnanswered)) {
            identityWriteUnanswered.reset();
            return false;
        }
        try {
            if (keychain.storedIdentityID()) return false;
        } catch (const CompanionKeychain::Failure& f) {
            if (f.which() == CompanionKeychain::Failure::Case::status) throw;
            return false;
        }
        return true;
    }
    // What the next start needs to know of them.
    IdentityCalls seen() const {
        const auto wall = [](Clock::time_point at) {
            return unixSeconds(std::chrono::system_clock::now()) -
                   std::chrono::duration<double>(Clock::now() - at).count();
        };
        IdentityCalls out;
        if (identityDeletion) {
            out.deletionAskedAt = wall(identityDeletion->askedAt);
            out.deletionRefused = identityDeletion->refused;
        }
        if (identityWriteUnanswered) out.writeAskedAt = wall(*identityWriteUnanswered);
        return out;
    }

    // Asks for the identity's deletion; "" once confirmed, else the error.
    std::string deleteIdentity(CompanionKeychain& keychain) {
        try {
            keychain.deleteIdentity();
            identityDeletion.reset();
            return {};
        } catch (const std::exception& e) {
            auto& deletion = identityDeletion ? *identityDeletion : identityDeletion.emplace();
            deletion.refused = !mayLand(e);
            deletion.askedAt = Clock::now();
            return e.what();
        }
    }
    // One deletion that may still land at a time: a second would take the
    // next identity with it as well. A refused one, or one unanswered past
    // the bound (it never will be), is asked again.
    bool mayAskIdentityDeletion() const {
        return !identityDeletion || identityDeletion->refused || expired(identityDeletion->askedAt);
    }
    // True once no deletion of the identity can still land. Throws Failure
    // (status) when the store cannot say.
    bool identityDeletionSettled(CompanionKeychain& keychain) {
        if (!identityDeletion) return true;
        bool stored = true;
        try {
            stored = keychain.storedIdentityID().has_value();
        } catch (const CompanionKeychain::Failure& f) {
            // A damaged item is there all the same.
            if (f.which() == CompanionKeychain::Failure::Case::status) throw;
        }
        if (!stored) {
            identityDeletion.reset();
            return true;
        }
        if (mayAskIdentityDeletion()) deleteIdentity(keychain);
        return !identityDeletion;
    }
    // After an erase: deletes every item of ours the store shows now, and
    // settles the unanswered calls that landed (or that the bound gave up
    // on). Returns what it could not delete; `waiting` when an unanswered
    // call may still land.
    std::string deleteWhatLanded(CompanionKeychain& keychain, bool& waiting) {
        std::string notDeleted;
        std::vector<std::string> present;
        std::set<std::string> deleted;
        bool listed = true;
        try {
            present = keychain.phoneAccounts();
            if (keychain.storedIdentityID()) present.emplace_back(CompanionKeychain::identityAccount);
        } catch (const CompanionKeychain::Failure& f) {
            if (f.which() == CompanionKeychain::Failure::Case::corrupt) {
                present.emplace_back(CompanionKeychain::identityAccount);
            } else {
                note(notDeleted, CompanionKeychain::pairedPhoneAccount, f.what());
                listed = false;
            }
        }
        for (const auto& account : present) {
            try {
                if (account == CompanionKeychain::identityAccount)
                    keychain.deleteIdentity();
                else
                    keychain.deletePhone(account);
                deleted.insert(account);
            } catch (const std::exception& e) {
                note(notDeleted, account, e.what());
            }
        }
        std::erase_if(unansweredSaves, [&](const auto& save) {
            return (listed && deleted.contains(save.first)) || expired(save.second);
        });
        const bool identityGone =
            listed && (deleted.contains(CompanionKeychain::identityAccount) ||
                       std::ranges::find(present, CompanionKeychain::identityAccount) == present.end());
        if (identityWriteUnanswered &&
            ((listed && deleted.contains(CompanionKeychain::identityAccount)) || expired(*identityWriteUnanswered))) {
            identityWriteUnanswered.reset();
            identityWrite.reset();
        }
        if (identityDeletion && (identityGone || expired(identityDeletion->askedAt))) identityDeletion.reset();
        waiting =
            !unansweredSaves.empty() || identityWriteUnanswered || (identityDeletion && !identityDeletion->refused);
        return notDeleted;
    }
};

// What a read of the identity found.
struct CompanionTrust::Loaded {
    std::optional<MacIdentity> identity;
    std::optional<PairedPhone> phone;
    std::string error;
    // Why the store would not give it; refused when nothing says otherwise.
    KeyringProblem problem = KeyringProblem::refused;
    bool deletionPending = false;
    bool deletionUnanswered = false;
    // Without a readable record: the store holds no phone item either.
    bool noPhoneItems = false;
    IdentityCalls calls;
};

CompanionTrust::CompanionTrust(Options options)
    : options_(std::move(options)), calls_(std::make_shared<KeyringCalls>()) {
    calls_->bound =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.unansweredBound));
    forgetting_.count = forgottenPhones().size();
    forgetting_.fromEarlierRun = forgetting_.count > 0;
    phone_.onDisk = options_.defaults->value(kPairedPhoneKey);
    // What the store may still carry out of the last run's calls.
    const auto stored = options_.defaults->value(kIdentityCallsKey);
    if (stored && stored->is_object()) {
        const double now = unixSeconds(std::chrono::system_clock::now());
        const auto since = [&](const char* key) -> std::optional<Clock::time_point> {
            const auto it = stored->find(key);
            if (it == stored->end() || !it->is_number()) return std::nullopt;
            const double age = std::clamp(now - it->get<double>(), 0.0, options_.unansweredBound);
            return Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(age));
        };
        const auto flag = [&](const char* key) {
            const auto it = stored->find(key);
            return it != stored->end() && it->is_boolean() && it->get<bool>();
        };
        if (const auto asked = since("deletion")) {
            // Refused, or never sent: nothing of it can land, so it is asked
            // again at once.
            calls_->identityDeletion =
                KeyringCalls::Deletion{flag("deletionRefused") || flag("deletionNotSent"), *asked};
        }
        calls_->identityWriteUnanswered = since("write");
        identityCalls_ = calls_->seen();
    }
    // Shown from the start, not only once the first read says so: the
    // identity stays until the store shows it gone.
    if (calls_->identityDeletion) {
        identity_.deletionPending = true;
        identity_.deletionUnanswered = !calls_->identityDeletion->refused;
    }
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
    // The identity's deletion was written down as asked but never sent:
    // nothing of it can land, so the next start asks for it at once rather
    // than waiting out the bound for it.
    if (deletionSent_ && !*deletionSent_ && identityCalls_.deletionAskedAt) {
        IdentityCalls notSent = identityCalls_;
        notSent.deletionNotSent = true;
        noteIdentityCalls(notSent);
    }
    deletionSent_.reset();
    post_.close();
}

UnpairingPending CompanionTrust::unpairingShown() const {
    UnpairingPending shown;
    shown.phoneKeys = forgetting_.count > 0 && (forgetting_.retries > 0 || forgetting_.fromEarlierRun);
    shown.identity = identity_.deletionPending;
    shown.unanswered = (shown.phoneKeys && forgetting_.unanswered) || (shown.identity && identity_.deletionUnanswered);
    if (shown.phoneKeys)
        for (const auto& f : forgottenPhones())
            if (!f.name.empty()) shown.phoneNames.push_back(f.name);
    return shown;
}

void CompanionTrust::tell(Change change) {
    if (onChange) onChange(change);
}

void CompanionTrust::start() {
    if (!options_.secrets) {
        AppLog::write("companion: identity unavailable (no secret store); companion link disabled");
        identity_.keyring = KeyringProblem::noStore;
        tell(Change::shown);
        return;
    }
    identity_.erased = false;
    if (!keyringWatch_) {
        // An unlock, or a service that comes (back), may make the identity
        // readable: it is read again at once.
        const auto post = post_.handle();
        keyringWatch_ = options_.secrets->watch([this, post] { post([this] { keyringChanged(); }); });
    }
    loadIdentity();
    // A phone forgotten in an earlier run is deleted whether or not the
    // identity can be read: an identity whose deletion the store has not
    // carried out must not hold the phone's record back with it.
    finishForgetting();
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
    ++identity_.reads;
    identity_.readAgain = false;
    const std::optional<std::string> account = named().account;
    // The secret store may take seconds to answer (or to time out): the rest
    // of the application starts meanwhile, and the link once the identity is in.
    const bool queued = onKeyring([this, name = host.empty() ? std::string("Mac") : host, calls = calls_, account,
                                   kept = phoneAccountsKept()](CompanionKeychain& keychain) -> std::function<void()> {
        Loaded loaded;
        try {
            if (!calls->identityDeletionSettled(keychain)) {
                loaded.deletionPending = true;
                loaded.deletionUnanswered = calls->identityDeletion && !calls->identityDeletion->refused;
            } else if (calls->earlierWriteMayLand(keychain)) {
                loaded.error = "an identity written before may still be stored";
                // The store left that write unanswered.
                loaded.problem = KeyringProblem::notAnswering;
            } else {
                loaded.identity = keychain.loadOrCreateIdentity(name, &calls->identityWrite);
                if (account) loaded.phone = keychain.pairedPhone(*account);
            }
        } catch (const CompanionKeychain::Failure& e) {
            loaded.error = e.what();
            loaded.problem = problemOf(e.storeError());
            if (calls->identityWrite && mayLand(e)) calls->identityWriteUnanswered = Clock::now();
        } catch (const std::exception& e) {
            loaded.error = e.what();
        }
        if (!calls->identityWrite && loaded.identity) calls->identityWriteUnanswered.reset();
        loaded.calls = calls->seen();
        if (loaded.identity && kept) {
            // Saves that ended late, or an earlier phone left behind.
            try {
                keychain.deletePhonesExcept(*kept);
            } catch (const std::exception&) {
            }
        } else if (loaded.identity) {
            try {
                loaded.noPhoneItems = keychain.phoneAccounts().empty();
            } catch (const std::exception&) {
            }
        }
        // Run on the GUI thread only while this object lives.
        return [this, loaded = std::move(loaded), account]() mutable { identityLoaded(std::move(loaded), account); };
    });
    if (!queued) {
        Loaded none;
        none.error = "no thread for the secret store";
        identityLoaded(std::move(none), std::nullopt);
    }
}

void CompanionTrust::keyringChanged() {
    // A deletion the store carried out late shows at once, not at the next
    // retry.
    if (forgetting_.retries > 0) finishForgetting();
    if (identity_.inUse || identity_.erased) return;
    if (identity_.reads > 0) {
        // Read again once the read under way is back.
        identity_.readAgain = true;
        return;
    }
    identity_.retry.reset();
    loadIdentity();
}

bool CompanionTrust::retryIdentity(bool deletionPending) {
    if (identity_.reads > 0) return false;
    if (std::exchange(identity_.readAgain, false)) {
        loadIdentity();
        return false;
    }
    // Tried again now and then as well, for a store that says nothing when
    // it opens or carries out a deletion: soon at first, then every five
    // minutes (every half minute for a deletion, which the store was given).
    // A deletion the store left unanswered may be carried out any moment:
    // the store is looked at every second, so the unpairing is seen finished
    // as soon as it is.
    static constexpr double failed[] = {5, 10, 20, 40, 80, 160, 300};
    static constexpr double deleting[] = {1, 2, 5, 10, 20, 30};
    const std::size_t n = identity_.retries++;
    const double delay = !deletionPending               ? failed[std::min(n, std::size(failed) - 1)]
                         : identity_.deletionUnanswered ? kLandingLook
                                                        : deleting[std::min(n, std::size(deleting) - 1)];
    identity_.retry = std::make_unique<QTimer>();
    identity_.retry->setSingleShot(true);
    QObject::connect(identity_.retry.get(), &QTimer::timeout, post_.context(), [this] {
        if (!identity_.inUse && !identity_.erased && identity_.reads == 0) loadIdentity();
    });
    // A deletion is part of an unpairing, and retried as a forgotten phone's is.
    const double scale = deletionPending ? options_.forgetRetryScale : options_.keyringRetryScale;
    identity_.retry->start(std::chrono::milliseconds(static_cast<long long>(delay * 1000 * scale)));
    return true;
}

void CompanionTrust::identityLoaded(Loaded loaded, const std::optional<std::string>& account) {
    --identity_.reads;
    // Erased meanwhile: what the read found (or made) is deleted after it.
    if (identity_.erased) {
        tell(Change::shown);
        return;
    }
    noteIdentityCalls(loaded.calls);
    if (!loaded.identity) {
        if (loaded.deletionPending) {
            // Not a keyring to unlock: the unpairing is not finished.
            identity_.keyring = KeyringProblem::none;
            identity_.deletionPending = true;
            identity_.deletionUnanswered = loaded.deletionUnanswered;
        } else {
            // Written down once until the link comes up, not at every retry.
            if (!std::exchange(identity_.failureLogged, true))
                AppLog::write("companion: identity unavailable (" + loaded.error + "); companion link disabled");
            // Locked, missing, not answering or refusing alike: the phone
            // link waits for the keyring, and says which it is.
            identity_.keyring = loaded.problem;
        }
        tell(Change::shown);
        if (retryIdentity(loaded.deletionPending)) tell(Change::identityRead);
        return;
    }
    if (std::exchange(identity_.failureLogged, false))
        AppLog::write("companion: identity available; companion link enabled");
    identity_.retries = 0;
    identity_.retry.reset();
    identity_.keyring = KeyringProblem::none;
    identity_.deletionPending = false;
    identity_.deletionUnanswered = false;
    identity_.inUse = std::move(loaded.identity);
    // A phone the owner forgot whose record could not yet be deleted is never
    // let in again, whatever the store still holds.
    if (loaded.phone && isForgotten(*loaded.phone)) {
        AppLog::write("companion: refusing a forgotten phone still in the secret store");
        loaded.phone.reset();
    }
    // The phone was forgotten (or another named) while it was being read.
    if (account != named().account) loaded.phone.reset();
    // With no pairing anywhere, none can be lost by saying so: from now on
    // the record proves stray what a late save leaves.
    if (loaded.noPhoneItems && !named().readable && phone_.saving.empty() && phone_.naming.empty())
        writeRecord("", [](bool) {});
    setPairedPhone(std::move(loaded.phone));
    finishForgetting();
    tell(Change::identityRead);
}

// ---- The record naming the paired phone's item ----------------------------------

CompanionTrust::Named CompanionTrust::namedBy(const std::optional<nlohmann::json>& record) {
    // No record at all: an earlier version's pairing (its one item is read),
    // or settings that were lost; either way nothing is proved stray.
    if (!record) return {std::string(CompanionKeychain::pairedPhoneAccount), false};
    if (!record->is_string()) return {std::nullopt, false};
    const auto& account = record->get_ref<const std::string&>();
    if (account.empty()) return {std::nullopt, true};
    if (!CompanionKeychain::isPhoneAccount(account)) return {std::nullopt, false};
    return {account, true};
}

CompanionTrust::Named CompanionTrust::named() const {
    return namedBy(options_.defaults->value(kPairedPhoneKey));
}

void CompanionTrust::writeRecord(nlohmann::json record, std::function<void(bool written)> then) {
    options_.defaults->setValue(kPairedPhoneKey, record);
    writeThrough(*options_.defaults, post_.handle(), [this, record, then = std::move(then)](bool written) {
        // A later change is on disk only once its own write says so; till
        // then the disk holds this record or a later one.
        if (written && options_.defaults->value(kPairedPhoneKey) == record) {
            phone_.onDisk = record;
            phone_.mayBeOnDisk.clear();
        } else if (written && record.is_string()) {
            phone_.mayBeOnDisk.insert(record.get<std::string>());
        }
        then(written);
    });
}

std::optional<std::set<std::string>> CompanionTrust::phoneAccountsKept() const {
    const Named now = named();
    const Named onDisk = namedBy(phone_.onDisk);
    if (!now.readable || !onDisk.readable) return std::nullopt;
    std::set<std::string> kept = phone_.saving;
    kept.insert(phone_.naming.begin(), phone_.naming.end());
    kept.insert(phone_.mayBeOnDisk.begin(), phone_.mayBeOnDisk.end());
    if (now.account) kept.insert(*now.account);
    if (onDisk.account) kept.insert(*onDisk.account);
    return kept;
}

void CompanionTrust::sweepStrayPhones() {
    const auto kept = phoneAccountsKept();
    if (!kept) return;
    // After the calls already queued, so a save queued before is kept by
    // name and one queued after is not there yet.
    onKeyring([kept = *kept](CompanionKeychain& keychain) -> std::function<void()> {
        try {
            keychain.deletePhonesExcept(kept);
        } catch (const std::exception&) {
            // Tried again at the next start; no record names them.
        }
        return {};
    });
}

void CompanionTrust::setPairedPhone(std::optional<PairedPhone> phone) {
    phone_.paired = phone;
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
        const auto id = Uuid::parse(entry["deviceID"].get<std::string>());
        if (!id) continue;
        // Written since the notice names what is left; an older record has no name.
        std::string name;
        if (const auto it = entry.find("name"); it != entry.end() && it->is_string()) name = it->get<std::string>();
        out.push_back({*id, entry["pairedAt"].get<double>(), std::move(name)});
    }
    return out;
}

void CompanionTrust::storeForgottenPhones(const std::vector<ForgottenPhone>& phones) {
    forgetting_.count = phones.size();
    if (phones.empty()) {
        options_.defaults->remove(kForgottenKey);
        return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : phones) {
        nlohmann::json entry{{"deviceID", p.deviceID.string()}, {"pairedAt", p.pairedAt}};
        if (!p.name.empty()) entry["name"] = p.name;
        list.push_back(std::move(entry));
    }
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
    const Named before = named();
    if (phone_.paired) {
        // Durable before the phone is gone from view: should the deletion
        // below fail, or the application end first, the phone stays refused.
        auto forgotten = forgottenPhones();
        forgotten.push_back({phone_.paired->deviceID, unixSeconds(phone_.paired->pairedAt), phone_.paired->name});
        storeForgottenPhones(forgotten);
        forgetting_.shown = phone_.paired;
        ++forgetting_.writing;
        writeRecord("", [this](bool) {
            if (--forgetting_.writing == 0) forgetting_.shown.reset();
            tell(Change::shown);
        });
    } else if (before.account || !before.readable) {
        writeRecord("", [](bool) {});
    }
    setPairedPhone(std::nullopt);
    finishForgetting();
}

void CompanionTrust::finishForgetting() {
    const auto forgotten = forgottenPhones();
    if (forgotten.empty() || forgetting_.queued || !options_.secrets) return;
    forgetting_.queued = true;
    const bool queued = onKeyring([this, forgotten](CompanionKeychain& keychain) -> std::function<void()> {
        std::string error;
        bool unanswered = false;
        try {
            keychain.deletePairedPhoneIf([&](const PairedPhone& stored) {
                const double pairedAt = unixSeconds(stored.pairedAt);
                return std::ranges::any_of(forgotten, [&](const ForgottenPhone& f) {
                    return f.deviceID == stored.deviceID && std::abs(f.pairedAt - pairedAt) < 1e-3;
                });
            });
        } catch (const std::exception& e) {
            error = e.what();
            unanswered = mayLand(e);
        }
        return [this, forgotten, error, unanswered] { forgetAttempted(forgotten, error, unanswered); };
    });
    if (!queued) forgetAttempted(forgotten, "no thread for the secret store", false);
}

void CompanionTrust::forgetAttempted(const std::vector<ForgottenPhone>& attempted, const std::string& error,
                                     bool unanswered) {
    forgetting_.queued = false;
    if (error.empty()) {
        // Only those attempted are done: one forgotten meanwhile is not yet.
        auto left = forgottenPhones();
        std::erase_if(left, [&](const ForgottenPhone& f) {
            return std::ranges::any_of(attempted, [&](const ForgottenPhone& a) {
                return a.deviceID == f.deviceID && a.pairedAt == f.pairedAt;
            });
        });
        storeForgottenPhones(left);
        forgetting_.retries = 0;
        forgetting_.unanswered = false;
        forgetting_.fromEarlierRun = false;
        tell(Change::shown);
        if (!left.empty()) finishForgetting();
        return;
    }
    // Tried again until the store takes it: soon at first, then every minute;
    // every second while the last try may still be carried out, so that it
    // is seen done as soon as it is.
    const double delays[] = {1, 5, 15, 30, 60};
    const double delay =
        unanswered ? kLandingLook : delays[std::min<std::size_t>(forgetting_.retries, std::size(delays) - 1)];
    forgetting_.unanswered = unanswered;
    if (forgetting_.retries == 0)
        AppLog::write("companion: the forgotten phone's record could not be deleted (" + error + "); retrying");
    ++forgetting_.retries;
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
    phone_.saving.insert(account);
    const bool queued = onKeyring(
        [this, phone, macID, account, shared, calls = calls_](CompanionKeychain& keychain) -> std::function<void()> {
            std::exception_ptr error;
            try {
                keychain.savePairedPhone(phone, account);
            } catch (const std::exception& e) {
                if (mayLand(e)) calls->unansweredSaves[account] = Clock::now();
                error = std::current_exception();
            }
            return [this, phone, macID, account, shared, error] { phoneSaved(phone, macID, account, error, shared); };
        });
    if (!queued) {
        phone_.saving.erase(account);
        (*shared)(std::make_exception_ptr(CompanionKeychain::Failure::status(SecretStoreError::Kind::unavailable)));
    }
}

void CompanionTrust::phoneSaved(const PairedPhone& phone, const Uuid& macID, const std::string& account,
                                std::exception_ptr error,
                                const std::shared_ptr<std::function<void(std::exception_ptr)>>& done) {
    phone_.saving.erase(account);
    if (!error && (!identity_.inUse || identity_.inUse->deviceID != macID)) {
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
    phone_.naming.insert(account);
    writeRecord(account, [this, phone, macID, account, done](bool written) {
        phone_.naming.erase(phone_.naming.find(account));
        const bool stillNamed = named().account == account;
        std::exception_ptr outcome;
        if (!written) {
            // Back to what the disk is known to hold, whose item no sweep
            // has touched.
            if (stillNamed) {
                if (phone_.onDisk)
                    options_.defaults->setValue(kPairedPhoneKey, *phone_.onDisk);
                else
                    options_.defaults->remove(kPairedPhoneKey);
            }
            outcome = std::make_exception_ptr(CompanionKeychain::Failure::status(SecretStoreError::Kind::failed));
        } else if (!stillNamed || !identity_.inUse || identity_.inUse->deviceID != macID) {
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
    identity_.inUse.reset();
    forgetting_.erased = forgottenPhones();
    if (!startAgain) {
        // For good (the data is being deleted): a keyring that opens or
        // changes later, or a retry, must not write a new identity back.
        identity_.erased = true;
        stopKeyringWatch();
        identity_.retry.reset();
        identity_.readAgain = false;
    }
    // In the store's order: the phone's record (above), then the identity,
    // then a new identity when asked for, once the store shows the old one
    // gone. The phone stays refused by its forgotten record should any of it
    // fail.
    auto shared = std::make_shared<std::function<void(const std::string&)>>(std::move(done));
    const bool erase = !startAgain;
    // Written down before it is asked for: a start in between must not take
    // the identity the store is about to delete. Should the quit drop it
    // before it is sent, close() says so.
    std::shared_ptr<std::atomic<bool>> sent;
    if (startAgain && !identityCalls_.deletionAskedAt) {
        IdentityCalls asked = identityCalls_;
        asked.deletionAskedAt = unixSeconds(std::chrono::system_clock::now());
        noteIdentityCalls(asked);
        sent = deletionSent_ = std::make_shared<std::atomic<bool>>(false);
    }
    const bool queued =
        onKeyring([this, shared, erase, sent, calls = calls_](CompanionKeychain& keychain) -> std::function<void()> {
            std::string notDeleted = keychain.deletePhonesReporting();
            // Before the call: once the thread is closed, a call made after
            // this never reaches the store, so close() reading false means
            // nothing of it can land.
            if (sent) *sent = true;
            if (calls->mayAskIdentityDeletion()) {
                if (const std::string error = calls->deleteIdentity(keychain); !error.empty())
                    note(notDeleted, CompanionKeychain::identityAccount, error);
            } else {
                note(notDeleted, CompanionKeychain::identityAccount, "an earlier deletion not yet answered");
            }
            bool waiting = false;
            if (erase) {
                // What the store left unanswered may land yet: it is waited
                // for, and deleted once more.
                waiting = !calls->unansweredSaves.empty() || calls->identityWriteUnanswered.has_value() ||
                          (calls->identityDeletion && !calls->identityDeletion->refused);
            }
            const bool deletionPending = calls->identityDeletion.has_value();
            const bool unanswered = deletionPending && !calls->identityDeletion->refused;
            return [this, shared, notDeleted, waiting, deletionPending, unanswered, sent, seen = calls->seen()] {
                if (sent && deletionSent_ == sent) deletionSent_.reset();
                if (!identity_.erased) noteIdentityCalls(seen);
                if (!identity_.inUse && !identity_.erased) {
                    identity_.deletionPending = deletionPending;
                    identity_.deletionUnanswered = unanswered;
                }
                settleErase(shared, notDeleted, waiting);
            };
        });
    if (!queued && *shared) (*shared)("no secret store");
    if (startAgain) start();
}

void CompanionTrust::settleErase(const Done& done, const std::string& notDeleted, bool waiting) {
    if (waiting) {
        QTimer::singleShot(kEraseLook, post_.context(), [this, done] {
            const bool queued =
                onKeyring([this, done, calls = calls_](CompanionKeychain& keychain) -> std::function<void()> {
                    bool stillWaiting = false;
                    const std::string left = calls->deleteWhatLanded(keychain, stillWaiting);
                    return [this, done, left, stillWaiting] { settleErase(done, left, stillWaiting); };
                });
            if (!queued) settleErase(done, "no secret store", false);
        });
        return;
    }
    if (notDeleted.empty()) {
        // Every record is gone: nothing is left to refuse.
        forgetting_.erased.clear();
    } else {
        AppLog::write("companion: secret store records not deleted (" + printableText(notDeleted) + ")");
    }
    tell(Change::shown);
    if (*done) (*done)(notDeleted);
}

void CompanionTrust::noteIdentityCalls(const IdentityCalls& calls) {
    // Only a change is written: most starts have nothing unanswered.
    const auto same = [](const std::optional<double>& a, const std::optional<double>& b) {
        return a.has_value() == b.has_value() && (!a || std::abs(*a - *b) < 1.0);
    };
    if (same(calls.deletionAskedAt, identityCalls_.deletionAskedAt) &&
        calls.deletionRefused == identityCalls_.deletionRefused &&
        calls.deletionNotSent == identityCalls_.deletionNotSent &&
        same(calls.writeAskedAt, identityCalls_.writeAskedAt))
        return;
    identityCalls_ = calls;
    if (!calls.deletionAskedAt && !calls.writeAskedAt) {
        options_.defaults->remove(kIdentityCallsKey);
    } else {
        nlohmann::json record = nlohmann::json::object();
        if (calls.deletionAskedAt) record["deletion"] = *calls.deletionAskedAt;
        if (calls.deletionRefused) record["deletionRefused"] = true;
        if (calls.deletionNotSent) record["deletionNotSent"] = true;
        if (calls.writeAskedAt) record["write"] = *calls.writeAskedAt;
        options_.defaults->setValue(kIdentityCallsKey, std::move(record));
    }
    writeThrough(*options_.defaults, post_.handle(), [](bool) {});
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
    if (forgetting_.erased.empty()) return;
    storeForgottenPhones(forgetting_.erased);
    writeThrough(*options_.defaults, post_.handle(), [](bool) {});
}

}  // namespace tarnwick
