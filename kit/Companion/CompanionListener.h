#pragma once
// The Mac's TCP listener for companion connections, optionally advertised
// through DNS-SD under the companion service type.
//
// A listener with neither a service name nor a port listens on the loopback
// interface only (a local-only listener); otherwise on every interface.
// Without an admission, every accepted connection is wrapped in a
// NetworkFrameConnection and handed to onConnection on the listener's own
// thread.
//
// With an admission, the listener's one thread drives each new connection
// with reads that never wait, and no connection has a thread of its own until
// it has earned one:
// - It takes one of the `waiting` places as it is accepted (the admission
//   decides; a newcomer refused there is told busy) and holds it while its
//   peer's first whole frame comes, within firstFrameSeconds.
// - A first frame that is a hello naming the paired phone and this machine is
//   answered here: one key agreement and our reply, and the peer's turn goes
//   on while its answer comes (one turn for all it keeps us waiting, a hello
//   not yet answered included), within answerSeconds. An answer that
//   proves the phone makes a session, handed to onSession; anything else
//   ends the connection, with the refusal the link's driver would send.
//   Hellos are answered the one accepted last first (the one with the most
//   of its turn left), so that more of them than this thread can answer
//   delay no newcomer behind the backlog; one left unanswered past its turn
//   gives way, and is told busy.
// - Any other first frame (a pairing request, a stranger's hello, garbage)
//   gives up its place and goes to the `gate`, whose handshakes run on
//   threads of their own: a connection whose address the gate holds waits
//   here unread, never past its first frame's bound, and only the oldest of
//   an address (a newer one is told busy); then it is admitted or told busy,
//   and handed over with its slot and its first frame still unread. Only a
//   whole first frame goes: a connection holds a place there only once what
//   it sent may begin a handshake. One whose header announces more than any
//   first frame of a handshake (largestFirstFrame) is refused as that header
//   comes, and its address held as the gate holds one refused for what it
//   sent.
// A frame is looked at where the socket queues it, each piece costing a
// question of how much is in (QueuedFrame), so a first frame trickled in small
// pieces costs no more than one sent whole; the kernel wakes us for a frame
// once it is whole, but at each piece once a queue of many tiny pieces nears
// its bound, and such a socket is then looked at again only a little later.
// A connection held for the gate is watched for its end only, its pieces
// waking nobody.
// A connection whose reader thread cannot be made is closed and reported,
// never thrown.
//
// Thread-safe: stop() from any thread; after stop() no connection arrives and
// a start() not yet returned or called later fails with connectionClosed.
// Connections already handed out stay open until their owners close them.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../UniqueFd.h"
#include "DeviceIdentity.h"
#include "Handshake.h"
#include "HandshakeAdmission.h"
#include "LinkRefusal.h"
#include "NetworkFrameConnection.h"
#include "PairedDevices.h"
#include "QueuedFrame.h"
#include "SecureSession.h"
#include "ServiceDiscovery.h"

namespace tarnwick {

class CompanionListener {
public:
    using ConnectionHandler = std::function<void(std::shared_ptr<NetworkFrameConnection>)>;
    // Bytes of a handshake's first frame at most, its header included, with
    // room to spare: a hello takes about 200, a pairing request about 650
    // and four thirds of the phone's name as JSON (2,165 for a name of the 64
    // characters we keep, each a family emoji of 18 bytes).
    static constexpr std::size_t largestFirstFrame = 4096;
    using AdmittedHandler =
        std::function<void(std::shared_ptr<NetworkFrameConnection>, std::shared_ptr<HandshakeAdmission::Slot>)>;

