#pragma once
// Helpers shared by the link and session tests: raw TCP clients and a queue of
// accepted connections to wait on without sleeping.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "CaughtCompanionError.h"
#include "Companion/CompanionError.h"
#include "Companion/CompanionListener.h"
#include "Companion/DeviceIdentity.h"
#include "Companion/MacLink.h"
#include "Companion/PairedDevices.h"
#include "UniqueFd.h"

namespace tarnwick::test {

// Collects what a listener accepts; take() waits up to a few seconds.
// A desktop and the phone paired with it, with fresh keys.
struct Devices {
    Date now = std::chrono::system_clock::now();
    MacIdentity mac{Uuid::random(), "Studio", crypto::X25519PrivateKey::generate()};
    std::shared_ptr<SoftwareSigningKey> signing =
        std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    PhoneIdentity phone{Uuid::random(), "Pocket", crypto::X25519PrivateKey::generate(), signing};
    PairedPhone pairedPhone{phone.deviceID, phone.name, phone.transportPublicKeyData(), signing->publicKeyData(), now};
    PairedMac pairedMac{mac.deviceID, mac.name, mac.publicKeyData(), "Studio", now};

    MacLink::PairedPhoneLookup lookup() const {
        return [p = pairedPhone](const Uuid& id) { return id == p.deviceID ? std::optional(p) : std::nullopt; };
    }
};

class AcceptedConnections {
public:
    CompanionListener::ConnectionHandler handler() {
        return [this](std::shared_ptr<NetworkFrameConnection> c) {
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(std::move(c));
            }
            cv_.notify_all();
        };
    }
    std::shared_ptr<NetworkFrameConnection> take() {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty(); }))
            throw std::runtime_error("no connection accepted");
        auto c = std::move(queue_.front());
        queue_.pop_front();
        return c;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<NetworkFrameConnection>> queue_;
};

// A plain blocking TCP client to 127.0.0.1, for writing bytes no well-behaved
// peer would send. A receive buffer size, when given, is set before connecting
// so that the advertised window stays that small.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, int receiveBuffer = 0) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (receiveBuffer > 0)
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    }
    void write(const ByteVector& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            at += static_cast<std::size_t>(n);
        }
    }
    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// A listening socket on 127.0.0.1 whose accepted descriptors the test adopts
// itself, with whatever connection parameters it needs.
class RawListener {
public:
    RawListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 4) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(a.sin_port);
    }

    std::uint16_t port() const { return port_; }
    // The next connection, owned by the caller.
    UniqueFd accept() {
        UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) throw std::runtime_error("accept");
        return fd;
    }

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};


}  // namespace tarnwick::test
