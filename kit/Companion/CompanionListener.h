#pragma once
// The Mac's TCP listener for companion connections, optionally advertised
// through DNS-SD under the companion service type.
//
// A listener with neither a service name nor a port listens on the loopback
// interface only (a local-only listener); otherwise on every interface. Every
// accepted connection is wrapped in a NetworkFrameConnection and handed to
// onConnection on the listener's own thread.
//
// With an admission, the listener decides on its own thread, before any
// thread exists for a connection: a socket the admission refuses gets the
// busy refusal (written without waiting) and is closed; an admitted one
// waits here, in the listener's poll, until its peer's first whole frame is
// in (within firstFrameSeconds, or it is dropped), and only then becomes a
// NetworkFrameConnection, handed over with its admission slot. So a peer
// that connects and says nothing costs a descriptor, never a thread, and a
// newcomer may replace it (HandshakeAdmission). A socket from an address or
// group admission may hold first shows its first frame (read, not taken):
// who it names decides whether it is held; a held one waits unread, the
// oldest of its claim and key or group only (a newer one is told busy; one
// naming the paired phone waits its turn instead), and is then admitted as
// any other. One naming the paired phone that finds no place waits here for
// one, within its first-frame bound, rather than be told busy. A connection whose reader thread cannot be
// made is closed and reported, never thrown.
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
#include <vector>

#include "../UniqueFd.h"
#include "HandshakeAdmission.h"
#include "NetworkFrameConnection.h"
#include "ServiceDiscovery.h"

namespace tarnwick {

class CompanionListener {
public:
    using ConnectionHandler = std::function<void(std::shared_ptr<NetworkFrameConnection>)>;
    using AdmittedHandler =
        std::function<void(std::shared_ptr<NetworkFrameConnection>, std::shared_ptr<HandshakeAdmission::Slot>)>;

    struct Admission {
        std::shared_ptr<HandshakeAdmission> gate;
        // How long an admitted peer may take to send its first whole frame.
        double firstFrameSeconds = 3.0;
        // The largest first frame waited for; a peer announcing more is dropped.
        std::size_t maxFirstFrame = 65'536;
        // Whether a first frame (without its length) names the paired
        // phone; none: no frame does.
        std::function<bool(std::span<const std::uint8_t>)> namesPairedPhone;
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
    // Admits as described above; admission.gate must be set.
    CompanionListener(std::optional<std::string> serviceName, std::optional<std::uint16_t> port,
                      AdmittedHandler onConnection, Admission admission, ServiceDiscovery* discovery = nullptr);
    ~CompanionListener();

    // What admission knows a remote address by: the address itself, a
    // link-local one with its interface ("fe80::1%wlan0").
    static std::string admissionKey(const sockaddr_storage& address);
    // The groups whose places admission bounds, for an IPv6 address: its
    // /64 ("2001:db8:1:2::/64", link-local ones "fe80::/64"), and the link
    // it reaches us over, every prefix and the link-local addresses alike
    // ("ipv6%2"; `arrivedOn` is the index of the interface the connection
    // came in over, 0 when unknown; a link-local address names its own).
    // With the interface known, the prefix names it too
    // ("2001:db8:1:2::/64%2"). None for IPv4.
    static HandshakeAdmission::Groups admissionGroups(const sockaddr_storage& address, unsigned arrivedOn);

    // Starts accepting and returns the bound port.
    std::uint16_t start();
    void stop();

    CompanionListener(const CompanionListener&) = delete;
    CompanionListener& operator=(const CompanionListener&) = delete;

private:
    // How far a socket's first frame is in, read without taking it.
    struct FirstFrameRead {
        std::chrono::steady_clock::time_point deadline;
        std::size_t needed = 0;  // bytes that complete the first frame, once its header is read
        std::chrono::steady_clock::time_point quietUntil{};  // not polled for input before this
    };
    // An admitted socket whose peer has not yet sent its first whole frame.
    struct Waiting {
        UniqueFd fd;
        std::string peer;
        std::shared_ptr<HandshakeAdmission::Slot> slot;
        FirstFrameRead read;
    };
    // A socket from an address or group admission may hold: until its first
    // frame is in, then while admission holds its claim.
    struct Held {
        UniqueFd fd;
        std::string peer;
        HandshakeAdmission::Groups groups;
        FirstFrameRead read;
        HandshakeAdmission::Claim claim = HandshakeAdmission::Claim::unknown;  // until its first frame is in
        std::chrono::steady_clock::time_point until{};                        // once it is
    };
    // Held sockets at most; beyond them the oldest not naming the paired
    // phone goes, else the newcomer.
    static constexpr std::size_t kMaxHeld = 64;
    enum class FirstFrame { incomplete, complete, gone };

    void acceptLoop(std::stop_token stop);
    void admittingLoop(std::stop_token stop);
    void acceptOne();
    // Admits a new socket now, or refuses it; or, when it `mayWait`, gives
    // it back for want of a place (and when one may free up, in `placeAt`).
    UniqueFd admit(UniqueFd client, const std::string& peer, const HandshakeAdmission::Groups& groups,
                   HandshakeAdmission::Claim claim, bool mayWait = false,
                   std::optional<std::chrono::steady_clock::time_point>* placeAt = nullptr);
    // Keeps a socket admission may hold until its first frame is in.
    void keep(Held held);
    // A held socket whose claim is known: admitted, still held, or told
    // busy when an older one of its claim and key or group waits.
    void release(Held held);
    FirstFrameRead firstFrameRead() const;
    FirstFrame firstFrame(int fd, FirstFrameRead& read, bool hungUp) const;
    HandshakeAdmission::Claim claimOf(int fd, std::size_t needed) const;
    void handOver(Waiting& w);
    void refuse(UniqueFd fd, const std::string& peer, const std::string& why);
    void refused(const std::string& peer, const std::string& why);
    void failed(const std::string& why);
    void serve(UniqueFd fd);

    ConnectionHandler onConnection_;
    AdmittedHandler onAdmitted_;
    Admission admission_;
    std::vector<Waiting> waiting_;  // the listener's thread only
    std::vector<Held> held_;        // the listener's thread only
    ByteVector busyFrame_;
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
