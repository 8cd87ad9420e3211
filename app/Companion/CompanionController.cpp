#include "Companion/CompanionController.h"

#include <unistd.h>

#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <condition_variable>

#include "Companion/CompanionError.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/CompanionPolicy.h"
#include "Companion/LinkFrame.h"
#include "Companion/MacLink.h"
#include "Companion/PrintableText.h"
#include "Logging/AppLog.h"
#include "OwnerAuthenticator.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryUserIdleTime.h"

namespace tarnwick {

namespace {

const char* name(TransportKind t) {
    return kTransportKindTexts.text(t);
}
const char* name(MessageKind k) {
    return kMessageKindTexts.text(k);
}

std::string systemHostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "Mac";
}

// The actions whose outcome the phone shows, with what it shows them about.
std::optional<std::pair<ActionResult::Kind, std::string>> resultKind(const Action& action) {
    if (const auto* a = action.as<Action::OpenApp>()) return std::pair{ActionResult::Kind::openApp, a->bundleID};
    if (const auto* a = action.as<Action::RunShortcut>()) return std::pair{ActionResult::Kind::runShortcut, a->name};
    if (const auto* a = action.as<Action::DimDisplay>())
        return std::pair{ActionResult::Kind::dimDisplay, std::string(a->dimmed ? "on" : "off")};
    return std::nullopt;
}

namespace keys {
constexpr const char* lockWhenWalkingAway = "companion.lockWhenWalkingAway";
constexpr const char* walkAwayDistance = "companion.walkAwayDistance";
constexpr const char* walkAwayHoldWhileActive = "companion.walkAwayHoldWhileActive";
constexpr const char* walkAwayDelay = "companion.walkAwayDelay";
constexpr const char* walkAwayCustom = "companion.walkAwayCustom";
constexpr const char* unlockWithFaceID = "companion.unlockWithFaceID";
}  // namespace keys

// The detector's fixed timings around the user's four settings.
WalkAwayConfiguration walkAwayConfiguration(bool enabled, WalkAwayThresholds thresholds, double delay,
                                            bool holdWhileActive) {
    return WalkAwayConfiguration(enabled, thresholds, delay, 15, holdWhileActive, 20, 5, 2, 8, 4, 8, 30, 3, 120);
}

WalkAwayDetector::BluetoothState walkAwayState(GattPowerState state) {
    switch (state) {
        case GattPowerState::poweredOn:
            return WalkAwayDetector::BluetoothState::on;
        case GattPowerState::poweredOff:
            return WalkAwayDetector::BluetoothState::off;
        case GattPowerState::unsupported:
        case GattPowerState::unauthorized:
            return WalkAwayDetector::BluetoothState::unavailable;
        default:
            return WalkAwayDetector::BluetoothState::unknown;
    }
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

Message refusedUnlock(UnlockRefusal refusal, std::optional<Uuid> challengeID = std::nullopt) {
    return UnlockResult{std::move(challengeID), false, refusal};
}

}  // namespace

CompanionController::CompanionController(std::function<bool(const UnlockVerification&)> requestUnlock,
                                         std::function<void()> lockNow, Link link)
    : requestUnlock_(std::move(requestUnlock)),
      lockNow_(std::move(lockNow)),
      link_(std::move(link)),
      sendsApprovalsToPhone_(storedSendsApprovalsToPhone(link_.defaults.get())),
      context_(std::make_unique<QObject>()) {
    gate_ = std::make_shared<CallbackGate>();
    gate_->owner = this;
    HandshakeRunner::Hooks hooks;
    hooks.identity = [this] { return identity_; };
    hooks.pairStep = [this](std::stop_token stop) {
        // Only a connection admitted while an offer is open may pair.
        return pairingOffer_ ? pairStep(std::move(stop)) : MacLink::PairStep{};
    };
    hooks.storedPhone = [this](const Uuid& id) { return storedPhone(id); };
    hooks.established = [this](std::shared_ptr<SecureSession> session) { established(std::move(session)); };
    handshakes_ = std::make_unique<HandshakeRunner>(
        HandshakeRunner::Limits{link_.handshakeLimitSeconds, link_.handshakeStepSeconds, link_.firstFrameSeconds},
        std::move(hooks));
    defaults_ = link_.defaults ? link_.defaults : std::make_shared<MemoryDefaults>();
    UserIdleTime* idle = link_.userIdle;
    if (!idle) {
        auto unknown = std::make_unique<MemoryUserIdleTime>();
        unknown->seconds = std::nullopt;
        unknownIdle_ = std::move(unknown);
        idle = unknownIdle_.get();
    }
    SystemSounds* sounds = link_.sounds;
    if (!sounds) {
        silence_ = std::make_unique<MemorySystemSounds>();
        sounds = silence_.get();
    }
    readWalkAwaySettings();
    unlockWithFaceID_ = defaults_->boolValue(keys::unlockWithFaceID).value_or(true);
    unlockWithFaceIDShown_ = unlockWithFaceID_;
    forgottenCount_ = forgottenPhones().size();
    walkAway_ = std::make_unique<WalkAwayMonitor>(
        walkAwayConfiguration(false, WalkAwayThresholds::medium(), 10, true), *idle, *sounds, nullptr,
        link_.walkAwayClock ? *link_.walkAwayClock : WalkAwayMonitor::systemClock());
    // The monitor lives inside this object and its ticker ends with it, so
    // the hooks may hold the controller plainly.
    walkAway_->bluetoothSessions = [this] { return walkAwaySessions(); };
    walkAway_->isPaired = [this] { return pairedPhone_.has_value(); };
    walkAway_->isLocked = [this] { return locked_; };
    walkAway_->lock = [this] { walkAwayLock(); };
    walkAway_->onCalibrated = [this](const WalkAwayThresholds& thresholds) {
        setWalkAwayCustomThresholds(thresholds);
        setWalkAwayDistance(WalkAwayDistance::custom);
    };
    walkAway_->onChange = [this] { walkAwayChanged(); };
    configureWalkAway();
}

CompanionController::~CompanionController() {
    {
        std::lock_guard lock(gate_->mutex);
        gate_->owner = nullptr;
    }
    // Bounded, for a quit: what the secret store was given and has not
    // started is dropped (a forgotten phone's deletion is retried at the next
    // start from its record in the settings; a pairing not yet saved was
    // never shown as done), and a call that hangs is left to end on its own.
    keyringWatch_.reset();
    if (keyring_) {
        if (const std::size_t dropped = keyring_->close(KeyringThread::kQuitBound))
            AppLog::write("companion: " + std::to_string(dropped) + " secret store calls dropped at quit");
    }
    if (bluetooth_) {
        bluetooth_->stop();
        bluetooth_->sync();
    }
    bluetooth_.reset();
    // The listener, the handshakes and the readers call back into this
    // object: all end before any field goes.
    if (listener_) listener_->stop();
    listener_.reset();
    handshakes_.reset();
    for (auto& [key, reader] : readers_) {
        reader.thread.request_stop();
        reader.session->close();
    }
    // Their connections are closed: what they still hold fails fast.
    for (auto& [id, retired] : retired_) retired.session->close();
    retired_.clear();
    senders_.clear();
    readers_.clear();
}

void CompanionController::post(std::function<void()> work) {
    QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

void CompanionController::start() {
    if (!link_.secrets) {
        AppLog::write("companion: identity unavailable (no secret store); companion link disabled");
        needsKeyring_ = true;
        refreshStatus();
        return;
    }
    if (!keyringWatch_) {
        // An unlock, or a service that comes (back), may make the identity
        // readable: it is read again at once.
        std::weak_ptr<CallbackGate> gate = gate_;
        keyringWatch_ =
            link_.secrets->watch([gate] { postVia(gate, [](CompanionController& self) { self.keyringChanged(); }); });
    }
    loadIdentity();
}

void CompanionController::postVia(const std::weak_ptr<CallbackGate>& gate,
                                  std::function<void(CompanionController&)> work) {
    const auto g = gate.lock();
    if (!g) return;
    std::lock_guard lock(g->mutex);
    if (CompanionController* self = g->owner) self->post([self, work = std::move(work)] { work(*self); });
}

void CompanionController::loadIdentity() {
    const std::string host = link_.hostName ? link_.hostName() : systemHostName();
    ++starting_;
    reloadWanted_ = false;
    // The secret store may take seconds to answer (or to time out): the rest
    // of the application starts meanwhile, and the link once the identity is in.
    const bool queued = onKeyring([name = host.empty() ? std::string("Mac") : host](CompanionKeychain& keychain) {
        std::optional<MacIdentity> identity;
        std::optional<PairedPhone> phone;
        std::string error;
        try {
            identity = keychain.loadOrCreateIdentity(name);
            phone = keychain.pairedPhone();
        } catch (const std::exception& e) {
            error = e.what();
        }
        return [identity = std::move(identity), phone = std::move(phone), error](CompanionController& self) mutable {
            self.identityLoaded(std::move(identity), std::move(phone), error);
        };
    });
    if (!queued) identityLoaded(std::nullopt, std::nullopt, "no thread for the secret store");
}

void CompanionController::keyringChanged() {
    if (identity_) return;
    if (starting_ > 0) {
        // Read again once the read under way is back.
        reloadWanted_ = true;
        return;
    }
    identityRetry_.reset();
    loadIdentity();
}

void CompanionController::identityLoaded(std::optional<MacIdentity> identity, std::optional<PairedPhone> phone,
                                         const std::string& error) {
    --starting_;
    const bool showPairingNow = std::exchange(showPairingWhenStarted_, false) && starting_ == 0;
    if (showPairingNow) QTimer::singleShot(0, context_.get(), [this] { showPairing(); });
    if (!identity) {
        // Written down once until the link comes up, not at every retry.
        if (!std::exchange(identityFailureLogged_, true))
            AppLog::write("companion: identity unavailable (" + error + "); companion link disabled");
        // Locked, not answering or refusing alike: the phone link waits for
        // the keyring; pairing asks no password and shows no code meanwhile.
        needsKeyring_ = true;
        refreshStatus();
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
        QObject::connect(identityRetry_.get(), &QTimer::timeout, context_.get(), [this] {
            if (!identity_ && starting_ == 0) loadIdentity();
        });
        identityRetry_->start(
            std::chrono::milliseconds(static_cast<long long>(delay * 1000 * link_.keyringRetryScale)));
        return;
    }
    if (std::exchange(identityFailureLogged_, false))
        AppLog::write("companion: identity available; companion link enabled");
    identityRetries_ = 0;
    identityRetry_.reset();
    needsKeyring_ = false;
    identity_ = std::move(identity);
    authority_.emplace(identity_->deviceID, 30.0, -75);
    // A phone the owner forgot whose record could not yet be deleted is never
    // let in again, whatever the store still holds.
    if (phone && isForgotten(*phone)) {
        AppLog::write("companion: refusing a forgotten phone still in the secret store");
        phone.reset();
    }
    setPairedPhone(std::move(phone));
    finishForgetting();
    if (pairedPhone_) startTransports();
    refreshStatus();
    walkAway_->start();
}

bool CompanionController::onKeyring(std::function<std::function<void(CompanionController&)>(CompanionKeychain&)> work) {
    if (!link_.secrets) return false;
    if (!keyring_) {
        try {
            keyring_ = std::make_unique<KeyringThread>(link_.secrets);
        } catch (const std::exception& e) {
            AppLog::write(std::string("companion: no thread for the secret store (") + e.what() + ")");
            return false;
        }
    }
    // The call holds the gate, never this object: it may outlive it.
    std::weak_ptr<CallbackGate> gate = gate_;
    keyring_->post([gate, work = std::move(work)](SecretStore& secrets) {
        CompanionKeychain keychain(secrets);
        auto then = work(keychain);
        if (then) postVia(gate, std::move(then));
    });
    return true;
}

// ---- Forgotten phones ---------------------------------------------------------
// A forgotten phone is written down in our own settings before anything else
// changes, and stays refused until its record has gone from the secret store.

namespace {

constexpr const char* kForgottenKey = "companion.forgottenPhones";

}  // namespace

std::vector<CompanionController::ForgottenPhone> CompanionController::forgottenPhones() const {
    std::vector<ForgottenPhone> out;
    const auto stored = defaults_->value(kForgottenKey);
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

void CompanionController::storeForgottenPhones(const std::vector<ForgottenPhone>& phones) {
    forgottenCount_ = phones.size();
    if (phones.empty()) {
        defaults_->remove(kForgottenKey);
        return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : phones) list.push_back({{"deviceID", p.deviceID.string()}, {"pairedAt", p.pairedAt}});
    defaults_->setValue(kForgottenKey, std::move(list));
}

bool CompanionController::isForgotten(const PairedPhone& phone) const {
    const double pairedAt = unixSeconds(phone.pairedAt);
    // The store keeps the date as a double of another epoch: a millisecond
    // is far below any two pairings of one phone.
    return std::ranges::any_of(forgottenPhones(), [&](const ForgottenPhone& f) {
        return f.deviceID == phone.deviceID && std::abs(f.pairedAt - pairedAt) < 1e-3;
    });
}

void CompanionController::finishForgetting() {
    const auto forgotten = forgottenPhones();
    if (forgotten.empty() || forgetQueued_ || !link_.secrets) return;
    forgetQueued_ = true;
    const bool queued = onKeyring([forgotten](CompanionKeychain& keychain) {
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
        return [forgotten, error](CompanionController& self) { self.forgetAttempted(forgotten, error); };
    });
    if (!queued) forgetAttempted(forgotten, "no thread for the secret store");
}

void CompanionController::forgetAttempted(const std::vector<ForgottenPhone>& attempted, const std::string& error) {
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
        refreshStatus();
        if (!left.empty()) finishForgetting();
        return;
    }
    // Tried again until the store takes it: soon at first, then every minute.
    const int delays[] = {1, 5, 15, 30, 60};
    const int delay = delays[std::min<std::size_t>(forgetRetries_, std::size(delays) - 1)];
    if (forgetRetries_ == 0)
        AppLog::write("companion: the forgotten phone's record could not be deleted (" + error + "); retrying");
    ++forgetRetries_;
    refreshStatus();
    QTimer::singleShot(std::chrono::milliseconds(static_cast<long long>(delay * 1000 * link_.forgetRetryScale)),
                       context_.get(), [this] { finishForgetting(); });
}

void CompanionController::setPairedPhone(std::optional<PairedPhone> phone) {
    pairedPhone_ = phone;
    std::lock_guard lock(phoneMutex_);
    phoneForWorkers_ = std::move(phone);
}

std::optional<PairedPhone> CompanionController::storedPhone(const Uuid& id) const {
    std::lock_guard lock(phoneMutex_);
    if (phoneForWorkers_ && phoneForWorkers_->deviceID == id) return phoneForWorkers_;
    return std::nullopt;
}

void CompanionController::startTransports() {
    startBluetooth();
    if (listener_) return;
    std::string service = "Tarnwick-";
    if (identity_) {
        std::string id = identity_->deviceID.string().substr(0, 8);
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
        service += id;
    } else {
        service += "mac";
    }
    // Network peers are admitted by the listener itself, before any thread
    // exists for them; it is stopped before the runner goes.
    const auto onConnection = handshakes_->admittedHandler();
    const auto rules = handshakes_->networkAdmission();
    try {
        if (link_.loopbackOnly)
            listener_ = std::make_unique<CompanionListener>(std::nullopt, std::nullopt, onConnection, rules);
        else
            listener_ =
                std::make_unique<CompanionListener>(service, std::nullopt, onConnection, rules, link_.discovery.get());
    } catch (const std::exception& e) {
        AppLog::write(std::string("companion: listener unavailable ") + e.what());
        return;
    }
    try {
        port_ = listener_->start();
        AppLog::write("companion: listening on " + std::to_string(*port_) + " as " + service);
    } catch (const std::exception& e) {
        AppLog::write(std::string("companion: listener failed ") + e.what());
    }
}

void CompanionController::stopTransportsWhenUnused() {
    if (!pairedPhone_ && !pairingOffer_ && farewellsInFlight_ == 0) stopTransports();
}

void CompanionController::stopTransports() {
    stopBluetooth();
    if (listener_) listener_->stop();
    listener_.reset();
    port_.reset();
}

void CompanionController::handle(std::shared_ptr<FrameConnection> connection) {
    handshakes_->handle(std::move(connection));
}

void CompanionController::established(std::shared_ptr<SecureSession> session) {
    // The phone may have been unpaired or replaced while its handshake ran.
    if (!pairedPhone_ || session->peerID() != pairedPhone_->deviceID) {
        session->close();
        return;
    }
    std::jthread reader;
    try {
        reader = std::jthread([this, session](std::stop_token stop) {
            for (;;) {
                try {
                    Message m = session->receive(stop);
                    post([this, session, m = std::move(m)] {
                        if (!live_.contains(session.get())) return;
                        lastSeen_ = std::chrono::system_clock::now();
                        dispatch(m, session);
                    });
                } catch (const std::exception& e) {
                    post([this, session, error = std::string(e.what())] { sessionEnded(session, error); });
                    return;
                }
            }
        });
    } catch (const std::exception& e) {
        // Out of threads: this session cannot be served; the process goes on.
        AppLog::write(std::string("companion: ") + name(session->transport()) + " session dropped: no thread (" +
                      e.what() + ")");
        session->close();
        return;
    }
    readers_[session.get()] = Reader{session, std::move(reader)};
    sessions_[session.get()] = session;
    live_.insert(session.get());
    lastSeen_ = std::chrono::system_clock::now();
    refreshStatus();
    AppLog::write(std::string("companion: session up over ") + name(session->transport()));
    sendIgnoringFailure(*session, currentStatus());
    flushOutbox(session);
}

void CompanionController::sessionEnded(const std::shared_ptr<SecureSession>& session, const std::string& error) {
    SecureSession* s = session.get();
    if (live_.erase(s) > 0)
        AppLog::write(std::string("companion: session over ") + name(session->transport()) + " ended: " + error);
    sessions_.erase(s);
    // Its connection is closed by now, so what is still queued fails fast.
    retireSender(session, false);
    probeCapable_.erase(s);
    controlsCapable_.erase(s);
    inputCapable_.erase(s);
    walkAway_->bluetoothSessionsChanged();
    setTrackpad(false, s);
    if (authority_) authority_->withdraw(session->context().binding);
    refreshStatus();
    // Its reader has returned or is about to.
    readers_.erase(s);
}

void CompanionController::closeAllSessions() {
    for (auto& [key, session] : sessions_) {
        session->close();
        retireSender(session, false);
    }
    sessions_.clear();
    probeCapable_.clear();
    controlsCapable_.clear();
    inputCapable_.clear();
    walkAway_->bluetoothSessionsChanged();
    if (!trackpadActive_.empty()) {
        trackpadActive_.clear();
        if (onTrackpadActiveChange) onTrackpadActiveChange(false);
    }
    refreshStatus();
}

void CompanionController::refreshStatus() {
    changeStatus([](CompanionStatus&) {});
}

void CompanionController::deriveStatus(CompanionStatus& next) {
    bool bluetooth = false, localNetwork = false;
    for (const auto& [key, session] : sessions_)
        (session->transport() == TransportKind::bluetooth ? bluetooth : localNetwork) = true;
    linkState_ = PhoneLinkState::of(pairedPhone_.has_value(), bluetooth, localNetwork);
    next.pairedDeviceName.reset();
    next.pairedAt.reset();
    // A phone being forgotten is refused already, but shown until its
    // record is on disk.
    if (const auto& shown = pairedPhone_ ? pairedPhone_ : forgettingShown_) {
        next.pairedDeviceName = printableText(shown->name);
        next.pairedAt = shown->pairedAt;
    }
    next.connection = CompanionStatusMapping::connection(linkState_, pairedPhone_ ? lastSeen_ : std::nullopt);
    next.unlockWithFaceID = unlockWithFaceIDShown_;
    next.needsKeyring = needsKeyring_;
    // Said once a deletion has failed: one that goes through at once is no news.
    next.unpairingPending = forgottenCount_ > 0 && forgetRetries_ > 0;
    if (!walkAway_) return;  // still being made
    const WalkAwayStatus& walkAway = walkAway_->status();
    next.proximity = CompanionStatusMapping::proximity(walkAway.signal, linkState_);
    next.walkAwayCalibration = walkAway_->calibration();
    next.walkAwayActivity =
        CompanionStatusMapping::activity(next.lockWhenWalkingAway, pairedPhone_.has_value(), next.walkAwayCalibration,
                                         walkAway.state, walkAway_->lockAt(), link_.now());
    next.walkAwaySignal = CompanionStatusMapping::signal(walkAway);
}

void CompanionController::dispatch(const Message& m, const std::shared_ptr<SecureSession>& session) {
    SecureSession& s = *session;
    if (!pairedPhone_ || s.peerID() != pairedPhone_->deviceID) {
        s.close();
        return;
    }
    const TransportKind t = s.transport();
    const MessageKind kind = m.kind();
    const bool locked = locked_ || (isMacOSScreenLocked && isMacOSScreenLocked());

    if (!CompanionPolicy::macAccepts(m, t, locked)) {
        if (kind != MessageKind::pointer || !loggedLockedPointer_)
            AppLog::write(std::string("companion: refused ") + name(kind) + " over " + name(t) +
                          " locked=" + (locked_ ? "true" : "false"));
        if (kind == MessageKind::pointer) loggedLockedPointer_ = true;
        if (kind == MessageKind::unlockRequest || kind == MessageKind::unlockResponse)
            sendIgnoringFailure(s, refusedUnlock(t == TransportKind::bluetooth ? UnlockRefusal::notLocked
                                                                               : UnlockRefusal::needsBluetooth));
        if (const auto* action = m.as<Action>(); action && controlsCapable_.contains(&s)) {
            if (const auto result = resultKind(*action))
                sendIgnoringFailure(
                    s, ActionResult{result->first, result->second, false, ActionResult::Refusal::locked, std::nullopt});
        }
        return;
    }
    if ((kind == MessageKind::unlockRequest || kind == MessageKind::unlockResponse) && !unlockWithFaceID_) {
        AppLog::write(std::string("companion: refused ") + name(kind) + ": Face ID unlock is off on this Mac");
        sendIgnoringFailure(s, refusedUnlock(UnlockRefusal::disabledOnMac));
        return;
    }

    if (const auto* hello = m.as<Hello>()) {
        if (hello->supports(Hello::Feature::proximity)) {
            probeCapable_.insert(&s);
            walkAway_->bluetoothSessionsChanged();
        }
        if (hello->supports(Hello::Feature::controls)) controlsCapable_.insert(&s);
        if (hello->supports(Hello::Feature::remoteInput)) inputCapable_.insert(&s);
    } else if (m.as<Lock>()) {
        AppLog::write("companion: lock requested by " + printableText(pairedPhone_->name));
        if (lockNow_) lockNow_();
    } else if (m.as<UnlockRequest>()) {
        issueChallenge(s);
    } else if (const auto* response = m.as<UnlockResponse>()) {
        verify(*response, s, *pairedPhone_);
    } else if (const auto* trackpad = m.as<TrackpadSession>()) {
        setTrackpad(trackpad->active, &s);
        if (trackpad->active && inputCapable_.contains(&s) && currentTextFocus) {
            const TextInputFocus focus = currentTextFocus();
            if (focus.focused) sendIgnoringFailure(s, focus);
        }
    } else if (m.as<Unpair>()) {
        forgetPhone();
    } else if (const auto* report = m.as<ProximityReport>()) {
        walkAway_->received(*report, walkAwaySession(session));
    } else if (messageHandler) {
        std::weak_ptr<SecureSession> weak = session;
        QPointer<QObject> alive(context_.get());
        messageHandler(m, t, [this, weak, alive](const Message& reply) {
            if (!alive) return;
            const auto s = weak.lock();
            if (s && sessions_.contains(s.get()) && controlsCapable_.contains(s.get())) sendIgnoringFailure(*s, reply);
        });
    }
}

void CompanionController::setTrackpad(bool active, SecureSession* s) {
    const bool wasEmpty = trackpadActive_.empty();
    if (active)
        trackpadActive_.insert(s);
    else
        trackpadActive_.erase(s);
    if (wasEmpty != trackpadActive_.empty() && onTrackpadActiveChange) onTrackpadActiveChange(wasEmpty);
}

void CompanionController::issueChallenge(SecureSession& s) {
    if (!authority_) return;
    try {
        const UnlockChallenge challenge = authority_->issueChallenge(s.context(), locked_);
        // Behind whatever this session was sent before, a status among them.
        sendIgnoringFailure(s, Message{challenge});
    } catch (const CompanionError& e) {
        sendIgnoringFailure(s, refusedUnlock(e.unlockRefusal()));
    } catch (const std::exception&) {
        s.close();
    }
}

void CompanionController::verify(const UnlockResponse& r, SecureSession& s, const PairedPhone& phone) {
    if (!authority_) return;
    try {
        authority_->verify(r, s.context(), phone, locked_);
    } catch (const CompanionError& e) {
        AppLog::write(std::string("companion: unlock refused: ") + e.what());
        sendIgnoringFailure(s, refusedUnlock(e.unlockRefusal(), r.challengeID));
        return;
    } catch (const std::exception&) {
        return;
    }
    const bool unlocked = requestUnlock(UnlockVerification::byCompanion(printableText(phone.name)));
    AppLog::write("companion: unlock verified rssi=" + std::to_string(r.rssi) +
                  " unlocked=" + (unlocked ? "true" : "false"));
    sendIgnoringFailure(
        s, Message{UnlockResult{r.challengeID, unlocked,
                                unlocked ? std::nullopt : std::optional<UnlockRefusal>(UnlockRefusal::lockedOut)}});
}

void CompanionController::setLocked(bool locked) {
    locked_ = locked;
    loggedLockedPointer_ = false;
    if (locked) {
        lockedSince_ = std::chrono::system_clock::now();
    } else {
        lockedSince_.reset();
        if (authority_) authority_->withdrawAll();
    }
    broadcastStatus();
}

void CompanionController::setUnlockWithFaceID(bool on) {
    // Stored before anything else: a restart (also the one after a kill while
    // locked) must not turn phone unlock back on. Shown once it is on disk.
    defaults_->setBool(keys::unlockWithFaceID, on);
    unlockWithFaceID_ = on;
    if (!on && authority_) authority_->withdrawAll();
    writeThrough([](CompanionController& self, bool) {
        self.unlockWithFaceIDShown_ = self.unlockWithFaceID_;
        self.refreshStatus();
    });
}

void CompanionController::writeThrough(std::function<void(CompanionController&, bool written)> confirmed) {
    struct Call {
        std::mutex mutex;
        bool returned = false;
        std::optional<bool> inline_;
    };
    auto call = std::make_shared<Call>();
    auto then = std::make_shared<std::function<void(CompanionController&, bool)>>(std::move(confirmed));
    std::weak_ptr<CallbackGate> gate = gate_;
    defaults_->writeNow([call, then, gate](bool written) {
        {
            std::lock_guard lock(call->mutex);
            if (!call->returned) {
                call->inline_ = written;
                return;
            }
        }
        postVia(gate, [then, written](CompanionController& self) { self.written(*then, written); });
    });
    std::optional<bool> now;
    {
        std::lock_guard lock(call->mutex);
        call->returned = true;
        now = call->inline_;
    }
    if (now) written(*then, *now);
}

void CompanionController::written(const std::function<void(CompanionController&, bool)>& confirmed, bool ok) {
    if (!ok) AppLog::write("companion: a setting could not be saved at once; it is kept for this run");
    confirmed(*this, ok);
}

void CompanionController::setLockWhenWalkingAway(bool on) {
    defaults_->setBool(keys::lockWhenWalkingAway, on);
    changeStatus([&](CompanionStatus& s) { s.lockWhenWalkingAway = on; });
    configureWalkAway();
}

void CompanionController::setWalkAwayDistance(WalkAwayDistance distance) {
    defaults_->setString(keys::walkAwayDistance, rawValue(distance));
    changeStatus([&](CompanionStatus& s) { s.walkAwayDistance = distance; });
    configureWalkAway();
}

void CompanionController::setWalkAwayHoldWhileActive(bool on) {
    defaults_->setBool(keys::walkAwayHoldWhileActive, on);
    changeStatus([&](CompanionStatus& s) { s.walkAwayHoldWhileActive = on; });
    configureWalkAway();
}

void CompanionController::setWalkAwayDelay(int seconds) {
    // Kept as given for this run; the next launch reads an unoffered one as 10.
    defaults_->setInteger(keys::walkAwayDelay, seconds);
    changeStatus([&](CompanionStatus& s) { s.walkAwayDelay = seconds; });
    configureWalkAway();
}

void CompanionController::setWalkAwayCustomThresholds(std::optional<WalkAwayThresholds> thresholds) {
    walkAwayCustom_ = thresholds;
    if (thresholds) {
        const std::string json = nlohmann::json{{"away", thresholds->away}, {"near", thresholds->near}}.dump();
        defaults_->setData(keys::walkAwayCustom, ByteVector(json.begin(), json.end()));
    } else {
        defaults_->remove(keys::walkAwayCustom);
    }
    changeStatus([&](CompanionStatus& s) { s.hasWalkAwayCalibration = thresholds.has_value(); });
    configureWalkAway();
}

void CompanionController::recordWalkAwayCalibration() {
    walkAway_->recordCalibration();
}

void CompanionController::cancelWalkAwayCalibration() {
    walkAway_->cancelCalibration();
}

void CompanionController::readWalkAwaySettings() {
    const Defaults& d = *defaults_;
    CompanionStatus& s = status_;
    s.lockWhenWalkingAway = d.boolValue(keys::lockWhenWalkingAway).value_or(false);
    s.walkAwayDistance =
        walkAwayDistanceFromRaw(d.string(keys::walkAwayDistance).value_or("")).value_or(WalkAwayDistance::medium);
    s.walkAwayHoldWhileActive = d.boolValue(keys::walkAwayHoldWhileActive).value_or(true);
    const auto delay = d.integer(keys::walkAwayDelay).value_or(0);
    s.walkAwayDelay =
        std::ranges::find(walkAwayDelays, delay) != std::end(walkAwayDelays) ? static_cast<int>(delay) : 10;
    walkAwayCustom_.reset();
    if (const auto data = d.data(keys::walkAwayCustom)) {
        // Stored by an earlier run or another writer: a value that does not
        // read as two whole numbers counts as none.
        const auto json = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
        if (json.is_object() && json.contains("away") && json.contains("near") && json["away"].is_number_integer() &&
            json["near"].is_number_integer())
            walkAwayCustom_ = WalkAwayThresholds(json["away"].get<std::int64_t>(), json["near"].get<std::int64_t>());
    }
    s.hasWalkAwayCalibration = walkAwayCustom_.has_value();
}

void CompanionController::configureWalkAway() {
    WalkAwayThresholds thresholds = WalkAwayThresholds::medium();
    switch (status_.walkAwayDistance) {
        case WalkAwayDistance::near:
            thresholds = WalkAwayThresholds::nearby();
            break;
        case WalkAwayDistance::medium:
            break;
        case WalkAwayDistance::far:
            thresholds = WalkAwayThresholds::far();
            break;
        case WalkAwayDistance::custom:
            thresholds = walkAwayCustom_.value_or(WalkAwayThresholds::medium());
            break;
    }
    // The monitor keeps its tracking when given an equal configuration.
    walkAway_->setConfiguration(walkAwayConfiguration(status_.lockWhenWalkingAway, thresholds, status_.walkAwayDelay,
                                                      status_.walkAwayHoldWhileActive));
}

void CompanionController::walkAwayChanged() {
    refreshStatus();
}

void CompanionController::walkAwayLock() {
    if (locked_ || !pairedPhone_ || !status_.lockWhenWalkingAway) return;
    AppLog::write("companion: walk-away lock");
    if (lockNow_) lockNow_();
}

WalkAwayMonitor::Session CompanionController::walkAwaySession(const std::shared_ptr<SecureSession>& session) {
    std::weak_ptr<SecureSession> weak = session;
    // The monitor lives inside this object, so its probes may hold it.
    return {session.get(), session->transport(), [this, weak](const Message& m) {
                if (auto s = weak.lock()) sendIgnoringFailure(*s, m);
            }};
}

std::vector<WalkAwayMonitor::Session> CompanionController::walkAwaySessions() {
    std::vector<WalkAwayMonitor::Session> out;
    for (const auto& [key, session] : sessions_)
        if (session->transport() == TransportKind::bluetooth && probeCapable_.contains(key))
            out.push_back(walkAwaySession(session));
    return out;
}

void CompanionController::startBluetooth() {
    if (bluetooth_ || !link_.bluetooth) return;
    std::weak_ptr<CallbackGate> gate = gate_;
    bluetooth_ = BluetoothPeripheral::make(
        link_.bluetooth,
        [gate](std::shared_ptr<BluetoothCentralConnection> connection) {
            auto g = gate.lock();
            if (!g) return;
            std::lock_guard lock(g->mutex);
            if (CompanionController* self = g->owner)
                self->post([self, connection = std::move(connection)] { self->handle(connection); });
        },
        [gate](GattPowerState state) {
            AppLog::write("companion: bluetooth state " + std::to_string(static_cast<int>(state)));
            auto g = gate.lock();
            if (!g) return;
            std::lock_guard lock(g->mutex);
            if (CompanionController* self = g->owner)
                self->post([self, state] { self->walkAway_->bluetoothChanged(walkAwayState(state)); });
        });
    bluetooth_->start();
    AppLog::write("companion: bluetooth peripheral started");
}

void CompanionController::stopBluetooth() {
    if (bluetooth_) {
        bluetooth_->stop();
        // Let the stop run before the peripheral goes: it closes every
        // central's connection, which ends the sessions over them.
        bluetooth_->sync();
        bluetooth_.reset();
    }
    walkAway_->bluetoothChanged(WalkAwayDetector::BluetoothState::unknown);
}

void CompanionController::changeStatus(const std::function<void(CompanionStatus&)>& change) {
    CompanionStatus next = status_;
    change(next);
    deriveStatus(next);
    if (next == status_) return;
    status_ = std::move(next);
    notifyObservers();
}

void CompanionController::forgetPhone() {
    if (pairedPhone_) {
        // Durable before the phone is gone from view: should the deletion
        // below fail, or the application end first, the phone stays refused.
        auto forgotten = forgottenPhones();
        forgotten.push_back({pairedPhone_->deviceID, unixSeconds(pairedPhone_->pairedAt)});
        storeForgottenPhones(forgotten);
        forgettingShown_ = pairedPhone_;
        ++forgetsWriting_;
        writeThrough([](CompanionController& self, bool) {
            if (--self.forgetsWriting_ == 0) self.forgettingShown_.reset();
            self.refreshStatus();
        });
    }
    setPairedPhone(std::nullopt);
    finishForgetting();
    if (authority_) authority_->withdrawAll();
    alertOutbox_.clear();
    photoOutbox_.clear();
    closeAllSessions();
    // While an offer is open the new phone still has to reach us.
    stopTransportsWhenUnused();
    refreshStatus();
    AppLog::write("companion: unpaired");
}

void CompanionController::unpairAll(bool startAgain) {
    unpairEverything(startAgain, {});
}

void CompanionController::eraseAll(std::function<void(const std::string& notDeleted)> done) {
    unpairEverything(false, std::move(done));
}

void CompanionController::keepForgottenRecord() {
    if (erasedForgotten_.empty()) return;
    storeForgottenPhones(erasedForgotten_);
    writeThrough([](CompanionController&, bool) {});
}

void CompanionController::unpairEverything(bool startAgain, std::function<void(const std::string&)> done) {
    // Each phone hears it behind whatever its session was already given, and
    // its session closes once it is written (or has failed); the GUI thread
    // waits for none of it. A failed send only costs that phone the message.
    // The transports stay up until every Unpair has been handed to its
    // connection: stopping Bluetooth closes the phone's link with whatever
    // it has not been given yet.
    for (auto& [key, session] : sessions_) {
        sendLater(session, Unpair{});
        ++farewellsInFlight_;
        retireSender(session, true, [this] {
            if (--farewellsInFlight_ == 0) stopTransportsWhenUnused();
        });
    }
    // Their closing is their senders' now.
    sessions_.clear();
    forgetPhone();
    identity_.reset();
    authority_.reset();
    erasedForgotten_ = forgottenPhones();
    // In the store's order: the phone's record (above), then the identity,
    // then a new identity when asked for. The phone stays refused by its
    // forgotten record should any of it fail.
    auto shared = std::make_shared<std::function<void(const std::string&)>>(std::move(done));
    const bool queued = onKeyring([shared](CompanionKeychain& keychain) {
        const std::string notDeleted = keychain.deleteAllReporting();
        return [shared, notDeleted](CompanionController& self) {
            if (notDeleted.empty()) {
                // Every record is gone: nothing is left to refuse.
                self.erasedForgotten_.clear();
            } else {
                AppLog::write("companion: secret store records not deleted (" + notDeleted + ")");
            }
            if (*shared) (*shared)(notDeleted);
        };
    });
    if (!queued && *shared) (*shared)("no secret store");
    if (startAgain) start();
    refreshStatus();
}

// ---- Pairing ----------------------------------------------------------------

namespace {

constexpr double kOfferLifetime = 300;

// The name the listener is advertised under, carried in the invitation.
std::string pairingServiceName(const MacIdentity& identity) {
    std::string id = identity.deviceID.string().substr(0, 8);
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
    return "Tarnwick-" + id;
}

}  // namespace

Date CompanionController::pairingNow() const {
    return link_.pairingClock ? link_.pairingClock() : std::chrono::system_clock::now();
}

void CompanionController::pairingChanged() {
    notifyObservers();
}

void CompanionController::showPairing() {
    if (locked_ || isAuthorizingPairing_) return;
    if (starting_ > 0) {
        // Asked for once the identity is in: without it no offer can be made.
        showPairingWhenStarted_ = true;
        return;
    }
    if (needsKeyring_ || !identity_) {
        // No password is asked for a pairing that cannot happen: the window
        // says what is missing.
        if (presentPairingWindow) presentPairingWindow();
        return;
    }
    if (!link_.ownerAuth) {
        AppLog::write("companion: pairing not authorized (owner authentication unavailable)");
        return;
    }
    isAuthorizingPairing_ = true;
    const std::string reason = status_.pairedDeviceName ? "pair a different iPhone" : "pair an iPhone";
    QPointer<QObject> alive(context_.get());
    link_.ownerAuth->authenticate(reason, [this, alive](bool authenticated) {
        if (!alive) return;
        isAuthorizingPairing_ = false;
        if (authenticated && !locked_) {
            pairingSession_ = true;
            beginPairing();
            if (presentPairingWindow) presentPairingWindow();
            return;
        }
        AppLog::write(std::string("companion: pairing not authorized (") +
                      (authenticated ? "denied" : "owner not authenticated") + ")");
    });
}

void CompanionController::beginPairing() {
    if (!pairingSession_) {
        AppLog::write("companion: pairing refused outside a pairing session");
        return;
    }
    if (!identity_ || locked_) return;
    justPaired_.reset();
    savingOffer_.reset();
    pairingOffer_.emplace(*identity_, pairingServiceName(*identity_), pairingNow(), kOfferLifetime);
    startTransports();
    pairingChanged();
}

void CompanionController::endPairing() {
    pairingSession_ = false;
    pairingOffer_.reset();
    savingOffer_.reset();
    justPaired_.reset();
    stopTransportsWhenUnused();
    pairingChanged();
}

void CompanionController::acceptPairing(const PairRequest& request, PairingDone done) {
    if (!identity_ || !pairingOffer_ || locked_ || !link_.secrets) {
        done(std::nullopt, std::make_exception_ptr(CompanionError::pairingOfferUnknown()));
        return;
    }
    // The copy takes the attempt's bookkeeping (used, failed attempts) either
    // way; an exhausted offer is dropped so no further guess is checked.
    PairingOffer offer = *pairingOffer_;
    std::optional<PairingOffer::Accepted> accepted;
    try {
        accepted = offer.accept(request, *identity_, pairingNow());
    } catch (...) {
        if (offer.isExhausted())
            pairingOffer_.reset();
        else
            pairingOffer_ = offer;
        pairingChanged();
        done(std::nullopt, std::current_exception());
        return;
    }
    // The offer is used: no second request is checked against it while the
    // phone is being saved.
    savingOffer_ = std::move(pairingOffer_);
    pairingOffer_.reset();
    // Saved by the secret store's thread; the phone is paired (and the
    // window says so) only once the store has it.
    const PairedPhone phone = accepted->phone;
    const PairAccept answer = accepted->accept;
    const Uuid macID = identity_->deviceID;
    auto shared = std::make_shared<PairingDone>(std::move(done));
    const bool queued = onKeyring([phone, answer, macID, shared](CompanionKeychain& keychain) {
        std::exception_ptr error;
        try {
            keychain.savePairedPhone(phone);
        } catch (...) {
            error = std::current_exception();
        }
        return [phone, answer, macID, shared, error](CompanionController& self) {
            self.pairingSaved(phone, answer, macID, error, *shared);
        };
    });
    if (!queued)
        pairingSaved(phone, answer, macID,
                     std::make_exception_ptr(CompanionKeychain::Failure::status(SecretStoreError::Kind::unavailable)),
                     *shared);
}

void CompanionController::pairingSaved(const PairedPhone& phone, const PairAccept& answer, const Uuid& macID,
                                       std::exception_ptr error, const PairingDone& done) {
    savingOffer_.reset();
    if (error) {
        // Nothing else changes: a phone paired before stays paired.
        AppLog::write("companion: pairing not saved (" + describe(error) + ")");
        pairingChanged();
        done(std::nullopt, error);
        return;
    }
    if (!identity_ || identity_->deviceID != macID) {
        // Everything was unpaired meanwhile; the store's deletion came after
        // this save, so the phone is not kept anywhere.
        pairingChanged();
        done(std::nullopt, std::make_exception_ptr(CompanionError::pairingOfferUnknown()));
        return;
    }
    closeAllSessions();
    // What waited for the earlier phone is not for this one.
    alertOutbox_.clear();
    photoOutbox_.clear();
    setPairedPhone(phone);
    justPaired_ = phone;
    AppLog::write("companion: paired " + printableText(phone.name) + " " + phone.deviceID.string());
    refreshStatus();
    pairingChanged();
    done(answer, nullptr);
}

MacLink::PairStep CompanionController::pairStep(std::stop_token stop) {
    return [this, stop](const PairRequest& request) -> PairAccept {
        struct Answer {
            std::mutex mutex;
            std::condition_variable_any ready;
            std::optional<PairAccept> accept;
            std::exception_ptr error;
            bool done = false;
        };
        auto answer = std::make_shared<Answer>();
        post([this, answer, request] {
            acceptPairing(request, [answer](std::optional<PairAccept> accept, std::exception_ptr error) {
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

CompanionStatus CompanionController::companionStatus() const {
    CompanionStatus status = status_;
    status.pairingPhase = justPaired_ ? PairingPhase::succeeded : PairingPhase::showingCode;
    status.pairingPayload = pairingPayload();
    status.pairingCode = pairingCode();
    status.pairingExpiresAt = pairingExpiresAt();
    return status;
}

const PairingOffer* CompanionController::shownOffer() const {
    // While the phone is being saved its offer is still what the window
    // shows: the outcome replaces it once it is in.
    if (pairingOffer_) return &*pairingOffer_;
    return savingOffer_ ? &*savingOffer_ : nullptr;
}

std::optional<std::string> CompanionController::pairingPayload() const {
    const PairingOffer* offer = shownOffer();
    if (!offer || offer->isExhausted()) return std::nullopt;
    try {
        offer->invitation().validate(pairingNow());
        return offer->invitation().urlString();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> CompanionController::pairingCode() const {
    const PairingOffer* offer = shownOffer();
    if (!offer) return std::nullopt;
    return offer->invitation().verificationCode();
}

std::optional<Date> CompanionController::pairingExpiresAt() const {
    const PairingOffer* offer = shownOffer();
    if (!offer) return std::nullopt;
    return dateFromUnixSeconds(static_cast<double>(offer->invitation().expiresAt));
}

}  // namespace tarnwick
