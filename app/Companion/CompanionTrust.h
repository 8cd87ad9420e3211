#pragma once
// Whom the phone link trusts: the machine's identity and the one paired
// phone, both kept in the secret store, and the phones the owner forgot.
//
// A call into the store that was not answered in time may still be carried
// out by it later, or never; a refusal is final. So a call's outcome is
// unknown until the store shows it, and nothing here assumes either outcome
// meanwhile:
// - A new phone is saved under an item of its own, and becomes the paired
//   phone only once the store confirmed it and a record in our own settings
//   naming that item is on disk; an item no record names is never trusted.
//   Items are deleted as stray only when a readable record proves them so
//   (no record, as after the settings were lost, deletes none and reads the
//   one item earlier versions kept); the item the record on disk names stays
//   until another is on disk.
// - A new identity is written again and again as the same one until the
//   store confirms it. Once its deletion was asked for, no identity is read
//   or made until the store confirmed the deletion or shows the item gone.
// - A forgotten phone is written down in our own settings first, refused
//   from then on, and its record is deleted from the store, retried until
//   the store takes it.
// - Erasing everything waits (boundedly) for the calls the store left
//   unanswered to land, and deletes what they wrote.
// Every call into the store runs on the store's own thread, in order; what
// that thread knows of the calls it left unanswered is its own.
//
// It says what changed through onChange, on the GUI thread: a read of the
// identity ended (identity() is set when it succeeded), or what the status
// shows of it (the keyring needed, an unpairing not finished, the phone
// shown while it is being forgotten).
//
// GUI thread, except storedPhone(). Work for the store holds nothing of this
// object: what the store answers after it is gone is dropped.

#include <QTimer>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Companion/CompanionStatusTypes.h"
#include "Companion/DeviceIdentity.h"
#include "Companion/GuiPost.h"
#include "Companion/KeyringThread.h"
#include "Companion/PairedDevices.h"
#include "Defaults.h"
#include "SecretStore.h"

namespace tarnwick {

class CompanionKeychain;

class CompanionTrust {
public:
    struct Options {
        // None: no secret store, so the phone link stays off.
        std::shared_ptr<SecretStore> secrets;
        // Where forgotten phones are written down; must be set.
        std::shared_ptr<Defaults> defaults;
        // The machine's name as the phone shows it; none: the host's.
        std::function<std::string()> hostName;
        // Scale the waits between attempts to delete a forgotten phone's
        // record (or the identity), and between reads of an identity the
        // store would not give (tests).
        double forgetRetryScale = 1.0;
        double keyringRetryScale = 1.0;
        // How long, in seconds, the store may still carry out a call it did
        // not answer in time.
        double unansweredBound = 30;
    };

    enum class Change {
        // A read of the identity ended, in success or not.
        identityRead,
        // What the status shows of the trust.
        shown,
    };
    std::function<void(Change)> onChange;

    explicit CompanionTrust(Options options);
    ~CompanionTrust();
    CompanionTrust(const CompanionTrust&) = delete;
    CompanionTrust& operator=(const CompanionTrust&) = delete;

    // Reads (or makes) the identity, and keeps reading it until the store
    // gives it. Returns at once.
    void start();
    // At quit: drops what the store has not started and gives the call in
    // flight a short bound. Nothing reaches the store afterwards. Idempotent.
    void close();

    // The identity is still being read.
    bool isStarting() const { return identity_.reads > 0; }
    // Everything was erased without starting again (the application's data
    // is being deleted): no identity comes until start().
    bool isErased() const { return identity_.erased; }
    // The identity could not be read (no store, a locked one, one that does
    // not answer): the link waits for the keyring, and comes up on its own
    // once it can be read.
    bool needsKeyring() const { return identity_.keyring != KeyringProblem::none; }
    // Why; none while it is not needed.
    KeyringProblem keyringProblem() const { return identity_.keyring; }

