#pragma once
// The desktop's end of the link to the paired phone: the registry of
// established sessions, the dispatch of what the phone sends, what the
// desktop sends on its own, the unlock authority, the two transports (the
// network listener and the Bluetooth LE peripheral), the walk-away monitor
// and the status the panel and the settings show. Whom it trusts (the
// identity, the paired phone, the forgotten ones, all in the secret store) is
// CompanionTrust's; pairing a new phone is PairingSession's; new connections
// are admitted and handshaken by a HandshakeRunner, which hands over an
// established session. Made with the unlock and lock closures, started at
// launch, told about lock changes.
//
// Every field lives on the GUI thread. Each registered session gets a reader
// thread that waits for its records and only posts to the GUI thread, where
// everything is decided; the posts go through a GuiPost owned by the
// controller, so work that arrives after the controller is gone is dropped.
// Each registered session also gets a sender thread that encodes, seals and
// writes what the GUI thread hands it, in order: every message to a phone
// goes that way. A session being closed lets its sender finish on its own;
// the controller joins them before it goes. The secret store is used on a
// thread of its own (it may take seconds to answer): start() returns at once
// and the link comes up once the identity is in.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "Alerts/AlertSources.h"
#include "Companion/BluetoothPeripheral.h"
#include "Companion/CompanionLinkState.h"
#include "Companion/CompanionListener.h"
#include "Companion/CompanionOutbox.h"
#include "Companion/CompanionTrust.h"
#include "Companion/DeviceIdentity.h"
#include "Companion/GuiPost.h"
#include "Companion/HandshakeRunner.h"
#include "Companion/MacLink.h"
#include "Companion/PairedDevices.h"
#include "Companion/PairingOffer.h"
#include "Companion/PairingSession.h"
#include "Companion/SecureSession.h"
#include "Companion/SerialQueue.h"
#include "Companion/ServiceDiscovery.h"
#include "Companion/TransportKind.h"
#include "Companion/UnlockAuthority.h"
#include "Companion/UnlockVerification.h"
#include "Companion/WalkAwayMonitor.h"
#include "Defaults.h"
#include "IntruderPhoto.h"
#include "MenuBar/StatusProviders.h"
#include "Message.h"
#include "SecretStore.h"
#include "Uuid.h"

namespace tarnwick {

class Defaults;
class OwnerAuthenticator;

// Where the link keeps its secrets and how it is reached.
struct CompanionLink {
    // None: no secret store, so the companion stays off.
    std::shared_ptr<SecretStore> secrets;
    // None: the listener is not advertised.
    std::shared_ptr<ServiceDiscovery> discovery;
    // Listen on the loopback interface only, unadvertised (tests).
    bool loopbackOnly = false;
    // How long a handshake and its steps may take, and how refusals are
    // written down.
    HandshakeRunner::Limits handshakes;
    std::function<std::string()> hostName;
    // The time the outboxes are kept by.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // Builds the platform's Bluetooth LE peripheral when the transports
    // start. None: the phone reaches the link over the network only.
    BluetoothPeripheral::ManagerFactory bluetooth;
    // Where the companion's settings (walk-away among them) are kept.
    // None: in memory for this run.
    std::shared_ptr<Defaults> defaults;
    // What the walk-away monitor reads and plays. None: idle time unknown
    // (nothing holds a lock back) and silence.
    UserIdleTime* userIdle = nullptr;
    SystemSounds* sounds = nullptr;
    // The monitor's clocks (tests); none: the system's.
    std::optional<WalkAwayMonitor::Clock> walkAwayClock;
    // Proves the owner before pairing opens; none: pairing is refused.
    // Must outlive the controller.
    OwnerAuthenticator* ownerAuth = nullptr;
    // The wall clock of pairing offers; none: the system clock.
    std::function<Date()> pairingClock;
    // Scale the waits between attempts to delete a forgotten phone's
    // record, and between reads of an identity the store would not give
    // (tests).
    double forgetRetryScale = 1.0;
    double keyringRetryScale = 1.0;
    // How long, in seconds, the store may still carry out a call it did not
    // answer in time.
    double unansweredBound = 30;
};

class CompanionController final : public CompanionStatusProviding, public AlertPublishing {
public:
    struct PendingIntruderPhoto {
        Uuid photoID;
        std::chrono::system_clock::time_point capturedAt;
        int failedAttempts = 0;
        std::filesystem::path fileURL;
    };

    using Link = CompanionLink;

    // The walk-away delays offered, in seconds; a stored one outside them
    // reads as 10.
    static constexpr int walkAwayDelays[] = {5, 10, 30, 60};