    struct Admission {
        // The places of connections waiting for their peer's first frame or
        // for its answer to our reply.
        std::shared_ptr<HandshakeAdmission> waiting;
        // The handshakes of every other connection.
        std::shared_ptr<HandshakeAdmission> gate;
        // How long a peer may take to send its first whole frame, and to
        // answer our reply to its hello.
        double firstFrameSeconds = 3.0;
        double answerSeconds = 3.0;
        // The largest answer to our reply waited for here; a peer announcing
        // more is dropped. A first frame is bound by largestFirstFrame.
        std::size_t maxFrame = 65'536;
        // The identity to answer with; none: no hello is answered here. Any
        // thread.
        std::function<std::optional<MacIdentity>()> identity;
        // The paired phone with this device identifier, or none. Any thread.
        std::function<std::optional<PairedPhone>(const Uuid&)> storedPhone;
        // A session the phone proved, made on the listener's thread; `peer`
        // is its address.
        std::function<void(std::shared_ptr<SecureSession>, const std::string& peer)> onSession;
        // Called on the listener's thread with the peer's address and why it
        // was turned away, at every refusal: peers cycling through addresses
        // make thousands a second, so whoever logs them bounds its lines.
        std::function<void(const std::string& peer, const std::string& why)> onRefused;
        // A connection that could not be served (no thread could be made).
        std::function<void(const std::string& why)> onFailure;
    };

    // Binds the socket and, with a service name and a discovery service,
    // advertises it. Port 0 is taken as no port. Throws std::system_error when
    // the socket cannot be made, and ServiceDiscoveryError when the
    // advertisement cannot.
    CompanionListener(std::optional<std::string> serviceName, std::optional<std::uint16_t> port,
                      ConnectionHandler onConnection, ServiceDiscovery* discovery = nullptr);
    // Admits as described above.
    CompanionListener(std::optional<std::string> serviceName, std::optional<std::uint16_t> port,
                      AdmittedHandler onConnection, Admission admission, ServiceDiscovery* discovery = nullptr);
    ~CompanionListener();

    // What admission knows a remote address by: the address itself, a
    // link-local one with its interface ("fe80::1%wlan0").
    static std::string admissionKey(const sockaddr_storage& address);
    // The groups whose places admission bounds for strangers, for an IPv6
    // address: its /64 ("2001:db8:1:2::/64", link-local ones "fe80::/64"),
    // and the link it reaches us over, every prefix and the link-local
    // addresses alike ("ipv6%2"; `arrivedOn` is the index of the interface
    // the connection came in over, 0 when unknown; a link-local address names
    // its own). With the interface known, the prefix names it too
    // ("2001:db8:1:2::/64%2"). None for IPv4.
    static HandshakeAdmission::Groups admissionGroups(const sockaddr_storage& address, unsigned arrivedOn);

    // Starts accepting and returns the bound port.
    std::uint16_t start();
    void stop();

    CompanionListener(const CompanionListener&) = delete;
    CompanionListener& operator=(const CompanionListener&) = delete;

private:
    // The frame awaited from a socket, and by when.
    struct FrameRead {
        std::chrono::steady_clock::time_point deadline;
        QueuedFrame frame;
    };
    // A connection not yet handed over: in one of the waiting places, or
    // held for the gate (its first frame in and unread).
    struct Pending {
        UniqueFd fd;
        std::string peer;
        HandshakeAdmission::Groups groups;
        // Its waiting place; none once it is held.
        std::shared_ptr<HandshakeAdmission::Slot> place;
        // The frame awaited; held, its first frame's bound.
        FrameRead read;
        // Once our reply to its hello is out.
        std::optional<HandshakeResponder> responder;
        // Held: when the gate is asked again.
        std::chrono::steady_clock::time_point until{};
        // Its first frame is in and not yet answered.
        bool owed = false;
        // When it took its waiting place.
        std::chrono::steady_clock::time_point accepted{};
        // The bytes queued that wake us (SO_RCVLOWAT): once a frame's header
        // is in, the frame whole, not each piece of it. The socket's, kept
        // across its frames: whoever takes the socket over gets it back at 1.
        std::size_t mark = 1;
        // Woken before its mark: until when only its end wakes us.
        std::optional<std::chrono::steady_clock::time_point> quietUntil{};
    };
    using PendingMap = std::unordered_map<std::uint64_t, Pending>;
    // Held sockets at most; beyond them a newcomer is told busy.
    static constexpr std::size_t kMaxHeld = 64;
    // How long a socket that woke us before its mark is looked at no more.
    static constexpr std::chrono::milliseconds kQuiet{100};
    // Connections accepted at most before the others are looked at again,
    // and how long hellos are answered before that.
    static constexpr int kAcceptsPerTurn = 64;
    static constexpr std::chrono::milliseconds kWorkSlice{2};
    enum class FrameState { incomplete, complete, tooLarge, gone };

