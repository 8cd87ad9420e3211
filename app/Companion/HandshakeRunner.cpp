#include "Companion/HandshakeRunner.h"

#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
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
// turn it is, and that cuts each wait at the handshake's own time bounds.
// Released when the handshake ends: the session that may keep this
// connection holds no place among the handshakes. Everything else passes
// through.
class HandshakeWatch final : public FrameConnection {
public:
    // The handshake's bounds: its whole time, and its first frame's.
    struct Bounds {
        Deadline end, firstFrame;
    };
    HandshakeWatch(std::shared_ptr<FrameConnection> inner, std::shared_ptr<HandshakeAdmission::Slot> slot,
                   Bounds bounds)
        : inner_(std::move(inner)), slot_(std::move(slot)), bounds_(bounds) {}
    TransportKind transport() const override { return inner_->transport(); }
    void send(std::span<const std::uint8_t> payload) override { inner_->send(payload); }
    ByteVector receive(std::stop_token stop, Deadline deadline) override {
        const auto slot = current();
        if (slot) slot->waitingForPeer(true);
        awaiting_ = true;
        const char* bound = nullptr;
        const auto cut = [&](const Deadline& ours, const char* why) {
            if (ours.at && (!deadline.at || *ours.at < *deadline.at)) {
                deadline = ours;
                bound = why;
            }
        };
        cut(bounds_.end, "handshake over its time limit");
        if (!framed_) cut(bounds_.firstFrame, "no first frame in time");
        cutBy_ = bound;
        // A failed wait leaves the slot waiting: the handshake ends stalled.
        ByteVector frame = inner_->receive(std::move(stop), deadline);
        awaiting_ = false;
        framed_ = true;
        if (slot) slot->firstFrameArrived();
        return frame;
    }
    // Whether the handshake waits for its peer's next frame now.
    bool awaiting() const { return awaiting_; }
    // The bound the last wait was cut at, when it was one of the handshake's
    // own rather than its step's.
    const char* cutBy() const { return cutBy_; }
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
    const Bounds bounds_;
    // Read and written by the handshake's worker only, but for awaiting_.
    std::atomic<bool> awaiting_{false};
    bool framed_ = false;
    const char* cutBy_ = nullptr;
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

bool timedOut(const std::exception& e) {
    const auto* error = dynamic_cast<const CompanionError*>(&e);
    return error && error->code() == CompanionError::Code::timedOut;
}

}  // namespace

HandshakeRunner::RefusalLog::RefusalLog(const Limits& limits)
    : lines(limits.refusalLines, seconds(limits.refusalIntervalSeconds)) {}

HandshakeRunner::HandshakeRunner(Limits limits, Hooks hooks)
    : limits_(limits), hooks_(std::move(hooks)), networkRefusals_(limits_), bluetoothRefusals_(limits_) {}

HandshakeRunner::~HandshakeRunner() {
    std::map<std::uint64_t, Worker> workers;
    std::vector<std::jthread> ended;
    {
        std::lock_guard lock(workersMutex_);
        closing_ = true;
        workers.swap(workers_);
        ended.swap(ended_);
    }
    for (auto& [id, worker] : workers) {
        worker.thread.request_stop();
        worker.connection->close();
    }
    // Joined here, while the post still takes theirs (it drops them as it
    // goes).
    workers.clear();
    ended.clear();
    // The count of an interval still running is written now, not lost.
    for (const TransportKind t : {TransportKind::localNetwork, TransportKind::bluetooth}) {
        RefusalLog& log = refusalLog(t);
        if (const std::size_t unwritten =
                log.lines.unwrittenBy(std::chrono::steady_clock::now() + log.lines.interval());
            unwritten > 0)
            writeUnwrittenLine(t, unwritten);
    }
}

