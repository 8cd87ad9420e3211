#pragma once
// Whom the phone link trusts: the machine's identity and the one paired
// phone, both kept in the secret store, and the phones the owner forgot.
//
// A call into the store that timed out may still land there later. So a new
// phone is saved under an item of its own, and becomes the paired phone only
// once the store confirmed it, by a record in our own settings naming that
// item; an item no record names is never trusted, and is deleted when seen.
// (No record at all names the one item earlier versions kept.) A new identity
// is written again and again as the same one until the store confirms it.
// Every call into the store runs on the store's own thread (it may take
// seconds to answer, or never): the identity is read at start and again
// whenever the store may have become readable; a forgotten phone is written
// down in our own settings first, refused from then on, and its record is
// deleted from the store, retried until the store takes it.
//
// It says what changed through onChange, on the GUI thread: a read of the
// identity ended (identity() is set when it succeeded), or what the status
// shows of it (the keyring needed, an unpairing not finished, the phone
// shown while it is being forgotten).
//
// GUI thread, except storedPhone(). Work for the store holds nothing of this
// object: what the store answers after it is gone is dropped.

#include <QTimer>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
        // record, and between reads of an identity the store would not give
        // (tests).
        double forgetRetryScale = 1.0;
        double keyringRetryScale = 1.0;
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
    bool isStarting() const { return starting_ > 0; }
    // The identity could not be read (no store, a locked one, one that does
    // not answer): the link waits for the keyring, and comes up on its own
    // once it can be read.
    bool needsKeyring() const { return needsKeyring_; }
    // Of those: there is no keyring at all yet (the user has to make one).
    bool hasNoKeyring() const { return needsKeyring_ && noKeyring_; }

    const std::optional<MacIdentity>& identity() const { return identity_; }
    const std::optional<PairedPhone>& pairedPhone() const { return pairedPhone_; }
    // The paired phone with this identifier; any thread (the handshakes').
    std::optional<PairedPhone> storedPhone(const Uuid& id) const;
    // The paired phone, or while a phone is being forgotten, that phone
    // until its forgetting is on disk.
    const std::optional<PairedPhone>& shownPhone() const { return pairedPhone_ ? pairedPhone_ : forgettingShown_; }
    // A forgotten phone's record is not yet deleted from the secret store.
    bool unpairingPending() const { return forgottenCount_ > 0; }
    // ...and a deletion has failed (one that goes through at once is no news).
    bool unpairingPendingShown() const { return forgottenCount_ > 0 && forgetRetries_ > 0; }

    // The paired phone is refused at once and for good: written down first,
    // its record deleted off the GUI thread and retried until the store
    // takes it.
    void forgetPhone();
    // Saves a newly paired phone for the identity `macID`; once the store has
    // it, it is the paired phone. `done` runs on the GUI thread with none, or
    // with the store's failure (the phone paired before stays), or
    // pairingOfferUnknown when the identity was replaced meanwhile (the store
    // deleted the phone again after saving it).
    void savePhone(const PairedPhone& phone, const Uuid& macID, std::function<void(std::exception_ptr)> done);
    // Forgets the phone, drops the identity and deletes both records; then
    // reads a new identity when `startAgain`. `done`, when set, runs on the
    // GUI thread once the store answered, with what it would not delete (""
    // when every record went).
    void unpairAll(bool startAgain, std::function<void(const std::string& notDeleted)> done = {});
    // After the settings were erased: writes back the forgotten phones that
    // unpairAll() could not delete, so they stay refused.
    void keepForgottenRecord();

private:
    struct ForgottenPhone {
        Uuid deviceID;
        double pairedAt = 0;  // seconds since 1970
    };

    void loadIdentity();
    void keyringChanged();
    void identityLoaded(std::optional<MacIdentity> identity, std::optional<PairedPhone> phone,
                        const std::optional<std::string>& account, const std::string& error, bool noKeyring);
    // Runs `work` on the store's own thread, in order, and what it returns
    // (when set) on the GUI thread while this object lives; false when there
    // is no store or no thread for it. `work` must not use this object.
    bool onKeyring(std::function<std::function<void()>(CompanionKeychain&)> work);
    std::vector<ForgottenPhone> forgottenPhones() const;
    void storeForgottenPhones(const std::vector<ForgottenPhone>& phones);
    bool isForgotten(const PairedPhone& phone) const;
    void finishForgetting();
    void forgetAttempted(const std::vector<ForgottenPhone>& attempted, const std::string& error);
    void setPairedPhone(std::optional<PairedPhone> phone);
    void tell(Change change);
    // The phone item the settings name as the paired phone; none when none is.
    std::optional<std::string> namedPhoneAccount() const;
    void namePhoneAccount(const std::optional<std::string>& account);
    void phoneSaved(const PairedPhone& phone, const Uuid& macID, const std::string& account, std::exception_ptr error,
                    const std::shared_ptr<std::function<void(std::exception_ptr)>>& done);
    // Phone items that are neither named nor being saved: deleted, quietly.
    std::set<std::string> phoneAccountsKept() const;
    void sweepStrayPhones();
    // Ends the watch off the GUI thread.
    void stopKeyringWatch();

    Options options_;
    std::optional<MacIdentity> identity_;
    std::optional<PairedPhone> pairedPhone_;
    // The same phone for the handshakes' look-ups.
    mutable std::mutex phoneMutex_;
    std::optional<PairedPhone> phoneForWorkers_;
    // The accounts of the phones whose save has not answered yet.
    std::set<std::string> saving_;
    // A new identity whose write the store has not confirmed; used by the
    // store's thread alone.
    std::shared_ptr<std::optional<MacIdentity>> unconfirmedIdentity_ = std::make_shared<std::optional<MacIdentity>>();

    int starting_ = 0;
    bool needsKeyring_ = false;
    bool noKeyring_ = false;
    // Reading the identity again: after a failure, with a back-off, and at
    // once when the store changed while a read was under way.
    std::unique_ptr<QTimer> identityRetry_;
    std::size_t identityRetries_ = 0;
    bool identityFailureLogged_ = false;
    bool reloadWanted_ = false;
    // Everything was erased without starting again: no identity is read or
    // made until start().
    bool erased_ = false;

    bool forgetQueued_ = false;
    std::size_t forgottenCount_ = 0;
    std::size_t forgetRetries_ = 0;
    // The phone just forgotten, shown until its record is on disk.
    std::optional<PairedPhone> forgettingShown_;
    int forgetsWriting_ = 0;
    // The forgotten phones when everything was unpaired, until the store
    // confirmed their deletion.
    std::vector<ForgottenPhone> erasedForgotten_;

    // The store's thread, and what tells when the store may have become
    // readable; both closed first at quit.
    std::unique_ptr<KeyringThread> keyring_;
    std::unique_ptr<SecretStore::Watch> keyringWatch_;
    // Declared last: it goes first, and drops what is still queued.
    GuiPost post_;
};

}  // namespace tarnwick
