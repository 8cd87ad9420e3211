#include "Companion/HandshakeRunner.h"

#include <QTimer>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string_view>

#include "Companion/BluetoothPeripheral.h"
#include "Companion/CompanionError.h"
#include "Companion/FrameCodec.h"
#include "Companion/LinkFrame.h"
#include "Companion/PrintableText.h"
#include "Logging/AppLog.h"

namespace tarnwick {

namespace {

const char* name(TransportKind t) {
    return kTransportKindTexts.text(t);
}

// A handshake's connection that tells its admission slot when the handshake
// waits for the peer and when a frame came, so that admission knows whose
// turn it is. Released when the handshake ends: the session that may keep this
// connection holds no place among the handshakes. Everything else passes
// through.
class HandshakeWatch final : public FrameConnection {
public:
    HandshakeWatch(std::shared_ptr<FrameConnection> inner, std::shared_ptr<HandshakeAdmission::Slot> slot)
        : inner_(std::move(inner)), slot_(std::move(slot)) {}
    TransportKind transport() const override { return inner_->transport(); }
    void send(std::span<const std::uint8_t> payload) override { inner_->send(payload); }
    ByteVector receive(std::stop_token stop, Deadline deadline) override {
        const auto slot = current();
        if (slot) slot->waitingForPeer(true);
        awaiting_ = true;
        // A failed wait leaves the slot waiting: the handshake ends stalled.
        ByteVector frame = inner_->receive(std::move(stop), deadline);
        awaiting_ = false;
        framed_ = true;
        if (slot) slot->firstFrameArrived();
        return frame;
    }
    // Whether the handshake waits for its peer's next frame now.
    bool awaiting() const { return awaiting_; }
    // Whether a frame of the peer's has come.
    bool framed() const { return framed_; }
    void close() override { inner_->close(); }
    bool isOpen() const override { return inner_->isOpen(); }
    // The handshake is over: its place goes back to admission at once.
    enum class End { failed, session, rejected };
    void release(End how) {
        std::shared_ptr<HandshakeAdmission::Slot> slot;
        {
            std::lock_guard lock(mutex_);
            slot = std::move(slot_);
        }
        if (!slot) return;
        if (how == End::rejected)
            slot->reject();
        else
            slot->finish(how == End::session);
    }

private:
    std::shared_ptr<HandshakeAdmission::Slot> current() {
        std::lock_guard lock(mutex_);
        return slot_;
    }
    const std::shared_ptr<FrameConnection> inner_;
    std::mutex mutex_;
    std::shared_ptr<HandshakeAdmission::Slot> slot_;
    std::atomic<bool> awaiting_{false};
    std::atomic<bool> framed_{false};
};

// A handshake that failed on what its peer sent, rather than on waiting for
// it, on its peer leaving, or on our own stop (its time bounds, our end).
bool refusedForWhatItSent(const std::exception& e, const HandshakeWatch& watch, bool stopped) {
    if (stopped || watch.awaiting()) return false;
    const auto* error = dynamic_cast<const CompanionError*>(&e);
    return !error || error->code() != CompanionError::Code::connectionClosed;
}

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

HandshakeRunner::RefusalLog::RefusalLog(const Limits& limits)
    : lines(limits.refusalLines, seconds(limits.refusalIntervalSeconds)) {}

HandshakeRunner::HandshakeRunner(Limits limits, Hooks hooks)
    : limits_(limits), hooks_(std::move(hooks)), networkRefusals_(limits_), bluetoothRefusals_(limits_) {}

HandshakeRunner::~HandshakeRunner() {
    for (auto& [id, worker] : workers_) {
        worker.thread.request_stop();
        worker.connection->close();
    }
    // Joined here, while the post still takes theirs (it drops them as it
    // goes).
    workers_.clear();
    // The count of an interval still running is written now, not lost.
    for (const TransportKind t : {TransportKind::localNetwork, TransportKind::bluetooth}) {
        RefusalLog& log = refusalLog(t);
        if (const std::size_t unwritten =
                log.lines.unwrittenBy(std::chrono::steady_clock::now() + log.lines.interval());
            unwritten > 0)
            writeUnwrittenLine(t, unwritten);
    }
}

HandshakeRunner::RefusalLog& HandshakeRunner::refusalLog(TransportKind t) {
    return t == TransportKind::bluetooth ? bluetoothRefusals_ : networkRefusals_;
}

HandshakeAdmission& HandshakeRunner::admission(TransportKind t) {
    auto& gate = t == TransportKind::bluetooth ? bluetoothAdmission_ : networkAdmission_;
    if (!gate) {
        HandshakeAdmission::Rules rules;
        rules.places = maxHandshakes(t);
        if (t == TransportKind::bluetooth) {
            // A frame crosses the air in chunks, a connection interval apart:
            // a round trip takes longer than over the network.
            rules.turn = seconds(2 * limits_.turnSeconds);
        } else {
            rules.turn = seconds(limits_.turnSeconds);
            // A crowd in one prefix, or over one link, leaves places for
            // others.
            rules.perGroup = rules.places / 2;
            rules.perLink = rules.places - 1;
        }
        gate = std::make_shared<HandshakeAdmission>(std::move(rules));
    }
    return *gate;
}

namespace {

// What admission knows a Bluetooth central by, and a connection of unknown
// origin (a peer of its own, named by a count that starts again with the
// process).
constexpr std::string_view kCentral = "bluetooth ";
constexpr std::string_view kUnknownOrigin = "connection ";

}  // namespace

std::optional<MacIdentity> HandshakeRunner::currentIdentity() {
    std::optional<MacIdentity> identity = hooks_.identity ? hooks_.identity() : std::nullopt;
    std::lock_guard lock(identityMutex_);
    identity_ = identity;
    return identity;
}

CompanionListener::Admission HandshakeRunner::networkAdmission() {
    currentIdentity();
    if (!networkWaiting_) {
        HandshakeAdmission::Rules rules;
        rules.places = limits_.waitingPlaces;
        rules.turn = seconds(limits_.turnSeconds);
        networkWaiting_ = std::make_shared<HandshakeAdmission>(std::move(rules));
    }
    CompanionListener::Admission rules;
    rules.waiting = networkWaiting_;
    admission(TransportKind::localNetwork);
    rules.gate = networkAdmission_;
    rules.firstFrameSeconds = limits_.firstFrameSeconds;
    rules.answerSeconds = limits_.answerSeconds;
    // On the listener's thread: a stale identity only sends a hello to the
    // gate, whose handshake reads the identity afresh.
    rules.identity = [this] {
        std::lock_guard lock(identityMutex_);
        return identity_;
    };
    rules.storedPhone = [this](const Uuid& id) {
        return hooks_.storedPhone ? hooks_.storedPhone(id) : std::optional<PairedPhone>();
    };
    rules.onSession = [this](std::shared_ptr<SecureSession> session, const std::string&) {
        post_([this, session = std::move(session)] {
            if (hooks_.established) hooks_.established(session);
        });
    };
    // On the listener's thread, which is stopped before this object goes.
    rules.onRefused = [this](const std::string& peer, const std::string& why) {
        logRefusal(TransportKind::localNetwork, [&] {
            return why == "busy"
                       ? "companion: dropped localNetwork connection (busy or no identity) from " + printableText(peer)
                       : "companion: localNetwork connection refused: " + why + " (" + printableText(peer) + ")";
        });
    };
    rules.onFailure = [](const std::string& why) { AppLog::write("companion: localNetwork " + why); };
    return rules;
}

CompanionListener::AdmittedHandler HandshakeRunner::admittedHandler() {
    // The listener's thread only posts; the listener is stopped before this
    // object goes.
    return [this](std::shared_ptr<NetworkFrameConnection> c, std::shared_ptr<HandshakeAdmission::Slot> slot) {
        post_([this, c = std::move(c), slot = std::move(slot)]() mutable { admitted(std::move(c), std::move(slot)); });
    };
}

void HandshakeRunner::logRefusal(TransportKind t, const std::function<std::string()>& line) {
    RefusalLog& log = refusalLog(t);
    const RefusalLines::Verdict verdict = log.lines.refused(std::chrono::steady_clock::now());
    if (verdict.unwritten > 0) writeUnwrittenLine(t, verdict.unwritten);
    if (verdict.write) {
        AppLog::write(line());
        return;
    }
    // The count of the unwritten is written when their interval ends, also
    // when nobody is refused after it.
    if (!log.armed.exchange(true)) post_([this, t] { armUnwritten(t); });
}

void HandshakeRunner::armUnwritten(TransportKind t) {
    const RefusalLog& log = refusalLog(t);
    const auto due = log.lines.dueAt().value_or(std::chrono::steady_clock::now() + log.lines.interval());
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    QTimer::singleShot(std::max(wait, std::chrono::milliseconds(0)), post_.context(), [this, t] { writeUnwritten(t); });
}

void HandshakeRunner::writeUnwritten(TransportKind t) {
    RefusalLog& log = refusalLog(t);
    if (const std::size_t unwritten = log.lines.unwrittenBy(std::chrono::steady_clock::now()); unwritten > 0)
        writeUnwrittenLine(t, unwritten);
    if (log.lines.dueAt()) {
        armUnwritten(t);
        return;
    }
    log.armed = false;
    // Refused meanwhile, while the flag still said armed: nobody posted.
    if (log.lines.dueAt() && !log.armed.exchange(true)) armUnwritten(t);
}

void HandshakeRunner::writeUnwrittenLine(TransportKind t, std::size_t unwritten) const {
    const double s = limits_.refusalIntervalSeconds;
    std::ostringstream interval;
    interval << s;
    AppLog::write("companion: and " + std::to_string(unwritten) + " more " + name(t) + " connections refused within " +
                  interval.str() + " s");
}

void HandshakeRunner::refuseConnection(FrameConnection& connection, const std::string& peer) {
    const TransportKind t = connection.transport();
    logRefusal(t, [&] {
        return std::string("companion: dropped ") + name(t) + " connection (busy or no identity) from " +
               printableText(peer);
    });
    try {
        sendFrame(connection, LinkFrame{LinkRefused{LinkRefusal::busy}});
    } catch (const std::exception&) {
    }
    connection.close();
}

void HandshakeRunner::handle(std::shared_ptr<FrameConnection> connection) {
    const TransportKind t = connection->transport();
    // One central is one peer; a connection of unknown origin is a peer of its own.
    std::string peer;
    if (const auto* central = dynamic_cast<const BluetoothCentralConnection*>(connection.get()))
        peer = std::string(kCentral) + central->central().identifier;
    else
        peer = std::string(kUnknownOrigin) + std::to_string(nextConnection_++);
    if (!currentIdentity()) {
        refuseConnection(*connection, peer);
        return;
    }
    auto slot = admission(t).admit(peer);
    if (!slot) {
        refuseConnection(*connection, peer);
        return;
    }
    slot->onReplaced([weak = std::weak_ptr<FrameConnection>(connection)] {
        if (const auto c = weak.lock()) c->close();
    });
    admitted(std::move(connection), std::move(slot));
}

void HandshakeRunner::admitted(std::shared_ptr<FrameConnection> inner, std::shared_ptr<HandshakeAdmission::Slot> slot) {
    const TransportKind t = inner->transport();
    const std::optional<MacIdentity> identity = currentIdentity();
    if (!identity) {
        refuseConnection(*inner, slot->peer());
        return;
    }
    const std::uint64_t id = nextWorker_++;
    auto watch = std::make_shared<HandshakeWatch>(std::move(inner), slot);
    std::shared_ptr<FrameConnection> connection = watch;
    // The handshake's own stop: its time bounds end it without touching the
    // session that may follow. `why` says which bound it was.
    auto handshakeStop = std::make_shared<std::stop_source>();
    auto why = std::make_shared<std::atomic<const char*>>(nullptr);
    // Only a connection admitted while an offer is open may pair.
    MacLink::PairStep pair = hooks_.pairStep ? hooks_.pairStep(handshakeStop->get_token()) : MacLink::PairStep{};
    const std::string peer = slot->peer();
    std::jthread thread;
    try {
        thread = std::jthread([this, id, t, connection, watch, identity = *identity, handshakeStop, why, pair, peer,
                               step = limits_.stepSeconds](std::stop_token stop) {
            std::shared_ptr<SecureSession> session;
            {
                std::stop_callback forward(stop, [handshakeStop] { handshakeStop->request_stop(); });
                try {
                    session = MacLink::accept(
                        connection, identity, [this](const Uuid& phone) { return hooks_.storedPhone(phone); }, pair,
                        step, handshakeStop->get_token());
                } catch (const std::exception& e) {
                    // Its place is free before the GUI thread hears of it.
                    watch->release(refusedForWhatItSent(e, *watch, handshakeStop->stop_requested())
                                       ? HandshakeWatch::End::rejected
                                       : HandshakeWatch::End::failed);
                    std::string error = e.what();
                    if (const char* bound = why->load(); bound && !stop.stop_requested()) error = bound;
                    post_([this, id, t, error, peer] {
                        logRefusal(t, [&] {
                            return std::string("companion: ") + name(t) + " connection refused: " + error + " (" +
                                   printableText(peer) + ")";
                        });
                        handshakeDone(id, nullptr);
                    });
                    return;
                }
            }
            watch->release(HandshakeWatch::End::session);
            post_([this, id, session] { handshakeDone(id, session); });
        });
    } catch (const std::exception& e) {
        // Out of threads: this connection cannot be served; the process goes on.
        AppLog::write(std::string("companion: ") + name(t) + " connection dropped: no thread (" + e.what() + ")");
        connection->close();
        watch->release(HandshakeWatch::End::failed);
        return;
    }
    Worker& worker = workers_[id];
    worker.connection = connection;
    worker.slot = slot;
    worker.thread = std::move(thread);
    const auto stopWith = [this, id, handshakeStop, why](const char* bound) {
        if (!workers_.contains(id)) return;
        const char* none = nullptr;
        why->compare_exchange_strong(none, bound);
        handshakeStop->request_stop();
    };
    QTimer::singleShot(std::chrono::milliseconds(static_cast<long long>(limits_.handshakeSeconds * 1000)),
                       post_.context(), [stopWith] { stopWith("handshake over its time limit"); });
    QTimer::singleShot(std::chrono::milliseconds(static_cast<long long>(limits_.firstFrameSeconds * 1000)),
                       post_.context(), [stopWith, weak = std::weak_ptr<HandshakeWatch>(watch)] {
                           const auto w = weak.lock();
                           if (w && !w->framed()) stopWith("no first frame in time");
                       });
}

void HandshakeRunner::handshakeDone(std::uint64_t worker, std::shared_ptr<SecureSession> session) {
    // Its thread has returned or is about to; its admission slot is free again.
    workers_.erase(worker);
    if (session && hooks_.established) hooks_.established(std::move(session));
}

}  // namespace tarnwick
