#pragma once
// Pairing a new phone, from the owner's "Pair iPhone" to the phone saved:
//
//   idle ──show()──▶ (owner authentication) ──▶ open: an offer (300 s) is on
//     ▲                  │ the link cannot pair yet          show, the transports up
//     │                  ▼                                  │ the phone's request
//     │            waitingForLink: the window says why;     ▼
//     │            once the link can pair, the owner is   saving: the store keeps
//     │            asked as above                          the phone ─▶ paired, or
//     └──────── end() (the window closed) ◀──────────────  "not saved"
//
// An owner authentication may also run while a session is open (the owner
// asked again); its refusal leaves the session as it was. A save under way
// when the window closes still ends: the phone it saves is paired and the
// transports stay up for it, so it can always come back.
//
// GUI thread only, except pairStep()'s step, which waits on a handshake's
// worker for the GUI thread's answer. The trust and the authenticator must
// outlive this object.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "Companion/CompanionTrust.h"
#include "Companion/GuiPost.h"
#include "Companion/MacLink.h"
#include "Companion/PairingOffer.h"
#include "Companion/CompanionStatusTypes.h"

namespace tarnwick {

class OwnerAuthenticator;

class PairingSession {
public:
    static constexpr double offerLifetime = 300;
    // The name the listener is advertised under, carried in the invitation.
    static std::string serviceName(const MacIdentity& identity);

    struct Hooks {
        // The machine is locked: nothing opens and no request is taken.
        std::function<bool()> isLocked;
        // Opens the pairing window, or brings it forward.
        std::function<void()> presentWindow;
        // What needsTransports() says may have changed (an offer was made,
        // the window closed, a save failed): whoever runs the transports
        // decides again.
        std::function<void()> transportsNeedChanged;
        // A newly paired phone is saved and is the trust's paired phone now.
        std::function<void(const PairedPhone&)> paired;
        // What the window shows changed.
        std::function<void()> changed;
    };

    // `ownerAuth` none: pairing is refused. `clock`: the offers' wall clock.
    PairingSession(CompanionTrust& trust, OwnerAuthenticator* ownerAuth, std::function<Date()> clock, Hooks hooks);
    PairingSession(const PairingSession&) = delete;
    PairingSession& operator=(const PairingSession&) = delete;

    // Asks the owner to authenticate; only a success opens a session, makes
    // an offer and presents the window. Nothing while locked or while an
    // authentication is open. While the link cannot pair, no password is
    // asked: the window opens and says what is missing.
    void show();
    // A fresh offer replacing any earlier one. Outside a session it makes
    // none; with the window open, it asks the owner as show() does, but
    // never presents the window (the window calls it as it is presented),
    // and while the link cannot pair it leaves the window to say why.
    void begin();
    // The window closed: the offer and the phone just paired go.
    void end();
    // Checks the phone's request against the offer and has the trust save
    // the phone; `done` runs on the GUI thread (at once when the request is
    // refused) with the answer for the phone, or with the offer's
    // CompanionError, pairingOfferUnknown without an offer or while locked,
    // or the store's failure (the earlier phone then stays paired).
    using Done = std::function<void(std::optional<PairAccept>, std::exception_ptr)>;
    void accept(const PairRequest& request, Done done);
    // The step for a handshake admitted now: none without an offer. It runs
    // accept() on the GUI thread and waits for it, or gives up with
    // pairingOfferUnknown once `stop` is requested.
    MacLink::PairStep pairStep(std::stop_token stop);
    // The trust's read of the identity ended, or the machine was unlocked.
    void linkChanged();
    // Everything was unpaired: the identity the offer carries is gone.
    void identityDropped();

    bool isOpen() const { return stage_ == Stage::open; }
    bool isAuthorizing() const { return authorizing_; }
    // An offer is open or a phone is being saved: the new phone must reach us.
    bool needsTransports() const { return offer_.has_value() || saving_ > 0; }
    const std::optional<PairingOffer>& offer() const { return offer_; }
    const std::optional<PairedPhone>& justPaired() const { return justPaired_; }

    // The window's part of the status, computed on every read.
    void fill(CompanionStatus& status) const;

private:
    enum class Stage { idle, waitingForLink, open };

    void askOwner();
    void askFromWindow();
    void authorized(bool authenticated);
    void saved(const PairedPhone& phone, const PairAccept& answer, std::uint64_t session, std::exception_ptr error,
               const Done& done);
    Date now() const;
    // While the phone is being saved its offer is still what the window
    // shows: the outcome replaces it once it is in.
    const PairingOffer* shownOffer() const;
    std::optional<std::string> payload() const;

    CompanionTrust& trust_;
    OwnerAuthenticator* ownerAuth_;
    std::function<Date()> clock_;
    Hooks hooks_;

    Stage stage_ = Stage::idle;
    // Counts the sessions opened, so a save knows whether its own is still open.
    std::uint64_t session_ = 0;
    bool authorizing_ = false;
    // The window was presented and has not closed since.
    bool windowShown_ = false;
    // An offer was made since, and not used by a pairing.
    bool codeWasShown_ = false;
    // Asked for while the identity was still being read.
    bool showWhenStarted_ = false;
    std::optional<PairingOffer> offer_;
    // The offer whose phone is being saved.
    std::optional<PairingOffer> savingOffer_;
    int saving_ = 0;
    std::optional<PairedPhone> justPaired_;
    // The phone whose save the store refused, by its name.
    std::optional<std::string> notSaved_;
    // Declared last: it goes first, and drops what is still queued.
    GuiPost post_;
};

}  // namespace tarnwick
