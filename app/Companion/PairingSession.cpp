#include "Companion/PairingSession.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "Companion/CompanionError.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/PrintableText.h"
#include "Logging/AppLog.h"
#include "OwnerAuthenticator.h"

namespace tarnwick {

namespace {

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The store would not keep the phone (as opposed to the pairing having lost
// its identity meanwhile).
bool isStoreFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CompanionKeychain::Failure&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

PairingSession::PairingSession(CompanionTrust& trust, OwnerAuthenticator* ownerAuth, std::function<Date()> clock,
                               Hooks hooks)
    : trust_(trust), ownerAuth_(ownerAuth), clock_(std::move(clock)), hooks_(std::move(hooks)) {}

Date PairingSession::now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

void PairingSession::show() {
    if (hooks_.isLocked() || authorizing_) return;
    if (trust_.isErased()) {
        // The application's data is being deleted and it quits next.
        AppLog::write("companion: pairing refused while the phone link is erased");
        return;
    }
    if (trust_.isStarting()) {
        // Asked for once the identity is in: without it no offer can be made.
        showWhenStarted_ = true;
        return;
    }
    if (!trust_.identity()) {
        // No password is asked for a pairing that cannot happen: the window
        // says what is missing, and pairing starts once the link can pair.
        if (stage_ != Stage::open) stage_ = Stage::waitingForLink;
        windowShown_ = true;
        hooks_.presentWindow();
        return;
    }
    askOwner();
}

void PairingSession::askOwner() {
    if (!ownerAuth_) {
        AppLog::write("companion: pairing not authorized (owner authentication unavailable)");
        return;
    }
    authorizing_ = true;
    // The window says that a code comes once the owner said yes.
    hooks_.changed();
    const std::string reason = trust_.shownPhone() ? "pair a different iPhone" : "pair an iPhone";
    QPointer<QObject> alive(post_.context());
    ownerAuth_->authenticate(reason, [this, alive](bool authenticated) {
        if (alive) authorized(authenticated);
    });
}

void PairingSession::authorized(bool authenticated) {
    authorizing_ = false;
    if (authenticated && !hooks_.isLocked() && !trust_.identity()) {
        // Everything was unpaired while the owner was asked: the window says
        // why no code comes, and the owner is asked again once one can.
        stage_ = Stage::waitingForLink;
        windowShown_ = true;
        hooks_.presentWindow();
        return;
    }
    if (authenticated && !hooks_.isLocked()) {
        if (stage_ != Stage::open) ++session_;
        stage_ = Stage::open;
        windowShown_ = true;
        begin();
        hooks_.presentWindow();
        return;
    }
    AppLog::write(std::string("companion: pairing not authorized (") +
                  (authenticated ? "denied" : "owner not authenticated") + ")");
    hooks_.changed();
}

void PairingSession::linkChanged() {
    if (trust_.isStarting()) return;
    if (std::exchange(showWhenStarted_, false)) {
        QTimer::singleShot(0, post_.context(), [this] { show(); });
        return;
    }
    // The window said the link cannot pair; now it can: pairing goes on as
    // opening the window would have started it (once the machine is
    // unlocked, when it is locked now).
    if (stage_ == Stage::waitingForLink && windowShown_ && trust_.identity() && !hooks_.isLocked()) {
        stage_ = Stage::idle;
        show();
    }
}

void PairingSession::begin() {
    if (stage_ != Stage::open) {
        // Reachable by anything that holds the provider: no offer outside a
        // session the owner opened. From the window ("Show a New Code" after
        // the owner declined), the owner is asked again.
        if (windowShown_) {
            askFromWindow();
            return;
        }
        AppLog::write("companion: pairing refused outside a pairing session");
        return;
    }
    const auto& identity = trust_.identity();
    if (!identity || hooks_.isLocked()) return;
    justPaired_.reset();
    savingOffer_.reset();
    notSaved_.reset();
    offer_.emplace(*identity, serviceName(*identity), now(), offerLifetime);
    codeWasShown_ = true;
    hooks_.transportsNeedChanged();
    hooks_.changed();
}

void PairingSession::askFromWindow() {
    // The window is up and asked for a code: this never presents it again,
    // since presenting it is what asks for a code when none is shown.
    if (hooks_.isLocked() || authorizing_) return;
    if (trust_.isStarting()) {
        stage_ = Stage::waitingForLink;
        return;
    }
    // The window says why the link cannot pair, and pairing goes on once
    // it can (linkChanged()).
    if (!trust_.identity()) {
        stage_ = Stage::waitingForLink;
        return;
    }
    askOwner();
}

void PairingSession::identityDropped() {
    // An offer carries the identity that went: no phone can pair with it.
    // The window stays and goes on once the new identity is in.
    offer_.reset();
    justPaired_.reset();
    notSaved_.reset();
    codeWasShown_ = false;
    if (windowShown_) stage_ = Stage::waitingForLink;
    hooks_.transportsNeedChanged();
    hooks_.changed();
}

void PairingSession::end() {
    stage_ = Stage::idle;
    windowShown_ = false;
    codeWasShown_ = false;
    showWhenStarted_ = false;
    offer_.reset();
    savingOffer_.reset();
    justPaired_.reset();
    notSaved_.reset();
    // A save under way keeps them up: the phone it pairs must reach us again.
    hooks_.transportsNeedChanged();
    hooks_.changed();
}

std::string PairingSession::serviceName(const MacIdentity& identity) {
    std::string id = identity.deviceID.string().substr(0, 8);
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
    return "Tarnwick-" + id;
}

void PairingSession::accept(const PairRequest& request, Done done) {
    const auto& identity = trust_.identity();
    if (!identity || !offer_ || hooks_.isLocked()) {
        done(std::nullopt, std::make_exception_ptr(CompanionError::pairingOfferUnknown()));
        return;
    }
    // The copy takes the attempt's bookkeeping (used, failed attempts) either
    // way; an exhausted offer is dropped so no further guess is checked.
    PairingOffer offer = *offer_;
    std::optional<PairingOffer::Accepted> accepted;
    try {
        accepted = offer.accept(request, *identity, now());
    } catch (...) {
        if (offer.isExhausted())
            offer_.reset();
        else
            offer_ = offer;
        hooks_.changed();
        done(std::nullopt, std::current_exception());
        return;
    }
    // The offer is used: no second request is checked against it while the
    // phone is being saved.
    savingOffer_ = std::move(offer_);
    offer_.reset();
    ++saving_;
    // Saved by the secret store's thread; the phone is paired (and the
    // window says so) only once the store has it.
    const PairedPhone phone = accepted->phone;
    const PairAccept answer = accepted->accept;
    const std::uint64_t session = session_;
    trust_.savePhone(phone, identity->deviceID, [this, phone, answer, session, done](std::exception_ptr error) {
        saved(phone, answer, session, error, done);
    });
}

void PairingSession::saved(const PairedPhone& phone, const PairAccept& answer, std::uint64_t session,
                           std::exception_ptr error, const Done& done) {
    --saving_;
    savingOffer_.reset();
    const bool ownSession = stage_ == Stage::open && session == session_;
    if (error) {
        // Nothing else changes: a phone paired before stays paired.
        if (isStoreFailure(error)) {
            AppLog::write("companion: pairing not saved (" + describe(error) + ")");
            if (ownSession) notSaved_ = printableText(phone.name);
        }
        hooks_.changed();
        hooks_.transportsNeedChanged();
        done(std::nullopt, error);
        return;
    }
    if (ownSession) {
        justPaired_ = phone;
        // Its code was used, not let run out: once this phone is gone the
        // window offers a code afresh.
        codeWasShown_ = false;
    }
    AppLog::write("companion: paired " + printableText(phone.name) + " " + phone.deviceID.string());
    hooks_.paired(phone);
    hooks_.changed();
    done(answer, nullptr);
}

MacLink::PairStep PairingSession::pairStep(std::stop_token stop) {
    // Only a connection admitted while an offer is open may pair.
    if (!offer_) return {};
    return [this, post = post_.handle(), stop](const PairRequest& request) -> PairAccept {
        struct Answer {
            std::mutex mutex;
            std::condition_variable_any ready;
            std::optional<PairAccept> accept;
            std::exception_ptr error;
            bool done = false;
        };
        auto answer = std::make_shared<Answer>();
        post([this, answer, request] {
            accept(request, [answer](std::optional<PairAccept> accept, std::exception_ptr error) {
                {
                    std::lock_guard lock(answer->mutex);
                    answer->accept = std::move(accept);
                    answer->error = error;
                    answer->done = true;
                }
                answer->ready.notify_all();
            });
        });
        std::unique_lock lock(answer->mutex);
        // The GUI thread may be joining this worker: a stop must not wait for
        // an answer it will never give.
        if (!answer->ready.wait(lock, stop, [&] { return answer->done; })) throw CompanionError::pairingOfferUnknown();
        if (answer->error) std::rethrow_exception(answer->error);
        return *answer->accept;
    };
}

const PairingOffer* PairingSession::shownOffer() const {
    if (offer_) return &*offer_;
    return savingOffer_ ? &*savingOffer_ : nullptr;
}

std::optional<std::string> PairingSession::payload() const {
    const PairingOffer* offer = shownOffer();
    if (!offer || offer->isExhausted()) return std::nullopt;
    try {
        offer->invitation().validate(now());
        return offer->invitation().urlString();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void PairingSession::fill(CompanionStatus& status) const {
    // "Paired" lasts as long as the phone is paired: not once it is
    // unpaired, or everything is being erased.
    const auto& paired = trust_.pairedPhone();
    const bool stillPaired = justPaired_ && paired && paired->deviceID == justPaired_->deviceID;
    status.pairingPhase = stillPaired ? PairingPhase::succeeded : PairingPhase::showingCode;
    status.pairingAwaitingOwner = authorizing_;
    status.pairingCodeWasShown = codeWasShown_;
    status.pairingPayload = payload();
    const PairingOffer* offer = shownOffer();
    status.pairingCode = offer ? std::optional(offer->invitation().verificationCode()) : std::nullopt;
    status.pairingExpiresAt =
        offer ? std::optional(dateFromUnixSeconds(static_cast<double>(offer->invitation().expiresAt))) : std::nullopt;
    status.pairingNotSaved = notSaved_;
}

}  // namespace tarnwick
