#pragma once
// The Mac's TCP listener for companion connections, optionally advertised
// through DNS-SD under the companion service type.
//
// A listener with neither a service name nor a port listens on the loopback
// interface only (a local-only listener); otherwise on every interface. Every
// accepted connection is wrapped in a NetworkFrameConnection and handed to
// onConnection on the listener's own thread.
//
// Thread-safe: stop() from any thread; after stop() no connection arrives and
// a start() not yet returned or called later fails with connectionClosed.
// Connections already handed out stay open until their owners close them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../UniqueFd.h"
#include "NetworkFrameConnection.h"
#include "ServiceDiscovery.h"

namespace tarnwick {

class CompanionListener {
public:
    using ConnectionHandler = std::function<void(std::shared_ptr<NetworkFrameConnection>)>;

    // Binds the socket and, with a service name and a discovery service,
    // advertises it. Port 0 is taken as no port. Throws std::system_error when
    // the socket cannot be made, and ServiceDiscoveryError when the
    // advertisement cannot.
    CompanionListener(std::optional<std::string> serviceName, std::optional<std::uint16_t> port,
                      ConnectionHandler onConnection, ServiceDiscovery* discovery = nullptr);
    ~CompanionListener();

    // Starts accepting and returns the bound port.
    std::uint16_t start();
    void stop();

    CompanionListener(const CompanionListener&) = delete;
    CompanionListener& operator=(const CompanionListener&) = delete;

private:
    void acceptLoop(std::stop_token stop);

    ConnectionHandler onConnection_;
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
