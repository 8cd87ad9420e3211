#pragma once
// The handshakes of the phone link's new connections, per transport: which
// hold a place at once (HandshakeAdmission), each one's time bounds, and the
// refusals, written down within a bound per interval (the rest counted). A
// handshake ends in an established session, handed to `established`, or in
// nothing.
//
// Network connections are admitted by the listener itself, on its own thread
// and before any thread exists for them: a hello naming the paired phone is
// answered there, in one of many waiting places, and only a finished
// handshake tells the phone from a peer replaying its hello; every other
// connection (pairing, strangers) gets a handshake here, on a worker thread
// of its own, in one of a few places of the gate, and only so many a second
// (Limits::strangersPerSecond); a peer refused for what it sent waits longer
// each time before its next (HandshakeAdmission). Bluetooth centrals are
// admitted here, each handshake on a worker thread.
//
// A handshake is made, bounded in time and ended off the GUI thread: a crowd
// of strangers costs the GUI thread nothing. Only what the UI must know
// reaches it: a session handed over, and a pairing request, whose step the
// GUI thread gives (Hooks::pairStep).
//
// GUI thread, except where a member says otherwise. The workers only post to
// the GUI thread through a context this object owns; the destructor stops
// and joins them, so no hook runs once it is gone. A listener handed
// admittedHandler() must be stopped before this object goes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Companion/CompanionListener.h"
#include "Companion/Deadline.h"
#include "Companion/DeviceIdentity.h"
#include "Companion/FrameConnection.h"
#include "Companion/GuiPost.h"
#include "Companion/HandshakeAdmission.h"
#include "Companion/MacLink.h"
#include "Companion/PairedDevices.h"
#include "Companion/RefusalLines.h"
#include "Companion/SecureSession.h"
#include "Companion/TransportKind.h"

namespace tarnwick {

class HandshakeRunner {
public:
    struct Limits {
        // The whole handshake of one connection, not only each awaited
        // frame: a peer that answers each step just in time cannot hold a
        // handshake slot for longer than this.
        double handshakeSeconds = 20.0;
        double stepSeconds = 15.0;
        // A real phone sends its first frame in one write as it connects,
        // and answers our reply within a round trip; a peer that has not
        // within these is dropped, so silence holds no place for long.
        double firstFrameSeconds = 3.0;
        double answerSeconds = 3.0;
        // Network connections waiting for their peer's first frame or
        // answer: each costs a socket (and, once it named the phone, one key
        // agreement), so there are many; a peer must open more than these
        // per turn to keep anyone out.
        int waitingPlaces = 256;
        // How long a connection may wait for its peer before a newcomer may
        // take its place: a phone on a slow link answers well within it.
        double turnSeconds = 0.5;
        // Strangers' handshakes begun over the network a second at most: a
        // crowd must open more than these a second to keep a new phone from
        // pairing, and whatever its pace it costs at most this many.
        int strangersPerSecond = 200;
        // Refused connections of one transport get at most this many lines
        // of their own per interval; the rest are counted, and the count
        // written once the interval is over.
        std::size_t refusalLines = 8;
        double refusalIntervalSeconds = 10.0;
    };

    struct Hooks {
        // The identity to answer with, read as a connection is admitted;
        // none: every connection is refused. GUI thread.
        std::function<std::optional<MacIdentity>()> identity;
        // Whether a pairing offer is open: only a connection admitted while
        // one is may pair. GUI thread.
        std::function<bool()> pairingOpen;
        // How such a connection pairs, asked once its pairing request came,
        // given the handshake's own stop; empty: it may not (the offer has
        // gone meanwhile). GUI thread.
        std::function<MacLink::PairStep(std::stop_token)> pairStep;
        // The paired phone with this device identifier. Called on the
        // workers' and the listener's threads.
        std::function<std::optional<PairedPhone>(const Uuid&)> storedPhone;
        // A handshake ended in a session; the connection is the session's
        // now. GUI thread.
        std::function<void(std::shared_ptr<SecureSession>)> established;
    };

