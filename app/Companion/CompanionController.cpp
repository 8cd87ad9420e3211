#include "Companion/CompanionController.h"

#include <QPointer>
#include <algorithm>

#include "Companion/CompanionError.h"
#include "Companion/CompanionPolicy.h"
#include "Companion/PrintableText.h"
#include "Logging/AppLog.h"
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

Message refusedUnlock(UnlockRefusal refusal, std::optional<Uuid> challengeID = std::nullopt) {
    return UnlockResult{std::move(challengeID), false, refusal};
}

}  // namespace

CompanionController::CompanionController(std::function<bool(const UnlockVerification&)> requestUnlock,
                                         std::function<void()> lockNow, Link link)
    : requestUnlock_(std::move(requestUnlock)),
      lockNow_(std::move(lockNow)),
      link_(std::move(link)),
      sendsApprovalsToPhone_(storedSendsApprovalsToPhone(link_.defaults.get())) {
    defaults_ = link_.defaults ? link_.defaults : std::make_shared<MemoryDefaults>();
    trust_ = std::make_unique<CompanionTrust>(CompanionTrust::Options{
        link_.secrets, defaults_, link_.hostName, link_.forgetRetryScale, link_.keyringRetryScale,
        link_.unansweredBound});
    trust_->onChange = [this](CompanionTrust::Change change) {
        // Strangers' handshakes begin off the GUI thread, answered as the
        // runner read the identity last.
        if (handshakes_) handshakes_->linkChanged();
        if (change == CompanionTrust::Change::identityRead)
            identityRead();
        else
            refreshStatus();
    };

    PairingSession::Hooks pairing;
    pairing.isLocked = [this] { return locked_; };
    pairing.presentWindow = [this] {
        if (presentPairingWindow) presentPairingWindow();
    };
    pairing.transportsNeedChanged = [this] { updateTransports(); };
    pairing.paired = [this](const PairedPhone&) { paired(); };
    pairing.changed = [this] {
        // Told of every offer made or gone: strangers' handshakes begin off
        // the GUI thread, answered as the runner read the offer last.
        if (handshakes_) handshakes_->linkChanged();
        notifyObservers();
    };
    pairing_ = std::make_unique<PairingSession>(*trust_, link_.ownerAuth, link_.pairingClock, std::move(pairing));

    HandshakeRunner::Hooks hooks;
    hooks.identity = [this] { return trust_->identity(); };
    hooks.pairingOpen = [this] { return pairing_->offer().has_value(); };
    hooks.pairStep = [this](std::stop_token stop) { return pairing_->pairStep(std::move(stop)); };
    hooks.storedPhone = [this](const Uuid& id) { return trust_->storedPhone(id); };
    hooks.established = [this](std::shared_ptr<SecureSession> session) { established(std::move(session)); };
    // The phone's addresses, as earlier versions kept them: nothing reads
    // them, and they are not left behind.
    if (defaults_->contains("companion.provenAddresses")) defaults_->remove("companion.provenAddresses");
    handshakes_ = std::make_unique<HandshakeRunner>(link_.handshakes, std::move(hooks));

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
    walkAway_ = std::make_unique<WalkAwayMonitor>(
        walkAwayConfiguration(false, WalkAwayThresholds::medium(), 10, true), *idle, *sounds, nullptr,
        link_.walkAwayClock ? *link_.walkAwayClock : WalkAwayMonitor::systemClock());
    // The monitor lives inside this object and its ticker ends with it, so
    // the hooks may hold the controller plainly.
    walkAway_->bluetoothSessions = [this] { return walkAwaySessions(); };
    walkAway_->isPaired = [this] { return pairedPhone().has_value(); };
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
    post_.close();
    // Bounded, for a quit (see CompanionTrust::close()).
    trust_->close();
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
    for (auto& [key, entry] : sessions_) {
        entry.reader.request_stop();
        entry.session->close();
    }
    // Their connections are closed: what their senders and readers still
    // hold fails fast, so joining them is short.
    sessions_.clear();
}

void CompanionController::start() {
    trust_->start();
    // The identity is being read: nothing that needs it is offered meanwhile.
    refreshStatus();
}

void CompanionController::identityRead() {
    if (const auto& identity = trust_->identity(); identity && !authority_) {
        authority_.emplace(identity->deviceID, 30.0, -75);
        updateTransports();
        refreshStatus();
        walkAway_->start();
    } else {
        refreshStatus();
    }
    pairing_->linkChanged();
}