    CompanionController(std::function<bool(const UnlockVerification&)> requestUnlock, std::function<void()> lockNow,
                        Link link = {});
    ~CompanionController() override;

    // The stored status with the pairing offer's values read afresh.
    CompanionStatus companionStatus() const override;

    // The operation given at construction, for the phone's verified unlock:
    // true when the machine unlocked.
    bool requestUnlock(const UnlockVerification& verification) const {
        return requestUnlock_ && requestUnlock_(verification);
    }

    // Whether the desktop session itself is locked; nullopt when that cannot
    // be read, which counts as locked (phone controls are refused then).
    std::function<std::optional<bool>()> isMacOSScreenLocked = [] { return std::optional<bool>(false); };
    std::function<void()> presentPairingWindow;
    // Every phone message the controller does not handle itself, with a
    // reply that reaches the phone only while its session lasts.
    std::function<void(const Message&, TransportKind, std::function<void(const Message&)> reply)> messageHandler;
    std::function<void(bool)> onTrackpadActiveChange;
    // The desktop's text focus, sent to a phone that opens its trackpad.
    std::function<TextInputFocus()> currentTextFocus;
    // Whether the phone may unlock this machine; switching it off withdraws
    // every challenge still outstanding.
    bool unlockWithFaceID() const { return unlockWithFaceID_; }
    void setUnlockWithFaceID(bool on) override;

    void setLockWhenWalkingAway(bool on) override;
    void setWalkAwayDistance(WalkAwayDistance distance) override;
    void setWalkAwayHoldWhileActive(bool on) override;
    void setWalkAwayDelay(int seconds) override;
    void recordWalkAwayCalibration() override;
    void cancelWalkAwayCalibration() override;

    void start();
    void setLocked(bool locked);
    void publishIntruderPhoto(const PendingIntruderPhoto& photo);
    // Without a paired phone the alert is dropped.
    void publish(const Alert& alert) override;
    // Tells every phone, forgets the phone and deletes both secret items;
    // then starts afresh with a new identity unless told not to (erasing
    // everything before the application quits).
    void unpairAll(bool startAgain = true);
    // "Delete app data": unpairAll() without starting again, and `done` runs
    // on the GUI thread once the secret store answered, with what it would
    // not delete ("" when every record went). The forgotten phone's record
    // in the settings is what keeps the phone out until then; a caller that
    // erases the settings while something was not deleted writes it back
    // with keepForgottenRecord().
    void eraseAll(std::function<void(const std::string& notDeleted)> done);
    void keepForgottenRecord();
    // The phone is refused at once and for good: written down in our own
    // settings first, its secret-store record deleted off the GUI thread and
    // retried until the store takes it (see unpairingPending()).
    void forgetPhone();
    // The identity is still being read from the secret store.
    bool isStarting() const { return trust_->isStarting(); }
    // The identity could not be read (no store, a locked one, one that does
    // not answer): the phone link waits for the keyring, and comes up on its
    // own once it is unlocked (or made).
    bool needsKeyring() const { return trust_->needsKeyring(); }
    // A forgotten phone's record, or the identity of an unpairing, is not yet
    // deleted from the secret store.
    bool unpairingPending() const { return trust_->unpairingPending(); }

    bool isLocked() const { return locked_; }
    std::optional<std::chrono::system_clock::time_point> lockedSince() const { return lockedSince_; }
    bool hasIdentity() const { return trust_->identity().has_value(); }
    const std::optional<MacIdentity>& identity() const { return trust_->identity(); }
    const std::optional<PairedPhone>& pairedPhone() const { return trust_->pairedPhone(); }
    // The listener's port once it listens.
    std::optional<std::uint16_t> listeningPort() const { return port_; }
    // The sessions registered now (not those still saying goodbye).
    std::size_t sessionCount() const;
    // As of the last refresh: when a session opens or ends, on start, on
    // pairing and forgetting.
    const PhoneLinkState& linkState() const { return linkState_; }
    Status currentStatus() const;

    // Admission of one new connection (GUI thread).
    void handle(std::shared_ptr<FrameConnection> connection);

    // ---- What the desktop sends on its own ----------------------------------
    // Every send is encoded, sealed and written on the session's own sender
    // thread, in the order it was asked for; a session's first message is
    // its status, then whatever waited in the outboxes.

    // The metrics and agents of every status; none: no metrics, no agents.
    std::function<std::pair<Status::Metrics, std::vector<Status::Agent>>()> statusContent;
    // Fills in the rest of every status.
    std::function<void(Status&)> completeStatus;
    // Agent approvals go to the phone (stored under
    // "companion.sendsApprovalsToPhone", on by default).
    bool sendsApprovalsToPhone() const { return sendsApprovalsToPhone_; }
    void setSendsApprovalsToPhone(bool on);
    // A phone is paired and at least one of its sessions is open.
    bool isPhoneReachable() const { return pairedPhone().has_value() && sessionCount() > 0; }

