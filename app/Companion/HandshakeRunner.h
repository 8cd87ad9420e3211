#pragma once
// The handshakes of the phone link's new connections, per transport: which
// may run at once (HandshakeAdmission; the network listener admits its peers
// itself, before any thread exists for them, Bluetooth centrals are admitted
// here), each handshake on a worker thread of its own under two time bounds
// (the whole handshake, and the peer's first frame), and the refusals,
// written down within a bound per interval (the rest counted). A handshake
// ends in an established session, handed to `established`, or in nothing.
// The addresses the paired phone completed a session from are kept with its
// pairing (ProvenAddresses) and known to admission again after a restart.
// A handshake refused for what its peer sent counts against the peer and
// its IPv6 groups, for who its first frame named (HandshakeAdmission); the
// network listener holds their next connection back, never behind a stranger
// one that names the paired phone. One that named the phone holds neither its
// address nor the prefix a session came from: the phone may share them.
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
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "Companion/CompanionListener.h"
#include "Companion/DeviceIdentity.h"
#include "Companion/FrameConnection.h"
#include "Companion/GuiPost.h"
#include "Companion/HandshakeAdmission.h"
#include "Companion/MacLink.h"
#include "Companion/PairedDevices.h"
#include "Companion/ProvenAddresses.h"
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
        // A real phone sends its first frame in one write as it connects; a
        // peer that has not within this is dropped, so silence holds no slot
        // for long.
        double firstFrameSeconds = 3.0;
        // Refused connections of one transport get at most this many lines
        // of their own per interval; the rest are counted, and the count
        // written once the interval is over.
        std::size_t refusalLines = 8;
        double refusalIntervalSeconds = 10.0;
    };

    struct Hooks {
        // The identity to answer with, read as a connection is admitted;
        // none: every connection is refused.
        std::function<std::optional<MacIdentity>()> identity;
        // How a connection admitted now may pair, given the handshake's own
        // stop; empty: it may not (no offer is open).
        std::function<MacLink::PairStep(std::stop_token)> pairStep;
        // The paired phone with this device identifier. Called on the
        // workers' threads.
        std::function<std::optional<PairedPhone>(const Uuid&)> storedPhone;
        // A handshake ended in a session; the connection is the session's now.
        std::function<void(std::shared_ptr<SecureSession>)> established;
        // Where the paired phone's addresses are kept; none: nowhere.
        std::shared_ptr<ProvenAddresses> provenAddresses;
    };

    static constexpr int maxHandshakes(TransportKind t) { return t == TransportKind::bluetooth ? 2 : 4; }

    HandshakeRunner(Limits limits, Hooks hooks);
    ~HandshakeRunner();
    HandshakeRunner(const HandshakeRunner&) = delete;
    HandshakeRunner& operator=(const HandshakeRunner&) = delete;

    // Admission of one new connection that no listener has admitted (a
    // Bluetooth central): a handshake starts, or the peer is told busy.
    void handle(std::shared_ptr<FrameConnection> connection);

    // What the network listener admits by: the gate, the first-frame bound
    // and its refusal logs.
    CompanionListener::Admission networkAdmission();
    // The listener's handler for what it admitted; called on its thread.
    CompanionListener::AdmittedHandler admittedHandler();

    // Handshakes running now.
    std::size_t running() const { return workers_.size(); }

    // The paired phone is forgotten: so are the addresses it used, here and
    // where they are kept.
    void forgetProven();

private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<FrameConnection> connection;
        // Held until the handshake ends.
        std::shared_ptr<HandshakeAdmission::Slot> slot;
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
    // Runs the handshake of a connection that holds an admission slot.
    void admitted(std::shared_ptr<FrameConnection> connection, std::shared_ptr<HandshakeAdmission::Slot> slot);
    // `key` and `prefix`: where a session came from.
    void handshakeDone(std::uint64_t worker, std::shared_ptr<SecureSession> session, const std::string& key,
                       const std::string& prefix);
    // Admission of transport `t` knows the paired phone's kept addresses.
    void loadProven(HandshakeAdmission& admission, TransportKind t) const;

    Limits limits_;
    Hooks hooks_;
    // Which handshakes may run, per transport.
    std::shared_ptr<HandshakeAdmission> networkAdmission_, bluetoothAdmission_;
    RefusalLog networkRefusals_, bluetoothRefusals_;
    std::uint64_t nextWorker_ = 0;
    // Names connections of unknown origin, one peer each.
    std::uint64_t nextConnection_ = 0;
    std::map<std::uint64_t, Worker> workers_;
    // Every post to the GUI thread; declared last, so it goes first and
    // drops what is still queued.
    GuiPost post_;
};

}  // namespace tarnwick
