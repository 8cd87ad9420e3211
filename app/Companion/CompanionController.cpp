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
#include "Logging/AppLog.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryUserIdleTime.h"
#include "OwnerAuthenticator.h"
#include "Utf8.h"

namespace tarnwick {

namespace {

const char* name(TransportKind t) { return kTransportKindTexts.text(t); }
const char* name(MessageKind k) { return kMessageKindTexts.text(k); }

// Names from the phone go into the log and onto windows; a control character
// there could forge or hide log lines or lay out a window in ways the name's
// owner chose. C0, DEL and C1 go, and so do bytes that are not UTF-8.
std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8::sequenceLength(text, i, &cp);
        if (len == 0) {
            ++i;
            continue;
        }
        if (cp >= 0x20 && !(cp >= 0x7f && cp <= 0x9f)) out.append(text.substr(i, len));
        i += len;
    }
    return out;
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
      sendsApprovalsToPhone_(storedSendsApprovalsToPhone(link_.defaults.get())),
      context_(std::make_unique<QObject>()) {
    gate_ = std::make_shared<CallbackGate>();
    gate_->owner = this;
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
    if (bluetooth_) {
        bluetooth_->stop();
        bluetooth_->sync();
    }
    bluetooth_.reset();
    // The listener and the workers call back into this object: end both
    // before any field goes.
    if (listener_) listener_->stop();
    listener_.reset();
    for (auto& [id, worker] : workers_) {
        worker.thread.request_stop();
        worker.connection->close();
    }
    // Their connections are closed: what they still hold fails fast.
    senders_.clear();
    workers_.clear();
}

void CompanionController::post(std::function<void()> work) {
    QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

void CompanionController::start() {
    if (!link_.secrets) {
        AppLog::write("companion: identity unavailable (no secret store); companion link disabled");
        return;
    }
    CompanionKeychain keychain(*link_.secrets);
    const std::string host = link_.hostName ? link_.hostName() : systemHostName();
    try {
        identity_ = keychain.loadOrCreateIdentity(host.empty() ? "Mac" : host);
    } catch (const std::exception& e) {
        AppLog::write(std::string("companion: identity unavailable (") + e.what() + "); companion link disabled");
        return;
    }
    authority_.emplace(identity_->deviceID, 30.0, -75);
    setPairedPhone(keychain.pairedPhone());
    if (pairedPhone_) startTransports();
    refreshStatus();
    walkAway_->start();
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
    auto onConnection = [this](std::shared_ptr<NetworkFrameConnection> c) {
        post([this, c = std::move(c)] { handle(c); });
    };
    try {
        if (link_.loopbackOnly)
            listener_ = std::make_unique<CompanionListener>(std::nullopt, std::nullopt, onConnection);
        else
            listener_ = std::make_unique<CompanionListener>(service, std::nullopt, onConnection, link_.discovery.get());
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

void CompanionController::stopTransports() {
    stopBluetooth();
    if (listener_) listener_->stop();
    listener_.reset();
    port_.reset();
}

void CompanionController::handle(std::shared_ptr<FrameConnection> connection) {
    const TransportKind t = connection->transport();
    int& inFlight = handshakesInFlight_[t];
    if (!identity_ || inFlight >= maxHandshakes(t)) {
        AppLog::write(std::string("companion: dropped ") + name(t) + " connection (busy or no identity)");
        try {
            sendFrame(*connection, LinkFrame{LinkRefused{LinkRefusal::busy}});
        } catch (const std::exception&) {
        }
        connection->close();
        return;
    }
    ++inFlight;
    const std::uint64_t id = nextWorker_++;
    Worker& worker = workers_[id];
    worker.connection = connection;
    // The handshake's own stop: the whole-handshake bound ends it without
    // touching the session that may follow.
    auto handshakeStop = std::make_shared<std::stop_source>();
    // Only a connection admitted while an offer is open may pair.
    MacLink::PairStep pair = pairingOffer_ ? pairStep(handshakeStop->get_token()) : MacLink::PairStep{};
    worker.thread = std::jthread([this, id, t, connection, identity = *identity_, handshakeStop, pair,
                                  step = link_.handshakeStepSeconds](std::stop_token stop) {
        std::shared_ptr<SecureSession> session;
        {
            std::stop_callback forward(stop, [handshakeStop] { handshakeStop->request_stop(); });
            try {
                session = MacLink::accept(
                    connection, identity, [this](const Uuid& phone) { return storedPhone(phone); }, pair, step,
                    handshakeStop->get_token());
            } catch (const std::exception& e) {
                std::string error = e.what();
                if (handshakeStop->stop_requested() && !stop.stop_requested()) error = "handshake over its time limit";
                post([this, id, t, error] {
                    AppLog::write(std::string("companion: ") + name(t) + " connection refused: " + error);
                    handshakeDone(id, t, nullptr);
                });
                return;
            }
        }
        post([this, id, t, session] { handshakeDone(id, t, session); });
        for (;;) {
            try {
                Message m = session->receive(stop);
                post([this, session, m = std::move(m)] {
                    if (!live_.contains(session.get())) return;
                    lastSeen_ = std::chrono::system_clock::now();
                    dispatch(m, session);
                });
            } catch (const std::exception& e) {
                post([this, id, session, error = std::string(e.what())] { sessionEnded(id, session, error); });
                return;
            }
        }
    });
    QTimer::singleShot(std::chrono::milliseconds(static_cast<long long>(link_.handshakeLimitSeconds * 1000)),
                       context_.get(), [this, id, handshakeStop] {
                           const auto it = workers_.find(id);
                           if (it != workers_.end() && it->second.handshaking) handshakeStop->request_stop();
                       });
}

void CompanionController::handshakeDone(std::uint64_t worker, TransportKind t,
                                        std::shared_ptr<SecureSession> session) {
    int& inFlight = handshakesInFlight_[t];
    inFlight = std::max(0, inFlight - 1);
    const auto it = workers_.find(worker);
    if (!session) {
        if (it != workers_.end()) workers_.erase(it);  // the thread has returned or is about to
        return;
    }
    if (it != workers_.end()) it->second.handshaking = false;
    // The phone may have been unpaired or replaced while its handshake ran.
    if (!pairedPhone_ || session->peerID() != pairedPhone_->deviceID) {
        session->close();
        return;
    }
    sessions_[session.get()] = session;
    live_.insert(session.get());
    lastSeen_ = std::chrono::system_clock::now();
    refreshStatus();
    AppLog::write(std::string("companion: session up over ") + name(session->transport()));
    sendIgnoringFailure(*session, currentStatus());
    flushOutbox(session);
}

void CompanionController::sessionEnded(std::uint64_t worker, const std::shared_ptr<SecureSession>& session,
                                       const std::string& error) {
    SecureSession* s = session.get();
    if (live_.erase(s) > 0)
        AppLog::write(std::string("companion: session over ") + name(session->transport()) + " ended: " + error);
    sessions_.erase(s);
    dropSender(s);
    probeCapable_.erase(s);
    controlsCapable_.erase(s);
    inputCapable_.erase(s);
    walkAway_->bluetoothSessionsChanged();
    setTrackpad(false, s);
    if (authority_) authority_->withdraw(session->context().binding);
    refreshStatus();
    workers_.erase(worker);
}

void CompanionController::closeAllSessions() {
    for (auto& [key, session] : sessions_) session->close();
    sessions_.clear();
    senders_.clear();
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
    if (pairedPhone_) {
        next.pairedDeviceName = printable(pairedPhone_->name);
        next.pairedAt = pairedPhone_->pairedAt;
    }
    next.connection = CompanionStatusMapping::connection(linkState_, pairedPhone_ ? lastSeen_ : std::nullopt);
    next.unlockWithFaceID = unlockWithFaceID_;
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
                sendIgnoringFailure(s, ActionResult{result->first, result->second, false, ActionResult::Refusal::locked,
                                                    std::nullopt});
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
        AppLog::write("companion: lock requested by " + printable(pairedPhone_->name));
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
        s.send(Message{challenge});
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
    const bool unlocked = requestUnlock(UnlockVerification::byCompanion(printable(phone.name)));
    AppLog::write("companion: unlock verified rssi=" + std::to_string(r.rssi) +
                  " unlocked=" + (unlocked ? "true" : "false"));
    sendIgnoringFailure(s, Message{UnlockResult{r.challengeID, unlocked,
                                                unlocked ? std::nullopt
                                                         : std::optional<UnlockRefusal>(UnlockRefusal::lockedOut)}});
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
    unlockWithFaceID_ = on;
    if (!on && authority_) authority_->withdrawAll();
    refreshStatus();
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

void CompanionController::recordWalkAwayCalibration() { walkAway_->recordCalibration(); }

void CompanionController::cancelWalkAwayCalibration() { walkAway_->cancelCalibration(); }

void CompanionController::readWalkAwaySettings() {
    const Defaults& d = *defaults_;
    CompanionStatus& s = status_;
    s.lockWhenWalkingAway = d.boolValue(keys::lockWhenWalkingAway).value_or(false);
    s.walkAwayDistance = walkAwayDistanceFromRaw(d.string(keys::walkAwayDistance).value_or(""))
                             .value_or(WalkAwayDistance::medium);
    s.walkAwayHoldWhileActive = d.boolValue(keys::walkAwayHoldWhileActive).value_or(true);
    const auto delay = d.integer(keys::walkAwayDelay).value_or(0);
    s.walkAwayDelay = std::ranges::find(walkAwayDelays, delay) != std::end(walkAwayDelays) ? static_cast<int>(delay)
                                                                                            : 10;
    walkAwayCustom_.reset();
    if (const auto data = d.data(keys::walkAwayCustom)) {
        // Stored by an earlier run or another writer: a value that does not
        // read as two whole numbers counts as none.
        const auto json = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
        if (json.is_object() && json.contains("away") && json.contains("near") &&
            json["away"].is_number_integer() && json["near"].is_number_integer())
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
    if (link_.secrets) CompanionKeychain(*link_.secrets).deletePairedPhone();
    setPairedPhone(std::nullopt);
    if (authority_) authority_->withdrawAll();
    alertOutbox_.clear();
    photoOutbox_.clear();
    closeAllSessions();
    // While an offer is open the new phone still has to reach us.
    if (!pairingOffer_) stopTransports();
    refreshStatus();
    AppLog::write("companion: unpaired");
}

void CompanionController::unpairAll() {
    // Written here and now: closing the sessions next would cut off a
    // message still waiting for its sender thread.
    for (auto& [key, session] : sessions_) {
        try {
            session->send(Unpair{});
        } catch (const std::exception&) {
        }
    }
    forgetPhone();
    if (link_.secrets) CompanionKeychain(*link_.secrets).deleteAll();
    identity_.reset();
    authority_.reset();
    start();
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
    pairingOffer_.emplace(*identity_, pairingServiceName(*identity_), pairingNow(), kOfferLifetime);
    startTransports();
    pairingChanged();
}

void CompanionController::endPairing() {
    pairingSession_ = false;
    pairingOffer_.reset();
    justPaired_.reset();
    if (!pairedPhone_) stopTransports();
    pairingChanged();
}

PairAccept CompanionController::acceptPairing(const PairRequest& request) {
    if (!identity_ || !pairingOffer_ || locked_ || !link_.secrets) throw CompanionError::pairingOfferUnknown();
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
        throw;
    }
    try {
        CompanionKeychain(*link_.secrets).savePairedPhone(accepted->phone);
    } catch (...) {
        // Nothing else changes: a phone paired before stays paired.
        pairingOffer_.reset();
        pairingChanged();
        throw;
    }
    closeAllSessions();
    // What waited for the earlier phone is not for this one.
    alertOutbox_.clear();
    photoOutbox_.clear();
    setPairedPhone(accepted->phone);
    justPaired_ = accepted->phone;
    AppLog::write("companion: paired " + printable(accepted->phone.name) + " " + accepted->phone.deviceID.string());
    refreshStatus();
    pairingOffer_.reset();
    pairingChanged();
    return accepted->accept;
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
            std::optional<PairAccept> accept;
            std::exception_ptr error;
            try {
                accept = acceptPairing(request);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(answer->mutex);
                answer->accept = std::move(accept);
                answer->error = error;
                answer->done = true;
            }
            answer->ready.notify_all();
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

std::optional<std::string> CompanionController::pairingPayload() const {
    if (!pairingOffer_ || pairingOffer_->isExhausted()) return std::nullopt;
    try {
        pairingOffer_->invitation().validate(pairingNow());
        return pairingOffer_->invitation().urlString();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> CompanionController::pairingCode() const {
    if (!pairingOffer_) return std::nullopt;
    return pairingOffer_->invitation().verificationCode();
}

std::optional<Date> CompanionController::pairingExpiresAt() const {
    if (!pairingOffer_) return std::nullopt;
    return dateFromUnixSeconds(static_cast<double>(pairingOffer_->invitation().expiresAt));
}

}  // namespace tarnwick