    // A fresh status on every open session; a failed send is dropped.
    void broadcastStatus();
    // On every open session; lost when none is open.
    void publish(const AgentEvent& event);
    // To the sessions whose phone announced remote input and has its
    // trackpad open.
    void publishTextFocus(const TextInputFocus& focus);
    std::size_t queuedAlerts() const { return alertOutbox_.size(); }
    std::size_t queuedPhotos() const { return photoOutbox_.size(); }
    // The walk-away settings (also written through the provider). Each write
    // is stored and reconfigures the monitor, also when the value is the
    // same; observers hear only of a change.
    std::optional<WalkAwayThresholds> walkAwayCustomThresholds() const { return walkAwayCustom_; }
    void setWalkAwayCustomThresholds(std::optional<WalkAwayThresholds> thresholds);
    // Lives as long as the controller; only its configuration changes.
    WalkAwayMonitor& walkAway() { return *walkAway_; }
    // Whether the Bluetooth transport runs.
    bool bluetoothRunning() const { return bluetooth_ != nullptr; }
    // ---- Pairing (PairingSession) ----
    // Asks the owner to authenticate; only a success opens a pairing session,
    // makes an offer and presents the pairing window. Nothing while locked or
    // while an authentication is open.
    void showPairing() { pairing_->show(); }
    // A fresh offer (300 s) replacing any earlier one, with the transports up.
    // Reachable by anything that holds the provider, so it makes none outside
    // a pairing session that the owner opened.
    void beginPairing() override { pairing_->begin(); }
    // Ends the pairing session: drops the offer and the phone just paired;
    // the transports stop unless a phone is paired or being saved.
    void endPairing() { pairing_->end(); }
    void cancelPairing() override { endPairing(); }
    void unpair() override { unpairAll(); }
    using PairingDone = PairingSession::Done;
    void acceptPairing(const PairRequest& request, PairingDone done) { pairing_->accept(request, std::move(done)); }

    bool isPairingSessionOpen() const { return pairing_->isOpen(); }
    bool isAuthorizingPairing() const { return pairing_->isAuthorizing(); }
    const std::optional<PairingOffer>& pairingOffer() const { return pairing_->offer(); }
    const std::optional<PairedPhone>& justPaired() const { return pairing_->justPaired(); }

private:
    // Everything kept of one established session, from its registration
    // until its reader has returned and its sender has finished.
    struct SessionEntry {
        enum class Stage {
            // Registered: counted in the status, sent what the desktop sends.
            serving,
            // Closed, or saying goodbye: nothing more is given to it, and
            // what its reader still posts is dispatched until it returns.
            closing,
            // Its reader returned; kept only until its sender has finished.
            ended,
        };
        std::shared_ptr<SecureSession> session;
        Stage stage = Stage::serving;
        // Waits for the session's records and posts them here; joined once
        // the session ended.
        std::jthread reader;
        // Encodes, seals and writes what the GUI thread hands it, in order;
        // made on first use. Once retired it is given nothing more, and goes
        // when it has finished what it had.
        std::unique_ptr<SerialQueue> sender;
        bool senderRetiring = false;
        // Its Unpair is still being written: the transports it goes over
        // stay up until it has been handed on.
        bool farewellInFlight = false;
        // What its phone announced, and whether its trackpad is open.
        bool probeCapable = false, controlsCapable = false, inputCapable = false, trackpadActive = false;

        bool serving() const { return stage == Stage::serving; }
    };

    // The registered session's entry; none for a session closing or gone.
    SessionEntry* servingEntry(SecureSession* session);
    // The trust's read of the identity ended, in success or not.
    void identityRead();
    void unpairEverything(bool startAgain, std::function<void(const std::string&)> done);
    // The transports run for the paired phone, for a phone being paired
    // (an offer open or a save under way), and while an Unpair is still
    // being written over them.
    bool transportsNeeded() const;
    // Starts or stops the transports as transportsNeeded() says; nothing
    // else starts or stops them, but the destructor.
    void updateTransports();
    void startTransports();
    void stopTransports();
    void closeAllSessions();
    // A newly paired phone is saved: what the earlier phone had goes.
    void paired();
    void refreshStatus();
    // Applies `change` to the stored settings, recomputes what follows from
    // the link and the walk-away monitor, and tells observers of a change.
    void changeStatus(const std::function<void(CompanionStatus&)>& change);
    void deriveStatus(CompanionStatus& next);
    // A handshake ended in this session: registered when its peer is the
    // paired phone, with a reader thread of its own.
    void established(std::shared_ptr<SecureSession> session);
    void sessionEnded(const std::shared_ptr<SecureSession>& session, const std::string& error);
    void dispatch(const Message& m, const std::shared_ptr<SecureSession>& s);
    void issueChallenge(SecureSession& s);
    void verify(const UnlockResponse& r, SecureSession& s, const PairedPhone& phone);
    void setTrackpad(bool active, SessionEntry& entry);
    bool anyTrackpadActive() const;
    void startBluetooth();
    void stopBluetooth();
    void readWalkAwaySettings();
    void configureWalkAway();
    void walkAwayChanged();
    void walkAwayLock();
    std::vector<WalkAwayMonitor::Session> walkAwaySessions();
    WalkAwayMonitor::Session walkAwaySession(const std::shared_ptr<SecureSession>& session);

