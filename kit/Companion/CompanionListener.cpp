#include "CompanionListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "FrameCodec.h"
#include "LinkFrame.h"
#include "MacLink.h"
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

// Asks the kernel to wake a watch of `fd` only once `bytes` are queued (or
// the peer is gone), instead of at each piece: a frame trickled in costs one
// wake, not one a piece. The kernel wakes at once when they are in already.
bool wakeAt(int fd, std::size_t bytes) {
    const int at = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &at, sizeof at) == 0;
}

// A socket as QueuedFrame looks at it.
QueuedFrame::Stream queuedOn(int fd) {
    return {[fd]() -> std::optional<std::size_t> {
                int queued = 0;
                if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return std::nullopt;
                return static_cast<std::size_t>(queued);
            },
            [fd](std::uint8_t* into, std::size_t size) -> std::size_t {
                const ssize_t n = ::recv(fd, into, size, MSG_PEEK | MSG_DONTWAIT);
                return n > 0 ? static_cast<std::size_t>(n) : 0;
            }};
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
    if (!admission_.waiting) admission_.waiting = std::make_shared<HandshakeAdmission>(HandshakeAdmission::Rules{});
    if (!admission_.gate) admission_.gate = std::make_shared<HandshakeAdmission>(HandshakeAdmission::Rules{});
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

void CompanionListener::refuse(UniqueFd fd, const std::string& peer, const std::string& why,
                               std::optional<LinkRefusal> reason) {
    // A socket we have not written to has an empty send buffer, so the frame
    // normally goes out whole; when it does not, the peer is simply cut off.
    static const ByteVector busy = FrameCodec::encode(LinkFrame{LinkRefused{LinkRefusal::busy}}.encoded());
    if (reason) {
        const ByteVector frame =
            reason == LinkRefusal::busy ? busy : FrameCodec::encode(LinkFrame{LinkRefused{*reason}}.encoded());
        [[maybe_unused]] const auto sent = ::send(fd.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::shutdown(fd.get(), SHUT_WR);
    // What the peer already sent is read away, so closing does not reset the
    // connection under the refusal.
    char sink[4096];
    while (::recv(fd.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    refused(peer, why);
}

CompanionListener::FrameRead CompanionListener::frameRead(double seconds) const {
    FrameRead read;
    read.deadline = std::chrono::steady_clock::now() +
                    std::chrono::microseconds(static_cast<long long>((std::isfinite(seconds) ? seconds : 3.0) * 1e6));
    return read;
}

namespace {

constexpr std::uint64_t kListening = 0;
constexpr std::uint64_t kWake = 1;

bool watch(int epoll, int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = id;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

}  // namespace

void CompanionListener::admittingLoop(std::stop_token stop) {
    // Every socket is looked at only when something happened to it: a flood
    // of connections costs each its own work, not a pass over all the others.
    // A pending socket's bytes are left where they are until its frame is
    // whole, so it is watched for edges: each new piece (once the frame's
    // header is in, the frame whole), or its end.
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    if (!epoll_ || !watch(epoll_.get(), fd_.get(), kListening, EPOLLIN) ||
        !watch(epoll_.get(), wake_.read.get(), kWake, EPOLLIN)) {
        failed(std::string("connections not watched: ") + std::generic_category().message(errno));
        return;
    }
    epoll_event events[64];
    while (!stop.stop_requested()) {
        // While hellos are owed a reply, only what came meanwhile is looked
        // for before the next is answered.
        const int timeout = !owed_.empty()                                              ? 0
                            : nextScan_ == std::chrono::steady_clock::time_point::max() ? -1
                                                                                        : millisecondsUntil(nextScan_);
        const int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bool accepting = false;
        // The pending before any newcomer: an answer already in is taken
        // before a newcomer may take its place.
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kWake || stop.stop_requested()) return;
            if (id == kListening) {
                accepting = true;
            } else if (const auto it = pending_.find(id); it != pending_.end()) {
                ready(it, (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
            }
        }
        if (std::chrono::steady_clock::now() >= nextScan_) scan();
        for (int i = 0; accepting && i < kAcceptsPerTurn; ++i) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            UniqueFd client(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
            if (client) {
                acceptOne(std::move(client), address);
                continue;
            }
            // Out of descriptors or memory, the waiting connection stays queued
            // and is reported again at once: pause (still woken by stop)
            // instead of spinning a core until something is freed.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd wake{wake_.read.get(), POLLIN, 0};
                ::poll(&wake, 1, 100);
            }
            accepting = false;
        }
        answerOwed();
    }
}

void CompanionListener::answerOwed() {
    // The one with the most of its turn left first, the one accepted last:
    // under more hellos than this thread can answer, one that just came (the
    // phone's, as likely as any) is answered within its turn, and those left
    // over (among them every copy sent late in its turn) grow stale and give
    // way, instead of every newcomer waiting behind all that came before it.
    const auto until = std::chrono::steady_clock::now() + kWorkSlice;
    while (!owed_.empty() && std::chrono::steady_clock::now() < until) {
        std::pop_heap(owed_.begin(), owed_.end());
        const std::uint64_t id = owed_.back().second;
        owed_.pop_back();
        const auto it = pending_.find(id);
        if (it == pending_.end() || !it->second.owed) continue;
        it->second.owed = false;
        firstFrameIn(it);
    }
    // Those that went meanwhile.
    if (owed_.size() > 2 * static_cast<std::size_t>(admission_.waiting->places())) {
        std::erase_if(owed_, [this](const Owed& owed) {
            const auto it = pending_.find(owed.second);
            return it == pending_.end() || !it->second.owed;
        });
        std::make_heap(owed_.begin(), owed_.end());
    }
}

UniqueFd CompanionListener::release(PendingMap::iterator it) {
    UniqueFd fd = std::move(it->second.fd);
    if (!it->second.place) --held_;
    pending_.erase(it);
    return fd;
}

UniqueFd CompanionListener::handOver(PendingMap::iterator it) {
    // Its reader takes each piece as it comes, however small: a blocking
    // read waits for the mark.
    if (it->second.mark != 1) wakeAt(it->second.fd.get(), 1);
    UniqueFd fd = release(it);
    // Closing it would end the watch; kept open, its reader is someone else.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
    return fd;
}

void CompanionListener::acceptOne(UniqueFd client, const sockaddr_storage& address) {
    // Admission knows the peer by what the log names it by.
    const std::string peer = admissionKey(address);
    // IPv4 peers (mapped into our IPv6 socket) are in no group: no need to ask
    // where they came in.
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    const bool grouped = address.ss_family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr);
    HandshakeAdmission::Groups groups = admissionGroups(address, grouped ? arrivalInterface(client.get()) : 0);
    auto place = admission_.waiting->admit(peer, peer, groups);
    if (!place) {
        refuse(std::move(client), peer, "busy");
        return;
    }
    // The one whose place it took had its turn and said nothing.
    for (const std::uint64_t id : std::exchange(replaced_, {})) {
        const auto it = pending_.find(id);
        if (it == pending_.end()) continue;
        const Pending& p = it->second;
        if (p.owed) {
            const std::string peer = p.peer;
            refuse(release(it), peer, "busy");
        } else {
            refused(p.peer, p.responder ? "no answer within its turn, its place given to a newcomer"
                                        : "no first frame within its turn, its place given to a newcomer");
            release(it);
        }
    }
    const std::uint64_t id = nextId_++;
    place->onReplaced([this, id] { replaced_.push_back(id); });
    if (!watch(epoll_.get(), client.get(), id, EPOLLIN | EPOLLRDHUP | EPOLLET)) {
        failed(std::string("connection dropped: ") + std::generic_category().message(errno));
        return;
    }
    const auto it = pending_
                        .emplace(id, Pending{std::move(client), peer, std::move(groups), std::move(place),
                                             frameRead(admission_.firstFrameSeconds), std::nullopt})
                        .first;
    it->second.accepted = std::chrono::steady_clock::now();
    soonest(it->second.read.deadline);
    // The phone writes its hello as it connects: it is usually in already.
    ready(it, false);
}

void CompanionListener::ready(PendingMap::iterator it, bool hungUp) {
    Pending& p = it->second;
    if (!p.place) {
        // Held unread: only its end matters.
        if (hungUp) release(it);
        return;
    }
    if (p.owed) return;
    switch (frameState(it, hungUp)) {
        case FrameState::complete:
            if (p.responder) {
                answerIn(it);
            } else {
                p.owed = true;
                owed_.emplace_back(p.accepted, it->first);
                std::push_heap(owed_.begin(), owed_.end());
            }
            break;
        case FrameState::tooLarge: {
            const std::string peer = p.peer;
            const std::string why =
                CompanionError::frameTooLarge(static_cast<std::int64_t>(p.read.frame.needed - 4)).what();
            if (p.responder) {
                // As the phone could fail: its address is held for nobody.
                refused(peer, why);
                release(it);
                break;
            }
            // No handshake begins with a frame this large: what it sends can
            // only be garbage, and it costs its address what garbage read at
            // the gate would, without a place there (where it would wait for
            // the rest of it all its turn). Told nothing, as a frame too large
            // for a connection ends it.
            admission_.gate->rejectUnadmitted(peer);
            refuse(release(it), peer, why, std::nullopt);
            break;
        }
        case FrameState::gone:
            if (p.responder) refused(p.peer, "connectionClosed");
            release(it);
            break;
        case FrameState::incomplete:
            break;
    }
}

void CompanionListener::scan() {
    const auto now = std::chrono::steady_clock::now();
    nextScan_ = std::chrono::steady_clock::time_point::max();
    for (auto it = pending_.begin(); it != pending_.end();) {
        const auto current = it++;
        Pending& p = current->second;
        if (p.place) {
            if (p.quietUntil && now >= *p.quietUntil) {
                // Looked at again: the watch reports at once what is in.
                p.quietUntil.reset();
                watchBytes(current, true);
            } else if (p.quietUntil) {
                soonest(*p.quietUntil);
            }
            if (now < p.read.deadline) {
                soonest(p.read.deadline);
            } else if (p.owed) {
                // Its hello came, and we had no time for it.
                const std::string peer = p.peer;
                refuse(release(current), peer, "busy");
            } else {
                refused(p.peer, p.responder ? "no answer in time" : "no first frame in time");
                release(current);
            }
            continue;
        }
        // Held: never past its first frame's bound.
        if (now >= p.read.deadline) {
            const std::string peer = p.peer;
            refuse(release(current), peer, "busy");
        } else if (now < p.until) {
            soonest(std::min(p.until, p.read.deadline));
        } else if (const auto until = admission_.gate->heldUntil(p.peer)) {
            p.until = *until;
            soonest(std::min(p.until, p.read.deadline));
        } else {
            const std::string peer = p.peer;
            const HandshakeAdmission::Groups groups = p.groups;
            admitToGate(handOver(current), peer, groups);
        }
    }
}

CompanionListener::FrameState CompanionListener::frameState(PendingMap::iterator it, bool hungUp) {
    Pending& p = it->second;
    const int fd = p.fd.get();
    FrameRead& read = p.read;
    // The frames before this one stay unread too, until the handshake is
    // over, so that a connection this thread gives up on costs no read of its
    // own.
    const std::size_t limit = p.responder ? admission_.maxFrame : std::min(admission_.maxFrame, largestFirstFrame - 4);
    switch (read.frame.look(queuedOn(fd), limit)) {
        case QueuedFrame::State::complete:
            return FrameState::complete;
        case QueuedFrame::State::incomplete: {
            // Ended before the frame was whole.
            if (hungUp) return FrameState::gone;
            // Woken once it is whole, not at each piece.
            const std::size_t whole = read.frame.taken + read.frame.needed;
            if (read.frame.needed > 0 && p.mark != whole) {
                if (wakeAt(fd, whole)) p.mark = whole;
            } else if (read.frame.needed > 0 && !p.quietUntil) {
                // Woken before its mark: the kernel wakes at each piece a
                // socket whose queue nears its bound takes (a frame
                // trickled in pieces of a few bytes each). Looked at again a
                // little later, however many pieces come meanwhile; its end
                // still wakes us. All such sockets are looked at again
                // together, at the next tick but one of kQuiet: each scan
                // that does it walks every pending socket.
                const auto since = std::chrono::steady_clock::now().time_since_epoch();
                p.quietUntil = std::chrono::steady_clock::time_point(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>((since / kQuiet + 2) * kQuiet));
                soonest(*p.quietUntil);
                watchBytes(it, false);
            }
            return FrameState::incomplete;
        }
        case QueuedFrame::State::tooLarge:
            return FrameState::tooLarge;
        case QueuedFrame::State::failed:
            break;
    }
    return FrameState::gone;
}

void CompanionListener::watchBytes(PendingMap::iterator it, bool bytes) {
    epoll_event e{};
    e.events = (bytes ? EPOLLIN : 0u) | EPOLLRDHUP | EPOLLET;
    e.data.u64 = it->first;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second.fd.get(), &e);
}

bool CompanionListener::peekFrame(int fd, const FrameRead& read) {
    return read.frame.copy(queuedOn(fd), scratch_);
}

void CompanionListener::firstFrameIn(PendingMap::iterator it) {
    Pending& p = it->second;
    // Whole since ready() looked, and still unread.
    if (!peekFrame(p.fd.get(), p.read)) {
        release(it);
        return;
    }
    const std::size_t helloSize = p.read.frame.needed;
    std::optional<ClientHello> hello;
    try {
        const LinkFrame first = LinkFrame::decode(std::span<const std::uint8_t>(scratch_).subspan(4, helloSize - 4));
        if (const auto* h = first.as<ClientHello>()) hello = *h;
    } catch (const std::exception&) {
        // Not a frame of ours: the gate's handshake says why.
    }
    // Answered here only when it names the paired phone and this machine as
    // we know them now; the gate's handshake judges anything else as the
    // link's driver does.
    std::optional<MacIdentity> identity;
    if (hello && admission_.identity) identity = admission_.identity();
    std::optional<PairedPhone> phone;
    if (identity && hello->macID == identity->deviceID && admission_.storedPhone)
        phone = admission_.storedPhone(hello->phoneID);
    if (!phone) {
        toGate(it);
        return;
    }
    try {
        p.responder.emplace(*hello, *identity, [&phone](const Uuid&) { return phone; });
    } catch (const CompanionError& e) {
        const std::string peer = p.peer;
        refuse(release(it), peer, e.what(), MacLink::refusalFor(e));
        return;
    } catch (const std::exception& e) {
        refused(p.peer, e.what());
        release(it);
        return;
    }
    const ByteVector reply = FrameCodec::encode(LinkFrame{p.responder->serverHello()}.encoded());
    // Nothing was written to the socket yet: the reply goes out whole.
    if (::send(p.fd.get(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(reply.size())) {
        refused(p.peer, "connectionClosed");
        release(it);
        return;
    }
    // Its place still waits for its peer: its turn goes on, for its answer.
    p.read = frameRead(admission_.answerSeconds);
    p.read.frame.taken = helloSize;
    soonest(p.read.deadline);
    // What came with its hello brings no new edge: look at it now.
    ready(it, false);
}

void CompanionListener::answerIn(PendingMap::iterator it) {
    Pending& p = it->second;
    // Whole, as frameState() found just now, and still unread.
    if (!peekFrame(p.fd.get(), p.read)) {
        refused(p.peer, "connectionClosed");
        release(it);
        return;
    }
    const std::span<const std::uint8_t> frame(scratch_.data() + p.read.frame.taken, p.read.frame.needed);
    std::optional<SessionKeys> keys;
    try {
        const LinkFrame answer = LinkFrame::decode(frame.subspan(4));
        if (const auto* r = answer.as<LinkRefused>()) throw CompanionError::refusedByPeer(r->reason);
        const auto* finished = answer.as<ClientFinished>();
        if (!finished) throw CompanionError::unexpectedFrame();
        keys = p.responder->finish(*finished);
    } catch (const std::exception& e) {
        // As the phone could fail: its address is held for nobody.
        refused(p.peer, e.what());
        release(it);
        return;
    }
    // The handshake is over: its frames are read now, and whatever the phone
    // sent after them is the session's.
    const std::size_t handshake = p.read.frame.taken + p.read.frame.needed;
    if (::recv(p.fd.get(), scratch_.data(), handshake, MSG_DONTWAIT) != static_cast<ssize_t>(handshake)) {
        refused(p.peer, "connectionClosed");
        release(it);
        return;
    }
    const Uuid phoneID = p.responder->phone().deviceID;
    const std::string peer = p.peer;
    p.place->finish(true);
    UniqueFd fd = handOver(it);
    std::shared_ptr<NetworkFrameConnection> connection;
    try {
        // What the phone sent after its answer is still unread: the
        // connection's reader takes it from here.
        connection = NetworkFrameConnection::adopt(std::move(fd), parameters_);
    } catch (const std::exception& e) {
        failed(std::string("connection dropped: ") + e.what());
        return;
    }
    auto session = std::make_shared<SecureSession>(std::move(connection), std::move(*keys), phoneID, phoneID);
    if (admission_.onSession) admission_.onSession(std::move(session), peer);
}

void CompanionListener::toGate(PendingMap::iterator it) {
    Pending& p = it->second;
    // Its waiting place is free: the gate decides from here.
    p.place->finish();
    const auto until = admission_.gate->heldUntil(p.peer);
    if (!until) {
        const std::string peer = p.peer;
        const HandshakeAdmission::Groups groups = p.groups;
        admitToGate(handOver(it), peer, groups);
        return;
    }
    // The one already held of its address stays; the newer is told.
    const auto shares = [&](const PendingMap::value_type& other) {
        const Pending& h = other.second;
        return !h.place && &h != &p && h.peer == p.peer;
    };
    if (held_ >= kMaxHeld || std::any_of(pending_.begin(), pending_.end(), shares)) {
        const std::string peer = p.peer;
        refuse(release(it), peer, "busy");
        return;
    }
    // Held unread: only its end wakes us, not what it sends after its frame.
    watchBytes(it, false);
    p.place.reset();
    ++held_;
    p.until = *until;
    soonest(std::min(p.until, p.read.deadline));
}

void CompanionListener::admitToGate(UniqueFd fd, const std::string& peer, const HandshakeAdmission::Groups& groups) {
    auto slot = admission_.gate->admit(peer, peer, groups);
    if (!slot) {
        refuse(std::move(fd), peer, "busy");
        return;
    }
    // Its first frame is in whole: we work on it.
    slot->firstFrameArrived();
    std::shared_ptr<NetworkFrameConnection> connection;
    try {
        connection = NetworkFrameConnection::adopt(std::move(fd), parameters_);
    } catch (const std::exception& e) {
        // No reader thread: the socket closed with the half-made connection,
        // and the slot goes with it.
        failed(std::string("connection dropped: ") + e.what());
        return;
    }
    // Its handshake may yet give its place to a newcomer.
    slot->onReplaced([weak = std::weak_ptr<NetworkFrameConnection>(connection)] {
        if (const auto c = weak.lock()) c->close();
    });
    onAdmitted_(std::move(connection), std::move(slot));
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
