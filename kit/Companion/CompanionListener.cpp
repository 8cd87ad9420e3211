#include "CompanionListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ResumeOnce.h"

namespace tarnwick {

namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

UniqueFd bindSocket(bool loopbackOnly, std::uint16_t port) {
    if (!loopbackOnly) {
        // One dual-stack socket serves IPv4 and IPv6 peers alike.
        UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd) {
            int off = 0, on = 1;
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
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

}  // namespace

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
    if (!acceptor_.joinable()) acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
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
        auto connection = NetworkFrameConnection::adopt(std::move(client), parameters_);
        if (onConnection_) onConnection_(std::move(connection));
    }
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
