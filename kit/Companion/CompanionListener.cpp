#include "CompanionListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "FrameCodec.h"
#include "LinkFrame.h"
#include "ResumeOnce.h"

namespace tarnwick {

namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

UniqueFd bindSocket(bool loopbackOnly, std::uint16_t port) {
    if (!loopbackOnly) {
        // One dual-stack socket serves IPv4 and IPv6 peers alike.
        UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd) {
            int off = 0, on = 1;
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            // Each accepted socket keeps the interface its peer's first
            // packet came in over (arrivalInterface()).
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(port);
            if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        }
    }
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throwErrno("socket");
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throwErrno("bind");
    return fd;
}

std::uint16_t boundPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throwErrno("getsockname");
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// The remote address without its port: what logs name the peer by, and
// what admission knows it by. A v4 address mapped into v6 reads as the v4
// one; a link-local address names its interface, since the same address on
// another link is another host.
std::string peerAddress(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
            if (IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr) && v6.sin6_scope_id != 0) {
                char name[IF_NAMESIZE] = {};
                return std::string(text) + "%" +
                       (::if_indextoname(v6.sin6_scope_id, name) ? std::string(name)
                                                                 : std::to_string(v6.sin6_scope_id));
            }
        }
    }
    return text;
}

// The index of the interface an accepted IPv6 socket's peer came in over;
// 0 when unknown. The kernel keeps the options of the peer's first packet
// for a socket whose listener asked for them.
unsigned arrivalInterface(int fd) {
    alignas(cmsghdr) char control[256];
    socklen_t length = sizeof control;
    unsigned index = 0;
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_2292PKTOPTIONS, control, &length) == 0) {
        msghdr m{};
        m.msg_control = control;
        m.msg_controllen = length;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_PKTINFO ||
                c->cmsg_len < CMSG_LEN(sizeof(in6_pktinfo)))
                continue;
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            index = static_cast<unsigned>(info.ipi6_ifindex);
        }
    }
    // Known now: the kernel need not keep a copy of every later packet's
    // options for this socket.
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &off, sizeof off);
    return index;
}

}  // namespace

std::string CompanionListener::admissionKey(const sockaddr_storage& a) {
    return peerAddress(a);
}

HandshakeAdmission::Groups CompanionListener::admissionGroups(const sockaddr_storage& a, unsigned arrivedOn) {
    if (a.ss_family != AF_INET6) return {};
    const auto& address = reinterpret_cast<const sockaddr_in6&>(a);
    in6_addr v6 = address.sin6_addr;
    // Every device of a link takes its link-local address from its fe80::/64
    // and its global ones from the prefixes on that link, and one host holds
    // a link-local and a global address at once, picking fresh ones at will:
    // neither a prefix nor a link is a peer. They only bound how many places
    // those addresses can hold.
    if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) return {};
    if (IN6_IS_ADDR_LINKLOCAL(&v6) && address.sin6_scope_id != 0) arrivedOn = address.sin6_scope_id;
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), std::uint8_t{0});
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    HandshakeAdmission::Groups groups;
    groups.prefix = std::string(text) + "/64";
    if (arrivedOn != 0) {
        groups.prefix += "%" + std::to_string(arrivedOn);
        groups.link = "ipv6%" + std::to_string(arrivedOn);
    }
    return groups;
}

namespace {

int millisecondsUntil(std::chrono::steady_clock::time_point at) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

CompanionListener::CompanionListener(std::optional<std::string> serviceName, std::optional<std::uint16_t> port,
                                     AdmittedHandler onConnection, Admission admission, ServiceDiscovery* discovery)
    : CompanionListener(std::move(serviceName), port, ConnectionHandler{}, discovery) {
    onAdmitted_ = std::move(onConnection);
    admission_ = std::move(admission);
    if (!admission_.gate) admission_.gate = std::make_shared<HandshakeAdmission>(4);
    busyFrame_ = FrameCodec::encode(LinkFrame{LinkRefused{LinkRefusal::busy}}.encoded());
}

CompanionListener::CompanionListener(std::optional<std::string> serviceName, std::optional<std::uint16_t> port,
                                     ConnectionHandler onConnection, ServiceDiscovery* discovery)
    : onConnection_(std::move(onConnection)), parameters_(CompanionNetwork::parameters(true)) {
    if (port == std::uint16_t{0}) port.reset();
    parameters_.loopbackOnly = !serviceName && !port;
    fd_ = bindSocket(parameters_.loopbackOnly, port.value_or(0));
    if (::listen(fd_.get(), SOMAXCONN) != 0) throwErrno("listen");
    auto wake = UniquePipe::open();
    if (!wake) throwErrno("pipe");
    wake_ = std::move(*wake);
    port_ = boundPort(fd_.get());
    if (serviceName && discovery)
        advertisement_ = discovery->advertise(*serviceName, CompanionNetwork::serviceType, port_);
}

CompanionListener::~CompanionListener() {
    stop();
    if (acceptor_.joinable()) acceptor_.join();
}

std::uint16_t CompanionListener::start() {
    std::lock_guard lock(mutex_);
    if (stopped_) throw CompanionError::connectionClosed();
    if (!acceptor_.joinable())
        acceptor_ = std::jthread([this](std::stop_token st) { onAdmitted_ ? admittingLoop(st) : acceptLoop(st); });
    return port_;
}

void CompanionListener::stop() {
    std::unique_ptr<ServiceHandle> advertisement;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        advertisement = std::move(advertisement_);
        acceptor_.request_stop();
    }
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_.write.get(), &byte, 1);
}