    void acceptLoop(std::stop_token stop);
    void admittingLoop(std::stop_token stop);
    void acceptOne(UniqueFd client, const sockaddr_storage& address);
    // A pending connection's socket is ready (`hungUp`: its peer's end is closed).
    void ready(PendingMap::iterator it, bool hungUp);
    // Answers the hellos owed a reply, the one accepted last first, for a
    // slice of time.
    void answerOwed();
    void firstFrameIn(PendingMap::iterator it);
    void answerIn(PendingMap::iterator it);
    // Ends what is over by its deadline, asks the gate again for the held.
    void scan();
    // A stranger's connection, its first frame in whole: held, admitted to
    // the gate or told busy.
    void toGate(PendingMap::iterator it);
    void admitToGate(UniqueFd fd, const std::string& peer, const HandshakeAdmission::Groups& groups);
    // No longer pending: closed once the socket returned goes; handOver()
    // when it is to live on.
    UniqueFd release(PendingMap::iterator it);
    UniqueFd handOver(PendingMap::iterator it);
    void soonest(std::chrono::steady_clock::time_point at) { nextScan_ = std::min(nextScan_, at); }
    FrameRead frameRead(double seconds) const;
    // How the frame awaited stands.
    FrameState frameState(PendingMap::iterator it, bool hungUp);
    // Whether the socket wakes us as its bytes come, or only at its end.
    void watchBytes(PendingMap::iterator it, bool bytes);
    // Once it is complete: the bytes up to its end (those taken first) into
    // scratch_; false when they are gone.
    bool peekFrame(int fd, const FrameRead& read);
    // Told `reason` when there is one, then closed.
    void refuse(UniqueFd fd, const std::string& peer, const std::string& why,
                std::optional<LinkRefusal> reason = LinkRefusal::busy);
    void refused(const std::string& peer, const std::string& why);
    void failed(const std::string& why);
    void serve(UniqueFd fd);

    ConnectionHandler onConnection_;
    AdmittedHandler onAdmitted_;
    Admission admission_;
    // The listener's thread only, from here to nextScan_.
    UniqueFd epoll_;
    PendingMap pending_;
    std::size_t held_ = 0;
    std::uint64_t nextId_ = 2;  // 0 and 1: the listening socket and the wake pipe
    std::vector<std::uint64_t> replaced_;
    // Connections whose hello is owed a reply, by when each was accepted: a
    // heap, the one accepted last on top.
    using Owed = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
    std::vector<Owed> owed_;
    ByteVector scratch_;
    std::chrono::steady_clock::time_point nextScan_ = std::chrono::steady_clock::time_point::max();
    TcpParameters parameters_;
    UniqueFd fd_;
    UniquePipe wake_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ServiceHandle> advertisement_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::jthread acceptor_;
};

class CompanionBrowser {
public:
    explicit CompanionBrowser(ServiceDiscovery& discovery) : discovery_(discovery) {}

    // The endpoint of the first companion service whose name equals
    // serviceName exactly. Throws timedOut when none appears in time,
    // ServiceDiscoveryError when browsing fails, OperationCancelled
    // on a stop request. The browse ends in every outcome.
    NetworkEndpoint find(const std::string& serviceName, double timeoutSeconds, std::stop_token stop = {});

private:
    ServiceDiscovery& discovery_;
};

}  // namespace tarnwick