    const std::optional<MacIdentity>& identity() const { return identity_.inUse; }
    const std::optional<PairedPhone>& pairedPhone() const { return phone_.paired; }
    // The paired phone with this identifier; any thread (the handshakes').
    std::optional<PairedPhone> storedPhone(const Uuid& id) const;
    // The paired phone, or while a phone is being forgotten, that phone
    // until its forgetting is on disk.
    const std::optional<PairedPhone>& shownPhone() const { return phone_.paired ? phone_.paired : forgetting_.shown; }
    // A forgotten phone's record, or the identity, is not yet deleted from
    // the secret store.
    bool unpairingPending() const { return forgetting_.count > 0 || identity_.deletionPending; }
    // ...of it, what the store did not take at once (a deletion that goes
    // through at once is no news), and whether it left the last request
    // unanswered.
    UnpairingPending unpairingShown() const;
    bool unpairingPendingShown() const { return static_cast<bool>(unpairingShown()); }

    // The paired phone is refused at once and for good: written down first,
    // its record deleted off the GUI thread and retried until the store
    // takes it.
    void forgetPhone();
    // Saves a newly paired phone for the identity `macID`; once the store has
    // it and the record naming it is on disk, it is the paired phone. `done`
    // runs on the GUI thread with none, or with the store's (or the
    // settings') failure (the phone paired before stays), or
    // pairingOfferUnknown when the identity was replaced meanwhile or a later
    // pairing took its place.
    void savePhone(const PairedPhone& phone, const Uuid& macID, std::function<void(std::exception_ptr)> done);
    // Forgets the phone, drops the identity and deletes both records; then
    // reads a new identity when `startAgain` (once the store is seen without
    // the old one). Without `startAgain` (everything is being erased), it
    // also waits, within Options::unansweredBound, for calls the store left
    // unanswered to land, and deletes what they wrote. `done`, when set,
    // runs on the GUI thread once the store answered, with what it would not
    // delete ("" when every record went).
    void unpairAll(bool startAgain, std::function<void(const std::string& notDeleted)> done = {});
    // After the settings were erased: writes back the forgotten phones that
    // unpairAll() could not delete, so they stay refused.
    void keepForgottenRecord();

private:
    struct ForgottenPhone {
        Uuid deviceID;
        double pairedAt = 0;  // seconds since 1970
        std::string name;     // empty when an older version forgot it
    };
    // What the store's thread alone knows: the calls it left unanswered.
    struct KeyringCalls;
    struct Loaded;
    // The identity's calls the store may still carry out, kept in the
    // settings for the next start: when each was asked for (seconds since
    // 1970).
    struct IdentityCalls {
        std::optional<double> deletionAskedAt;
        // The store refused it: it is asked again at once.
        bool deletionRefused = false;
        // The quit dropped it before it was sent: it is asked at once too.
        bool deletionNotSent = false;
        std::optional<double> writeAskedAt;
    };
    using Done = std::shared_ptr<std::function<void(const std::string&)>>;