void CompanionListener::acceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents || stop.stop_requested()) return;
        if (!(p[0].revents & POLLIN)) continue;
        UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            // Out of descriptors or memory, the waiting connection stays queued
            // and poll reports it again at once: pause (still woken by stop)
            // instead of spinning a core until something is freed.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd wake{wake_.read.get(), POLLIN, 0};
                ::poll(&wake, 1, 100);
            }
            continue;
        }
        serve(std::move(client));
    }
}

void CompanionListener::serve(UniqueFd fd) {
    std::shared_ptr<NetworkFrameConnection> connection;
    try {
        connection = NetworkFrameConnection::adopt(std::move(fd), parameters_);
    } catch (const std::exception& e) {
        // No reader thread: the socket closed with the half-made connection.
        failed(std::string("connection dropped: ") + e.what());
        return;
    }
    if (onConnection_) onConnection_(std::move(connection));
}

void CompanionListener::failed(const std::string& why) {
    if (admission_.onFailure) admission_.onFailure(why);
}

void CompanionListener::refused(const std::string& peer, const std::string& why) {
    if (admission_.onRefused) admission_.onRefused(peer, why);
}

void CompanionListener::refuse(UniqueFd fd, const std::string& peer, const std::string& why) {
    // A fresh socket's send buffer is empty, so the frame normally goes out
    // whole; when it does not, the peer is simply cut off.
    [[maybe_unused]] const auto sent =
        ::send(fd.get(), busyFrame_.data(), busyFrame_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    // What the peer already sent is read away, so closing does not reset the
    // connection under the refusal.
    char sink[4096];
    while (::recv(fd.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    refused(peer, why);
}

CompanionListener::FirstFrameRead CompanionListener::firstFrameRead() const {
    const auto limit = admission_.firstFrameSeconds;
    return FirstFrameRead{std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<long long>((std::isfinite(limit) ? limit : 3.0) * 1e6))};
}

void CompanionListener::admittingLoop(std::stop_token stop) {
    using Claim = HandshakeAdmission::Claim;
    std::vector<pollfd> polled;
    while (!stop.stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        polled.assign({{fd_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}});
        auto next = std::chrono::steady_clock::time_point::max();
        const auto readFirstFrame = [&](int fd, const FirstFrameRead& read) {
            // A socket whose first bytes are in but not yet the whole frame is
            // watched only for its end for a moment, or its unread bytes would
            // wake the poll again at once.
            const bool quiet = read.quietUntil > now;
            polled.push_back({fd, quiet ? short{POLLRDHUP} : static_cast<short>(POLLIN | POLLRDHUP), 0});
            next = std::min({next, read.deadline, quiet ? read.quietUntil : next});
        };
        for (const auto& w : waiting_) readFirstFrame(w.fd.get(), w.read);
        // A held socket whose first frame is in is left unread: only its end
        // is watched.
        const std::size_t heldAt = polled.size();
        for (const auto& h : held_) {
            if (h.claim == Claim::unknown) {
                readFirstFrame(h.fd.get(), h.read);
            } else {
                polled.push_back({h.fd.get(), POLLRDHUP, 0});
                next = std::min(next, h.until);
            }
        }
        const int timeout = next == std::chrono::steady_clock::time_point::max() ? -1 : millisecondsUntil(next);
        if (::poll(polled.data(), polled.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (polled[1].revents || stop.stop_requested()) return;
        const auto checked = std::chrono::steady_clock::now();
        // How the first frame of a socket not yet admitted or held stands:
        // false when the socket is done with (gone, or out of time).
        const auto stillReading = [&](int fd, FirstFrameRead& read, short revents, const std::string& peer,
                                      FirstFrame& state) {
            state = revents ? firstFrame(fd, read, (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
                            : FirstFrame::incomplete;
            if (state == FirstFrame::gone) return false;
            if (state == FirstFrame::incomplete && checked >= read.deadline) {
                refused(peer, "no first frame in time");
                return false;
            }
            if (state == FirstFrame::incomplete && (revents & POLLIN))
                read.quietUntil = checked + std::chrono::milliseconds(20);
            return true;
        };
        // The waiting first: a first frame already in is seen before a
        // newcomer may take its handshake's place.
        std::vector<Waiting> still;
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            Waiting& w = waiting_[i];
            if (w.slot->replaced()) continue;  // a newcomer has its place: closed here
            FirstFrame state{};
            if (!stillReading(w.fd.get(), w.read, polled[i + 2].revents, w.peer, state)) continue;
            if (state == FirstFrame::complete)
                handOver(w);
            else
                still.push_back(std::move(w));
        }
        waiting_ = std::move(still);
        // The held, the oldest first: an older one of a claim goes before a
        // newer one of the same.
        std::vector<Held> held = std::exchange(held_, {});
        for (std::size_t i = 0; i < held.size(); ++i) {
            Held& h = held[i];
            const short revents = polled[heldAt + i].revents;
            if (h.claim == Claim::unknown) {
                FirstFrame state{};
                if (!stillReading(h.fd.get(), h.read, revents, h.peer, state)) continue;
                if (state == FirstFrame::complete) {
                    h.claim = claimOf(h.fd.get(), h.read.needed);
                    release(std::move(h));
                } else {
                    held_.push_back(std::move(h));
                }
            } else if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                continue;  // its peer left
            } else if (checked >= h.until) {
                release(std::move(h));
            } else {
                held_.push_back(std::move(h));
            }
        }
        if (polled[0].revents & POLLIN) acceptOne();
    }
}

void CompanionListener::acceptOne() {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    UniqueFd client(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
    if (!client) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            pollfd wake{wake_.read.get(), POLLIN, 0};
            ::poll(&wake, 1, 100);
        }
        return;
    }
    // Admission knows the peer by what the log names it by.
    const std::string peer = admissionKey(address);
    HandshakeAdmission::Groups groups =
        admissionGroups(address, address.ss_family == AF_INET6 ? arrivalInterface(client.get()) : 0);
    if (admission_.gate->needsClaim(peer, groups)) {
        keep(Held{std::move(client), peer, std::move(groups), firstFrameRead()});
        return;
    }
    admit(std::move(client), peer, groups, HandshakeAdmission::Claim::unknown);
}

void CompanionListener::keep(Held held) {
    if (held_.size() >= kMaxHeld) {
        const auto out = std::find_if(held_.begin(), held_.end(),
                                      [](const Held& h) { return h.claim != HandshakeAdmission::Claim::pairedPhone; });
        if (out == held_.end()) {
            refuse(std::move(held.fd), held.peer, "busy");
            return;
        }
        refuse(std::move(out->fd), out->peer, "busy");
        held_.erase(out);
    }
    held_.push_back(std::move(held));
}

void CompanionListener::release(Held held) {
    using Claim = HandshakeAdmission::Claim;
    const auto until = admission_.gate->heldUntil(held.peer, held.groups, held.claim);
    if (!until) {
        // One naming the paired phone that finds no place waits for one, as
        // long as its first frame could have: the handshakes it waits for
        // give theirs up once they have gone unanswered for a round trip.
        const bool waitsForAPlace =
            held.claim == Claim::pairedPhone && std::chrono::steady_clock::now() < held.read.deadline;
        std::optional<std::chrono::steady_clock::time_point> placeAt;
        held.fd = admit(std::move(held.fd), held.peer, held.groups, held.claim, waitsForAPlace, &placeAt);
        if (!held.fd) return;
        held.until = std::min(placeAt.value_or(std::chrono::steady_clock::time_point::max()),
                              std::chrono::steady_clock::now() + HandshakeAdmission::askAgain);
        held_.push_back(std::move(held));
        return;
    }
    const bool justJudged = held.until == std::chrono::steady_clock::time_point{};
    // One naming the paired phone waits its turn: an older one of its
    // address may be a peer replaying the phone's hello, and only a finished
    // handshake tells which is the phone.
    const auto shares = [&](const Held& h) {
        if (held.claim == HandshakeAdmission::Claim::pairedPhone) return false;
        return h.claim == held.claim &&
               (h.peer == held.peer || (!h.groups.prefix.empty() && h.groups.prefix == held.groups.prefix) ||
                (!h.groups.link.empty() && h.groups.link == held.groups.link));
    };
    // The one already waiting stays; the newer is told.
    if (justJudged && std::any_of(held_.begin(), held_.end(), shares)) {
        refuse(std::move(held.fd), held.peer, "busy");
        return;
    }
    held.until = *until;
    held_.push_back(std::move(held));
}

UniqueFd CompanionListener::admit(UniqueFd client, const std::string& peer, const HandshakeAdmission::Groups& groups,
                                  HandshakeAdmission::Claim claim, bool mayWait,
                                  std::optional<std::chrono::steady_clock::time_point>* placeAt) {
    auto slot = admission_.gate->admit(peer, peer, groups, claim, placeAt);
    if (!slot) {
        if (mayWait) return client;
        refuse(std::move(client), peer, "busy");
        return {};
    }
    // A handshake this newcomer replaced is one of the waiting: it goes now.
    std::erase_if(waiting_, [](const Waiting& w) { return w.slot->replaced(); });
    Waiting w{std::move(client), peer, std::move(slot), firstFrameRead()};
    // The phone writes its first frame as it connects: it is usually in already.
    switch (firstFrame(w.fd.get(), w.read, false)) {
        case FirstFrame::complete:
            handOver(w);
            break;
        case FirstFrame::gone:
            break;
        case FirstFrame::incomplete:
            waiting_.push_back(std::move(w));
            break;
    }
    return {};
}

CompanionListener::FirstFrame CompanionListener::firstFrame(int fd, FirstFrameRead& read, bool hungUp) const {
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0) return FirstFrame::gone;
    if (read.needed == 0 && available >= 4) {
        std::uint8_t header[4];
        if (::recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) != 4) return FirstFrame::gone;
        const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                   (std::size_t{header[2]} << 8) | std::size_t{header[3]};
        // No handshake frame is this large.
        if (length > admission_.maxFirstFrame) return FirstFrame::gone;
        read.needed = 4 + length;
    }
    if (read.needed > 0 && static_cast<std::size_t>(available) >= read.needed) return FirstFrame::complete;
    // Ended before its first frame was whole, or failed.
    return hungUp ? FirstFrame::gone : FirstFrame::incomplete;
}

HandshakeAdmission::Claim CompanionListener::claimOf(int fd, std::size_t needed) const {
    using Claim = HandshakeAdmission::Claim;
    if (!admission_.namesPairedPhone || needed < 4) return Claim::someoneElse;
    ByteVector frame(needed);
    if (::recv(fd, frame.data(), needed, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(needed))
        return Claim::someoneElse;
    return admission_.namesPairedPhone(std::span<const std::uint8_t>(frame).subspan(4)) ? Claim::pairedPhone
                                                                                        : Claim::someoneElse;
}

void CompanionListener::handOver(Waiting& w) {
    if (w.slot->claim() == HandshakeAdmission::Claim::unknown) w.slot->claims(claimOf(w.fd.get(), w.read.needed));
    w.slot->firstFrameArrived();
    std::shared_ptr<NetworkFrameConnection> connection;
    try {
        connection = NetworkFrameConnection::adopt(std::move(w.fd), parameters_);
    } catch (const std::exception& e) {
        // No reader thread: the socket closed with the half-made connection,
        // and the slot goes with it.
        failed(std::string("connection dropped: ") + e.what());
        return;
    }
    // Its handshake may yet be replaced by a newcomer from its address.
    w.slot->onReplaced([weak = std::weak_ptr<NetworkFrameConnection>(connection)] {
        if (const auto c = weak.lock()) c->close();
    });
    onAdmitted_(std::move(connection), std::move(w.slot));
}

NetworkEndpoint CompanionBrowser::find(const std::string& serviceName, double timeoutSeconds, std::stop_token stop) {
    const Deadline deadline = Deadline::after(timeoutSeconds);
    auto result = std::make_shared<ResumeOnce<NetworkEndpoint>>();
    ServiceDiscovery::BrowseHandler handler;
    handler.onResults = [result, serviceName](const std::vector<DiscoveredService>& services) {
        for (const auto& s : services) {
            if (s.name == serviceName) {
                result->resume(NetworkEndpoint{s.host, s.port});
                return;
            }
        }
    };
    handler.onFailure = [result](const std::string& reason) {
        result->resumeThrowing(std::make_exception_ptr(ServiceDiscoveryError(reason)));
    };
    auto browse = discovery_.browse(CompanionNetwork::serviceType, std::move(handler));
    return result->wait(stop, deadline);  // `browse` ends here on every path
}

}  // namespace tarnwick