std::size_t HandshakeRunner::running() const {
    std::lock_guard lock(workersMutex_);
    return workers_.size();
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
            rules.perSecond = limits_.strangersPerSecond;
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

std::optional<HandshakeRunner::Answer> HandshakeRunner::readAnswer() {
    std::optional<Answer> answer;
    if (std::optional<MacIdentity> identity = hooks_.identity ? hooks_.identity() : std::nullopt)
        answer = Answer{std::move(*identity), hooks_.pairingOpen && hooks_.pairingOpen()};
    std::lock_guard lock(answerMutex_);
    answer_ = answer;
    return answer;
}

std::optional<HandshakeRunner::Answer> HandshakeRunner::lastAnswer() {
    std::lock_guard lock(answerMutex_);
    return answer_;
}

void HandshakeRunner::linkChanged() {
    readAnswer();
}

CompanionListener::Admission HandshakeRunner::networkAdmission() {
    readAnswer();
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
    // On the listener's thread: the identity as the GUI thread read it last,
    // as for the gate's handshakes.
    rules.identity = [this]() -> std::optional<MacIdentity> {
        if (auto answer = lastAnswer()) return std::move(answer->identity);
        return std::nullopt;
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
    // On the listener's thread, which is stopped before this object goes.
    return [this](std::shared_ptr<NetworkFrameConnection> c, std::shared_ptr<HandshakeAdmission::Slot> slot) {
        std::optional<Answer> answer = lastAnswer();
        if (!answer) {
            refuseConnection(*c, slot->peer());
            return;
        }
        begin(std::move(c), std::move(slot), std::move(*answer));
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
    std::optional<Answer> answer = readAnswer();
    if (!answer) {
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
    begin(std::move(connection), std::move(slot), std::move(*answer));
}

void HandshakeRunner::begin(std::shared_ptr<FrameConnection> inner, std::shared_ptr<HandshakeAdmission::Slot> slot,
                            Answer answer) {
    const TransportKind t = inner->transport();
    const HandshakeWatch::Bounds bounds{Deadline::after(limits_.handshakeSeconds),
                                        Deadline::after(limits_.firstFrameSeconds)};
    auto watch = std::make_shared<HandshakeWatch>(std::move(inner), slot, bounds);
    // The handshake's own stop: its time bound ends a pairing's wait for the
    // GUI thread without touching the session that may follow.
    auto handshakeStop = std::make_shared<std::stop_source>();
    // Only a connection admitted while an offer is open may pair.
    MacLink::PairStep pair = answer.mayPair ? pairStep(handshakeStop, bounds.end) : MacLink::PairStep{};
    const std::string peer = slot->peer();
    slot.reset();
    std::vector<std::jthread> ended;
    std::unique_lock lock(workersMutex_);
    ended.swap(ended_);
    if (closing_) {
        watch->close();
        watch->release(HandshakeWatch::End::failed);
        return;
    }
    const std::uint64_t id = nextWorker_++;
    std::jthread thread;
    try {
        // Made while the lock is held: the worker cannot end before it is
        // registered.
        thread = std::jthread([this, id, t, watch, identity = std::move(answer.identity), handshakeStop, pair, peer,
                               step = limits_.stepSeconds](std::stop_token stop) mutable {
            std::shared_ptr<SecureSession> session;
            std::string error;
            {
                std::stop_callback forward(stop, [&handshakeStop] { handshakeStop->request_stop(); });
                try {
                    session = MacLink::accept(
                        watch, identity, [this](const Uuid& phone) { return hooks_.storedPhone(phone); }, pair, step,
                        handshakeStop->get_token());
                } catch (const std::exception& e) {
                    // Its place is free before anyone hears of it.
                    watch->release(refusedForWhatItSent(e, *watch, handshakeStop->stop_requested())
                                       ? HandshakeWatch::End::rejected
                                       : HandshakeWatch::End::failed);
                    error = e.what();
                    if (const char* bound = watch->cutBy(); bound && timedOut(e)) error = bound;
                    // Stopped by its time bound while it paired, not by our end.
                    if (handshakeStop->stop_requested() && !stop.stop_requested())
                        error = "handshake over its time limit";
                }
            }
            if (session) {
                watch->release(HandshakeWatch::End::session);
                post_([this, session] {
                    if (hooks_.established) hooks_.established(session);
                });
            } else if (!stop.stop_requested()) {
                logRefusal(t, [&] {
                    return std::string("companion: ") + name(t) + " connection refused: " + error + " (" +
                           printableText(peer) + ")";
                });
            }
            // What it holds goes now, on this thread: joining it is short.
            session.reset();
            watch.reset();
            pair = {};
            workerEnded(id);
        });
    } catch (const std::exception& e) {
        lock.unlock();
        // Out of threads: this connection cannot be served; the process goes on.
        AppLog::write(std::string("companion: ") + name(t) + " connection dropped: no thread (" + e.what() + ")");
        watch->close();
        watch->release(HandshakeWatch::End::failed);
        return;
    }
    workers_[id] = Worker{std::move(thread), watch};
    lock.unlock();
    // `ended` are joined here, outside the lock.
}

MacLink::PairStep HandshakeRunner::pairStep(std::shared_ptr<std::stop_source> handshakeStop, Deadline end) {
    return [this, handshakeStop, end](const PairRequest& request) -> PairAccept {
        struct Asked {
            std::mutex mutex;
            std::condition_variable_any ready;
            std::optional<MacLink::PairStep> step;
        };
        auto asked = std::make_shared<Asked>();
        // The pairing proceeds: the GUI thread hears of it, gives the step,
        // and ends the owner's part of it once the handshake's time is over.
        post_([this, asked, handshakeStop, end] {
            MacLink::PairStep step = hooks_.pairStep ? hooks_.pairStep(handshakeStop->get_token()) : MacLink::PairStep{};
            if (step && end.at) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end.at - std::chrono::steady_clock::now());
                QTimer::singleShot(std::max(left, std::chrono::milliseconds(0)), Qt::PreciseTimer, post_.context(),
                                   [handshakeStop] { handshakeStop->request_stop(); });
            }
            {
                std::lock_guard lock(asked->mutex);
                asked->step = std::move(step);
            }
            asked->ready.notify_all();
        });
        std::unique_lock lock(asked->mutex);
        const bool answered = end.at ? asked->ready.wait_until(lock, handshakeStop->get_token(), *end.at,
                                                               [&] { return asked->step.has_value(); })
                                     : asked->ready.wait(lock, handshakeStop->get_token(),
                                                         [&] { return asked->step.has_value(); });
        if (!answered) {
            if (handshakeStop->stop_requested()) throw OperationCancelled();
            throw CompanionError::timedOut();
        }
        const MacLink::PairStep step = std::move(*asked->step);
        lock.unlock();
        if (!step) throw CompanionError::pairingOfferUnknown();
        return step(request);
    };
}

void HandshakeRunner::workerEnded(std::uint64_t worker) {
    std::map<std::uint64_t, Worker>::node_type node;
    std::lock_guard lock(workersMutex_);
    node = workers_.extract(worker);
    // Gone already when the destructor took them all: it joins this one.
    if (node) ended_.push_back(std::move(node.mapped().thread));
}

}  // namespace tarnwick