    // The identity in use and how reading it goes.
    struct IdentityState {
        std::optional<MacIdentity> inUse;
        // Reads under way.
        int reads = 0;
        // Why the store would not give it, while the link waits for it.
        KeyringProblem keyring = KeyringProblem::none;
        // Its deletion was not confirmed and the store still shows it: none
        // is read or made meanwhile.
        bool deletionPending = false;
        // ...and the store left the request unanswered: it may still carry
        // it out, so the store is looked at again soon.
        bool deletionUnanswered = false;
        // Reading it again: after a failure, with a back-off, and at once
        // when the store changed while a read was under way.
        std::unique_ptr<QTimer> retry;
        std::size_t retries = 0;
        bool failureLogged = false;
        bool readAgain = false;
        // Everything was erased without starting again: no identity is read
        // or made until start().
        bool erased = false;
    };
    // The paired phone and the record in the settings that names its item.
    struct PhoneRecord {
        std::optional<PairedPhone> paired;
        // The record as last confirmed on disk (none: no record).
        std::optional<nlohmann::json> onDisk;
        // Items whose save has not answered, and those a record being
        // written names.
        std::set<std::string> saving;
        std::multiset<std::string> naming;
        // Items of records written while a later one was already set: the
        // disk holds one of them until a write of the latest confirms it.
        std::set<std::string> mayBeOnDisk;
    };
    struct Forgetting {
        bool queued = false;
        std::size_t count = 0;
        std::size_t retries = 0;
        // The last attempt went unanswered (it may still be carried out).
        bool unanswered = false;
        // Forgotten in an earlier run that never saw the store delete them:
        // shown as left in the store until an attempt of this run says.
        bool fromEarlierRun = false;
        // The phone just forgotten, shown until its record is on disk.
        std::optional<PairedPhone> shown;
        int writing = 0;
        // The forgotten phones when everything was unpaired, until the store
        // confirmed their deletion.
        std::vector<ForgottenPhone> erased;
    };
    // What a record names: an item, or none; and whether it may prove items
    // stray (no record, or a damaged one, proves nothing).
    struct Named {
        std::optional<std::string> account;
        bool readable = false;
    };

    void loadIdentity();
    void keyringChanged();
    void identityLoaded(Loaded loaded, const std::optional<std::string>& account);
    // Reads again now when asked to meanwhile, or later; true when later.
    bool retryIdentity(bool deletionPending);
    // Runs `work` on the store's own thread, in order, and what it returns
    // (when set) on the GUI thread while this object lives; false when there
    // is no store or no thread for it. `work` must not use this object.
    bool onKeyring(std::function<std::function<void()>(CompanionKeychain&)> work);
    std::vector<ForgottenPhone> forgottenPhones() const;
    void storeForgottenPhones(const std::vector<ForgottenPhone>& phones);
    bool isForgotten(const PairedPhone& phone) const;
    void finishForgetting();
    void forgetAttempted(const std::vector<ForgottenPhone>& attempted, const std::string& error, bool unanswered);
    void setPairedPhone(std::optional<PairedPhone> phone);
    void tell(Change change);
    static Named namedBy(const std::optional<nlohmann::json>& record);
    Named named() const;
    // Writes the record through; `written` runs once it is on disk or not.
    void writeRecord(nlohmann::json record, std::function<void(bool written)> then);
    void phoneSaved(const PairedPhone& phone, const Uuid& macID, const std::string& account, std::exception_ptr error,
                    const std::shared_ptr<std::function<void(std::exception_ptr)>>& done);
    // Phone items no record may name; none when no readable record proves
    // anything stray.
    std::optional<std::set<std::string>> phoneAccountsKept() const;
    void sweepStrayPhones();
    // After an erase: deletes what unanswered calls wrote as they land.
    void settleErase(const Done& done, const std::string& notDeleted, bool waiting);
    void noteIdentityCalls(const IdentityCalls& calls);
    // Ends the watch off the GUI thread.
    void stopKeyringWatch();

    Options options_;
    IdentityState identity_;
    PhoneRecord phone_;
    Forgetting forgetting_;
    // The paired phone for the handshakes' look-ups.
    mutable std::mutex phoneMutex_;
    std::optional<PairedPhone> phoneForWorkers_;
    // Shared with the store's thread, used by it alone.
    std::shared_ptr<KeyringCalls> calls_;
    // What the settings say of them.
    IdentityCalls identityCalls_;
    // Set by the store's thread once the identity's deletion, written down
    // as asked, is about to be sent (or an earlier one that may still land
    // stands for it); none once the store answered.
    std::shared_ptr<std::atomic<bool>> deletionSent_;

    // The store's thread, and what tells when the store may have become
    // readable; both closed first at quit.
    std::unique_ptr<KeyringThread> keyring_;
    std::unique_ptr<SecretStore::Watch> keyringWatch_;
    // Declared last: it goes first, and drops what is still queued.
    GuiPost post_;
};

}  // namespace tarnwick