    // Outbound.
    std::shared_ptr<SecureSession> preferredSession() const;
    // `done` runs on the GUI thread with whether the message went out.
    void sendLater(const std::shared_ptr<SecureSession>& session, Message message,
                   std::function<void(bool sent)> done = {});
    void sendIgnoringFailure(SecureSession& session, const Message& message);
    void sendPhoto(const PendingIntruderPhoto& photo, const std::shared_ptr<SecureSession>& session);
    void sendPhotoParts(const PendingIntruderPhoto& photo, const std::shared_ptr<SecureSession>& session,
                        std::vector<IntruderPhoto> parts, std::size_t bytes);
    void flushOutbox(const std::shared_ptr<SecureSession>& session);
    // None when no thread could be made for it; the session is then closed.
    SerialQueue* senderFor(const std::shared_ptr<SecureSession>& session);
    // Lets the session's sender finish what it was given (then close the
    // session, when asked) on its own, without the GUI thread waiting for it.
    void retireSender(SessionEntry& entry, bool closeAfterSends);
    // The retired sender has finished: it goes, and so does its entry once
    // its reader has returned.
    void senderRetired(SecureSession* session);
    // Drops the entry once neither its reader nor its sender is left.
    void dropEntryWhenDone(std::map<SecureSession*, SessionEntry>::iterator it);
    static bool storedSendsApprovalsToPhone(const Defaults* defaults);

    std::function<bool(const UnlockVerification&)> requestUnlock_;
    std::function<void()> lockNow_;
    Link link_;
    CompanionStatus status_;
    bool locked_ = false;
    std::optional<std::chrono::system_clock::time_point> lockedSince_;
    bool loggedLockedPointer_ = false;
    bool unlockWithFaceID_ = true;
    // What the UI shows: the switch once it is on disk.
    bool unlockWithFaceIDShown_ = true;
    std::shared_ptr<Defaults> defaults_;

    // The identity, the paired phone and the forgotten ones, in the secret
    // store; closed (boundedly) first by the destructor.
    std::unique_ptr<CompanionTrust> trust_;
    std::optional<UnlockAuthority> authority_;
    std::unique_ptr<PairingSession> pairing_;

    std::unique_ptr<CompanionListener> listener_;
    std::optional<std::uint16_t> port_;
    // The handshakes of new connections; stopped (and its workers joined)
    // by the destructor before the trust they look the phone up in goes.
    std::unique_ptr<HandshakeRunner> handshakes_;
    // Every established session until its reader and its sender are done;
    // the registered ones are those serving. Emptied by the destructor.
    std::map<SecureSession*, SessionEntry> sessions_;
    std::optional<std::chrono::system_clock::time_point> lastSeen_;
    PhoneLinkState linkState_;

    // Outbound: what waits for the next session.
    CompanionOutbox<Alert> alertOutbox_{10, 3600};
    CompanionOutbox<PendingIntruderPhoto> photoOutbox_{3, 1800};
    bool sendsApprovalsToPhone_ = true;

    // The Bluetooth transport while it runs; its callbacks come on its own
    // queue and reach this object only through post_.
    std::shared_ptr<BluetoothPeripheral> bluetooth_;
    // What it last said of the desktop's Bluetooth; unknown while it is not
    // running.
    WalkAwayDetector::BluetoothState bluetoothState_ = WalkAwayDetector::BluetoothState::unknown;
    std::unique_ptr<UserIdleTime> unknownIdle_;
    std::unique_ptr<SystemSounds> silence_;
    std::optional<WalkAwayThresholds> walkAwayCustom_;
    std::unique_ptr<WalkAwayMonitor> walkAway_;

    // Every post to the GUI thread; closed first by the destructor, and
    // declared last, so it goes first and drops what is still queued.
    GuiPost post_;
};

}  // namespace tarnwick