    static constexpr int maxHandshakes(TransportKind t) { return t == TransportKind::bluetooth ? 2 : 4; }

    HandshakeRunner(Limits limits, Hooks hooks);
    ~HandshakeRunner();
    HandshakeRunner(const HandshakeRunner&) = delete;
    HandshakeRunner& operator=(const HandshakeRunner&) = delete;

    // Admission of one new connection that no listener has admitted (a
    // Bluetooth central): a handshake starts, or the peer is told busy.
    void handle(std::shared_ptr<FrameConnection> connection);

    // The identity or the pairing offer may have changed: connections the
    // listener admits from now on are answered as the hooks say now.
    void linkChanged();

    // What the network listener admits by: its places, the gate, the time
    // bounds, the identity and phone its answers are made with, and its
    // refusal logs.
    CompanionListener::Admission networkAdmission();
    // The listener's handler for what it admitted to the gate; called on its
    // thread, where the handshake's worker is made.
    CompanionListener::AdmittedHandler admittedHandler();

    // Handshakes running on workers now. Any thread.
    std::size_t running() const;

private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<FrameConnection> connection;
    };
    // What a handshake begun now is answered with.
    struct Answer {
        MacIdentity identity;
        bool mayPair = false;
    };

    // The lines of one transport's refused connections.
    struct RefusalLog {
        explicit RefusalLog(const Limits& limits);
        RefusalLines lines;
        // A timer for the count of the unwritten ones is posted or running.
        std::atomic<bool> armed{false};
    };

    HandshakeAdmission& admission(TransportKind t);
    RefusalLog& refusalLog(TransportKind t);
    // The busy refusal, and its line.
    void refuseConnection(FrameConnection& connection, const std::string& peer);
    // Writes the line of one refused connection within the log's bound; any
    // thread.
    // The line is made only when it is written: a crowd refused by the
    // thousand costs the accepting thread no text.
    void logRefusal(TransportKind t, const std::function<std::string()>& line);
    // Writes the count of the refusals left unwritten in an interval that is
    // over, and waits for the next one's end while that has some.
    void armUnwritten(TransportKind t);
    void writeUnwritten(TransportKind t);
    void writeUnwrittenLine(TransportKind t, std::size_t unwritten) const;
    // Runs the handshake of a connection that holds an admission slot, on a
    // worker of its own; any thread.
    void begin(std::shared_ptr<FrameConnection> connection, std::shared_ptr<HandshakeAdmission::Slot> slot,
               Answer answer);
    // The step of a pairing request that came on a worker: asked of the GUI
    // thread, within the handshake's time.
    MacLink::PairStep pairStep(std::shared_ptr<std::stop_source> handshakeStop, Deadline end);
    // On the worker, as its last: its thread is joined by whoever begins a
    // handshake next, or by the destructor.
    void workerEnded(std::uint64_t worker);
    // What a handshake begun now is answered with, read from the hooks now;
    // none without an identity. The listener's thread answers with what was
    // read last (lastAnswer(), any thread).
    std::optional<Answer> readAnswer();
    std::optional<Answer> lastAnswer();

    Limits limits_;
    Hooks hooks_;
    // Which handshakes may run, per transport; and the network's waiting
    // places.
    std::shared_ptr<HandshakeAdmission> networkAdmission_, bluetoothAdmission_, networkWaiting_;
    RefusalLog networkRefusals_, bluetoothRefusals_;
    // Names connections of unknown origin, one peer each.
    std::uint64_t nextConnection_ = 0;
    mutable std::mutex workersMutex_;
    std::uint64_t nextWorker_ = 0;
    std::map<std::uint64_t, Worker> workers_;
    // Workers whose handshake is over: returned, or about to.
    std::vector<std::jthread> ended_;
    bool closing_ = false;
    std::mutex answerMutex_;
    std::optional<Answer> answer_;
    // Every post to the GUI thread; declared last, so it goes first and
    // drops what is still queued.
    GuiPost post_;
};

}  // namespace tarnwick
