#include "NetworkFrameConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>

namespace tarnwick {

namespace {

void setOption(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
        throw std::system_error(errno, std::generic_category(), "setsockopt");
}

// Connects with a time limit; no descriptor when the peer cannot be reached in time.
UniqueFd connectWithin(const NetworkEndpoint& endpoint, double seconds) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(endpoint.port);
    if (::getaddrinfo(endpoint.host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return {};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

    UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return {};
        pollfd p{fd.get(), POLLOUT, 0};
        int r = 0;
        do {
            r = ::poll(&p, 1, static_cast<int>(std::ceil(seconds * 1000)));
        } while (r < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof error;
        if (r != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return {};
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

void CompanionNetwork::applyTo(int fd, const TcpParameters& p) {
    setOption(fd, IPPROTO_TCP, TCP_NODELAY, p.noDelay ? 1 : 0);
    setOption(fd, SOL_SOCKET, SO_KEEPALIVE, p.keepAlive ? 1 : 0);
    if (p.keepAlive) setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, p.keepAliveIdleSeconds);
}

NetworkFrameConnection::NetworkFrameConnection(UniqueFd fd, double sendStallSeconds)
    : fd_(std::move(fd)),
      sendStallSeconds_(sendStallSeconds),
      inbox_(inboxCapacity),
      decoder_(FrameCodec::maxFrameSize) {}

std::shared_ptr<NetworkFrameConnection> NetworkFrameConnection::adopt(UniqueFd fd, const TcpParameters& parameters) {
    std::shared_ptr<NetworkFrameConnection> c(new NetworkFrameConnection(std::move(fd), parameters.sendStallSeconds));
    try {
        CompanionNetwork::applyTo(c->fd_.get(), parameters);
    } catch (const std::system_error&) {
        c->fail(CompanionError::connectionClosed());
        return c;
    }
    c->start();
    return c;
}

std::shared_ptr<NetworkFrameConnection> NetworkFrameConnection::connect(const NetworkEndpoint& endpoint) {
    const TcpParameters parameters = CompanionNetwork::parameters(true);
    UniqueFd fd = connectWithin(endpoint, parameters.connectionTimeoutSeconds);
    if (!fd) {
        std::shared_ptr<NetworkFrameConnection> c(new NetworkFrameConnection(UniqueFd(), parameters.sendStallSeconds));
        c->inbox_.finish(CompanionError::connectionClosed());
        return c;
    }
    return adopt(std::move(fd), parameters);
}

NetworkFrameConnection::~NetworkFrameConnection() {
    cancel();
    if (reader_.joinable()) reader_.join();
}

void NetworkFrameConnection::start() {
    // The overflow action runs on the reader thread; shutting the socket down
    // there is safe because the thread only reads from it.
    inbox_.onOverflow = [this] { cancel(); };
    reader_ = std::jthread([this] { readLoop(); });
}

ssize_t NetworkFrameConnection::receiveSoon(std::vector<std::uint8_t>& piece) {
    // While frames stream in, the next bytes are usually a few microseconds
    // away: looking again until then costs this thread less than sleeping,
    // and spares the sender the kernel's work of waking it, which was as much
    // as a third of sending a frame.
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), piece.data(), piece.size(), MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        if (std::chrono::steady_clock::now() >= until) break;
    }
    return ::recv(fd_.get(), piece.data(), piece.size(), 0);
}

void NetworkFrameConnection::readLoop() {
    std::vector<std::uint8_t> piece(readSize);
    for (;;) {
        const ssize_t n = receiveSoon(piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail(CompanionError::connectionClosed());
            return;
        }
        std::vector<ByteVector> frames;
        std::optional<std::uint32_t> tooLarge;
        {
            std::lock_guard lock(decoderMutex_);
            try {
                frames = decoder_.append({piece.data(), static_cast<std::size_t>(n)});
            } catch (const CompanionError& e) {
                fail(e);
                return;
            }
            tooLarge = decoder_.tooLarge();
        }
        for (auto& f : frames) inbox_.deliver(std::move(f));
        if (tooLarge) {
            fail(CompanionError::frameTooLarge(*tooLarge));
            return;
        }
        if (cancelled_) {
            fail(CompanionError::connectionClosed());
            return;
        }
    }
}

void NetworkFrameConnection::fail(const CompanionError& error) {
    inbox_.finish(error);
    cancel();
}

void NetworkFrameConnection::cancel() {
    if (!fd_ || cancelled_.exchange(true)) return;
    // Wakes the reader's blocked recv with end of stream; the descriptor stays
    // valid until the destructor, so no other thread can reuse its number.
    ::shutdown(fd_.get(), SHUT_RDWR);
}

void NetworkFrameConnection::send(std::span<const std::uint8_t> payload) {
    if (!fd_) return;
    const auto header = FrameCodec::header(payload.size());
    std::lock_guard lock(sendMutex_);
    // One limit for the whole frame, started once the socket is ours: a peer
    // that reads a trickle must not keep renewing it with every partial write.
    const bool limited = sendStallSeconds_ > 0 && std::isfinite(sendStallSeconds_);
    const Deadline deadline = limited ? Deadline::after(sendStallSeconds_) : Deadline::none();
    iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    std::size_t index = 0;
    while (index < 2) {
        msghdr msg{};
        msg.msg_iov = parts + index;
        msg.msg_iovlen = 2 - index;
        const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(deadline)) continue;
            fail(CompanionError::connectionClosed());
            return;
        }
        auto left = static_cast<std::size_t>(n);
        while (index < 2 && left >= parts[index].iov_len) {
            left -= parts[index].iov_len;
            ++index;
        }
        if (index < 2) {
            parts[index].iov_base = static_cast<std::uint8_t*>(parts[index].iov_base) + left;
            parts[index].iov_len -= left;
        }
    }
}

bool NetworkFrameConnection::waitWritable(const Deadline& deadline) const {
    for (;;) {
        int timeoutMs = -1;
        if (deadline.at) {
            const auto left = *deadline.at - Deadline::Clock::now();
            if (left <= Deadline::Clock::duration::zero()) return false;
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeoutMs = static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
        }
        pollfd p{fd_.get(), POLLOUT, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        // Readiness, an error or a hang-up all go back to sendmsg, which reports
        // the socket's state; a time-out falls to the deadline check above.
        if (r != 0) return r > 0;
    }
}

ByteVector NetworkFrameConnection::receive(std::stop_token stop, Deadline deadline) {
    return inbox_.next(std::move(stop), deadline);
}

void NetworkFrameConnection::close() { fail(CompanionError::connectionClosed()); }

}  // namespace tarnwick