void CompanionController::startTransports() {
    startBluetooth();
    if (listener_) return;
    const auto& identity = trust_->identity();
    const std::string service = identity ? PairingSession::serviceName(*identity) : "Tarnwick-mac";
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

bool CompanionController::transportsNeeded() const {
    return pairedPhone() || pairing_->needsTransports() ||
           std::ranges::any_of(sessions_, [](const auto& kv) { return kv.second.farewellInFlight; });
}

void CompanionController::updateTransports() {
    if (transportsNeeded())
        startTransports();
    else if (listener_ || bluetooth_)
        stopTransports();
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
    if (!pairedPhone() || session->peerID() != pairedPhone()->deviceID) {
        session->close();
        return;
    }
    std::jthread reader;
    try {
        reader = std::jthread([this, session](std::stop_token stop) {
            for (;;) {
                try {
                    Message m = session->receive(stop);
                    post_([this, session, m = std::move(m)] {
                        const auto it = sessions_.find(session.get());
                        if (it == sessions_.end() || it->second.stage == SessionEntry::Stage::ended) return;
                        lastSeen_ = std::chrono::system_clock::now();
                        dispatch(m, session);
                    });
                } catch (const std::exception& e) {
                    post_([this, session, error = std::string(e.what())] { sessionEnded(session, error); });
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
    SessionEntry& entry = sessions_[session.get()];
    entry.session = session;
    entry.reader = std::move(reader);
    lastSeen_ = std::chrono::system_clock::now();
    refreshStatus();
    AppLog::write(std::string("companion: session up over ") + name(session->transport()));
    sendIgnoringFailure(*session, currentStatus());
    flushOutbox(session);
}

void CompanionController::sessionEnded(const std::shared_ptr<SecureSession>& session, const std::string& error) {
    const auto it = sessions_.find(session.get());
    if (it == sessions_.end() || it->second.stage == SessionEntry::Stage::ended) return;
    SessionEntry& entry = it->second;
    AppLog::write(std::string("companion: session over ") + name(session->transport()) + " ended: " + error);
    entry.stage = SessionEntry::Stage::ended;
    // Its connection is closed by now, so what is still queued fails fast.
    if (!entry.senderRetiring) retireSender(entry, false);
    entry.probeCapable = entry.controlsCapable = entry.inputCapable = false;
    walkAway_->bluetoothSessionsChanged();
    setTrackpad(false, entry);
    if (authority_) authority_->withdraw(session->context().binding);
    refreshStatus();
    // Its reader has returned or is about to.
    entry.reader = std::jthread();
    dropEntryWhenDone(it);
}

void CompanionController::dropEntryWhenDone(std::map<SecureSession*, SessionEntry>::iterator it) {
    if (it->second.stage == SessionEntry::Stage::ended && !it->second.senderRetiring) sessions_.erase(it);
}

std::size_t CompanionController::sessionCount() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(sessions_, [](const auto& kv) { return kv.second.serving(); }));
}

CompanionController::SessionEntry* CompanionController::servingEntry(SecureSession* session) {
    const auto it = sessions_.find(session);
    return it != sessions_.end() && it->second.serving() ? &it->second : nullptr;
}

void CompanionController::closeAllSessions() {
    for (auto& [key, entry] : sessions_) {
        if (!entry.serving()) continue;
        entry.session->close();
        retireSender(entry, false);
        entry.stage = SessionEntry::Stage::closing;
    }
    const bool trackpadWasActive = anyTrackpadActive();
    for (auto& [key, entry] : sessions_)
        entry.probeCapable = entry.controlsCapable = entry.inputCapable = entry.trackpadActive = false;
    walkAway_->bluetoothSessionsChanged();
    if (trackpadWasActive && onTrackpadActiveChange) onTrackpadActiveChange(false);
    refreshStatus();
}

void CompanionController::refreshStatus() {
    changeStatus([](CompanionStatus&) {});
}

void CompanionController::deriveStatus(CompanionStatus& next) {
    bool bluetooth = false, localNetwork = false;
    for (const auto& [key, entry] : sessions_)
        if (entry.serving()) (entry.session->transport() == TransportKind::bluetooth ? bluetooth : localNetwork) = true;
    const auto& phone = pairedPhone();
    linkState_ = PhoneLinkState::of(phone.has_value(), bluetooth, localNetwork);
    next.pairedDeviceName.reset();
    next.pairedAt.reset();
    // A phone being forgotten is refused already, but shown until its
    // record is on disk.
    if (const auto& shown = trust_->shownPhone()) {
        next.pairedDeviceName = printableText(shown->name);
        next.pairedAt = shown->pairedAt;
    }
    next.connection = CompanionStatusMapping::connection(linkState_, phone ? lastSeen_ : std::nullopt);
    next.unlockWithFaceID = unlockWithFaceIDShown_;
    next.keyring = trust_->keyringProblem();
    next.unpairingPending = trust_->unpairingShown();
    // The names came from the phones.
    for (auto& n : next.unpairingPending.phoneNames) n = printableText(n);
    next.linkStarting = trust_->isStarting() && !next.needsKeyring() && !next.unpairingPending.identity;
    if (!walkAway_) return;  // still being made
    const WalkAwayStatus& walkAway = walkAway_->status();
    next.proximity = CompanionStatusMapping::proximity(walkAway.signal, linkState_, bluetoothState_);
    next.walkAwayCalibration = walkAway_->calibration();
    next.walkAwayActivity =
        CompanionStatusMapping::activity(next.lockWhenWalkingAway, phone.has_value(), next.walkAwayCalibration,
                                         walkAway.state, walkAway_->lockAt(), link_.now());
    next.walkAwaySignal = CompanionStatusMapping::signal(walkAway);
}

void CompanionController::dispatch(const Message& m, const std::shared_ptr<SecureSession>& session) {
    SecureSession& s = *session;
    const auto& phone = pairedPhone();
    if (!phone || s.peerID() != phone->deviceID) {
        s.close();
        return;
    }
    // Dispatched until its reader returns, also once it is closing.
    SessionEntry& entry = sessions_.at(&s);
    const TransportKind t = s.transport();
    const MessageKind kind = m.kind();
    std::optional<bool> sessionLocked = false;
    if (!locked_ && isMacOSScreenLocked) sessionLocked = isMacOSScreenLocked();
    const bool locked = locked_ || sessionLocked.value_or(true);

    if (!CompanionPolicy::macAccepts(m, t, locked)) {
        // The flag logged is the lock screen's own; "unknown" says the refusal
        // came from a session whose state could not be read, not from a lock.
        const char* lockText = locked_ ? "true" : sessionLocked ? "false" : "unknown";
        if (kind != MessageKind::pointer || !loggedLockedPointer_)
            AppLog::write(std::string("companion: refused ") + name(kind) + " over " + name(t) + " locked=" + lockText);
        if (kind == MessageKind::pointer) loggedLockedPointer_ = true;
        if (kind == MessageKind::unlockRequest || kind == MessageKind::unlockResponse)
            sendIgnoringFailure(s, refusedUnlock(t == TransportKind::bluetooth ? UnlockRefusal::notLocked
                                                                               : UnlockRefusal::needsBluetooth));
        if (const auto* action = m.as<Action>(); action && entry.controlsCapable) {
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
            entry.probeCapable = true;
            walkAway_->bluetoothSessionsChanged();
        }
        if (hello->supports(Hello::Feature::controls)) entry.controlsCapable = true;
        if (hello->supports(Hello::Feature::remoteInput)) entry.inputCapable = true;
    } else if (m.as<Lock>()) {
        AppLog::write("companion: lock requested by " + printableText(phone->name));
        if (lockNow_) lockNow_();
    } else if (m.as<UnlockRequest>()) {
        issueChallenge(s);
    } else if (const auto* response = m.as<UnlockResponse>()) {
        verify(*response, s, *phone);
    } else if (const auto* trackpad = m.as<TrackpadSession>()) {
        setTrackpad(trackpad->active, entry);
        if (trackpad->active && entry.inputCapable && currentTextFocus) {
            const TextInputFocus focus = currentTextFocus();
            if (focus.focused) sendIgnoringFailure(s, focus);
        }
    } else if (m.as<Unpair>()) {
        forgetPhone();
    } else if (const auto* report = m.as<ProximityReport>()) {
        walkAway_->received(*report, walkAwaySession(session));
    } else if (messageHandler) {
        std::weak_ptr<SecureSession> weak = session;
        QPointer<QObject> alive(post_.context());
        messageHandler(m, t, [this, weak, alive](const Message& reply) {
            if (!alive) return;
            const auto s = weak.lock();
            if (const SessionEntry* e = s ? servingEntry(s.get()) : nullptr; e && e->controlsCapable)
                sendIgnoringFailure(*s, reply);
        });
    }
}

void CompanionController::setTrackpad(bool active, SessionEntry& entry) {
    const bool wasActive = anyTrackpadActive();
    entry.trackpadActive = active;
    if (wasActive != anyTrackpadActive() && onTrackpadActiveChange) onTrackpadActiveChange(!wasActive);
}

bool CompanionController::anyTrackpadActive() const {
    return std::ranges::any_of(sessions_, [](const auto& kv) { return kv.second.trackpadActive; });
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
    // A pairing that waited for the keyring while the desktop was locked.
    if (!locked) pairing_->linkChanged();
}

void CompanionController::setUnlockWithFaceID(bool on) {
    // Stored before anything else: a restart (also the one after a kill while
    // locked) must not turn phone unlock back on. Shown once it is on disk.
    defaults_->setBool(keys::unlockWithFaceID, on);
    unlockWithFaceID_ = on;
    if (!on && authority_) authority_->withdrawAll();
    writeThrough(*defaults_, post_.handle(), [this](bool) {
        unlockWithFaceIDShown_ = unlockWithFaceID_;
        refreshStatus();
    });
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
    if (locked_ || !pairedPhone() || !status_.lockWhenWalkingAway) return;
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
    for (const auto& [key, entry] : sessions_)
        if (entry.serving() && entry.session->transport() == TransportKind::bluetooth && entry.probeCapable)
            out.push_back(walkAwaySession(entry.session));
    return out;
}

void CompanionController::startBluetooth() {
    if (bluetooth_ || !link_.bluetooth) return;
    // Its callbacks come on the peripheral's queue; they only post here.
    const auto post = post_.handle();
    bluetooth_ = BluetoothPeripheral::make(
        link_.bluetooth,
        [this, post](std::shared_ptr<BluetoothCentralConnection> connection) {
            post([this, connection = std::move(connection)] { handle(connection); });
        },
        [this, post](GattPowerState state) {
            AppLog::write("companion: bluetooth state " + std::to_string(static_cast<int>(state)));
            post([this, state] {
                bluetoothState_ = walkAwayState(state);
                walkAway_->bluetoothChanged(bluetoothState_);
                refreshStatus();
            });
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
    bluetoothState_ = WalkAwayDetector::BluetoothState::unknown;
    walkAway_->bluetoothChanged(bluetoothState_);
    refreshStatus();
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
    trust_->forgetPhone();
    if (authority_) authority_->withdrawAll();
    alertOutbox_.clear();
    photoOutbox_.clear();
    closeAllSessions();
    // While an offer is open the new phone still has to reach us.
    updateTransports();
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
    trust_->keepForgottenRecord();
}

void CompanionController::unpairEverything(bool startAgain, std::function<void(const std::string&)> done) {
    // Each phone hears it behind whatever its session was already given, and
    // its session closes once it is written (or has failed); the GUI thread
    // waits for none of it. A failed send only costs that phone the message.
    // The transports stay up until every Unpair has been handed to its
    // connection: stopping Bluetooth closes the phone's link with whatever
    // it has not been given yet.
    for (auto& [key, entry] : sessions_) {
        if (!entry.serving()) continue;
        sendLater(entry.session, Unpair{});
        entry.farewellInFlight = true;
        // Their closing is their senders' now.
        retireSender(entry, true);
        entry.stage = SessionEntry::Stage::closing;
    }
    forgetPhone();
    authority_.reset();
    // The phone's record, the identity, then a new identity when asked for,
    // in the store's order.
    trust_->unpairAll(startAgain, std::move(done));
    pairing_->identityDropped();
    refreshStatus();
}

void CompanionController::paired() {
    closeAllSessions();
    // What waited for the earlier phone is not for this one.
    alertOutbox_.clear();
    photoOutbox_.clear();
    refreshStatus();
}

CompanionStatus CompanionController::companionStatus() const {
    CompanionStatus status = status_;
    pairing_->fill(status);
    return status;
}

}  // namespace tarnwick
