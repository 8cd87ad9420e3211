#pragma once
// What every companion TCP connection shares: the DNS-SD service type and the
// socket settings. Plain TCP: the link encrypts its own records.

#include <cstdint>
#include <string>

namespace tarnwick {

struct NetworkEndpoint {
    std::string host;  // numeric IPv4 or IPv6 address
    std::uint16_t port = 0;
    bool operator==(const NetworkEndpoint&) const = default;
};

struct TcpParameters {
    bool noDelay = true;
    bool keepAlive = true;
    int keepAliveIdleSeconds = 10;  // first probe after this much silence
    double connectionTimeoutSeconds = 10;
    // A frame not written in full this long after its write began ends the
    // connection: a peer that stops reading, or reads a trickle, must not hold
    // every sender of the session for ever.
    double sendStallSeconds = 15;
    bool loopbackOnly = false;  // a listener with neither name nor port
};

namespace CompanionNetwork {

inline constexpr const char* serviceType = "_tarnwick._tcp";

// Built fresh on every call; every caller passes true.
inline TcpParameters parameters(bool noDelay) {
    TcpParameters p;
    p.noDelay = noDelay;
    return p;
}

// Applies no-delay and keep-alive to a connected TCP socket. Throws
// std::system_error when the kernel refuses an option.
void applyTo(int fd, const TcpParameters& parameters);

}  // namespace CompanionNetwork

}  // namespace tarnwick
