// Who gets a handshake over the network, seen from both sides: a table of
// scenes, each an honest phone (at its usual address, slow to send its hello
// or to answer ours, starting over, on a new address, after the desktop
// restarted, beside a second phone of the household) among peers that are
// silent, replay the phone's hello (its id travels in clear) from any address
// and maybe fail after our answer as the phone could, send a stranger's, open
// many connections or one every few milliseconds, cycle through many
// addresses or take a fresh one each time, or sit in the phone's /64 or on
// link-local addresses, all reconnecting whenever they are cut off or on
// their own clocks. In every scene the phone gets in at least 9 times of 10,
// each try one connection that has its session within 2 s; peers refused for
// what they send as strangers are kept to a few handshakes each.
//
// IPv4 peers come from the loopback's 127/8. IPv6 peers need addresses of
// their own: the test process enters a private network namespace before it
// starts any thread (as root, or else through a user namespace) and routes
// whole prefixes to its loopback there, so a peer may bind any address in
// them. Where no namespace can be had, the IPv6 scenes say why and skip.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Companion/CompanionController.h"
#include "Companion/CompanionError.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/CompanionNetwork.h"
#include "Companion/FrameCodec.h"
#include "Companion/Handshake.h"
#include "Companion/HandshakeMessages.h"
#include "Companion/HandshakeRunner.h"
#include "Companion/LinkFrame.h"
#include "Companion/NetworkFrameConnection.h"
#include "Companion/PairingInvitation.h"
#include "Companion/PhoneLink.h"
#include "Companion/PhonePairing.h"
#include "CompanionTestPhone.h"
#include "Logging/AppLog.h"
#include "TempDataHome.h"
#include "LateAnswer.h"
#include "UniqueFd.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryOwnerAuthenticator.h"
#include "memory/MemorySecretStore.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::Phone;
// The GUI thread serves the controller's posts while the test waits, asleep
// in between: a busy wait would take a core from what the scenes measure.
bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    QTimer tick;
    tick.start(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs a blocking phone step off the GUI thread while the GUI thread serves.
template <class F>
auto whileServing(F f) {
    auto result = std::async(std::launch::async, std::move(f));
    serveUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 20s);
    return result.get();
}

// Empty once the process is in a private network namespace of its own;
// otherwise why it is not.
std::string& noPrivateNetwork() {
    static std::string why = "not set up";
    return why;
}

// ---- The private network ----------------------------------------------------

std::string errorText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

bool writeText(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// Makes every address of `prefix`/64 local on the loopback (a local route,
// as `ip -6 route add local <prefix>/64 dev lo table local` would).
std::string routeToLoopback(const char* prefix) {
    in6_addr destination{};
    ::inet_pton(AF_INET6, prefix, &destination);
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return errorText("netlink socket", errno);
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_NEWROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    request.route.rtm_family = AF_INET6;
    request.route.rtm_dst_len = 64;
    request.route.rtm_table = RT_TABLE_LOCAL;
    request.route.rtm_protocol = RTPROT_STATIC;
    request.route.rtm_scope = RT_SCOPE_HOST;
    request.route.rtm_type = RTN_LOCAL;
    const auto attribute = [&](unsigned short type, const void* data, std::size_t size) {
        auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(a), data, size);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(a->rta_len);
    };
    const int loopback = static_cast<int>(::if_nametoindex("lo"));
    attribute(RTA_DST, &destination, sizeof destination);
    attribute(RTA_OIF, &loopback, sizeof loopback);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0)
        return errorText("netlink send", errno);
    alignas(nlmsghdr) char answer[512];
    const ssize_t got = ::recv(fd.get(), answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) || header->nlmsg_type != NLMSG_ERROR)
        return "netlink: no answer to the route for " + std::string(prefix);
    const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    return error == 0 ? std::string() : errorText("route for " + std::string(prefix), -error);
}

// Called before any thread exists (a user namespace needs that).
std::string enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        const int asIs = errno;
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            const int withUser = errno;
            return errorText("unshare(CLONE_NEWNET)", asIs) + "; " +
                   errorText("in a user namespace of its own", withUser);
        }
        if (!writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "the user namespace's identity maps could not be written";
    }
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &request) != 0) return errorText("loopback flags", errno);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &request) != 0) return errorText("loopback up", errno);
    for (const char* prefix : {"2001:db8:1:2::", "2001:db8:1:3::", "2001:db8:1:4::", "2001:db8:1:5::", "fe80::"})
        if (std::string error = routeToLoopback(prefix); !error.empty()) return error;
    return {};
}

// ---- Peers ------------------------------------------------------------------

// The desktop's address a peer from `source` connects to: one of its own
// family and scope.
const char* desktopFor(const std::string& source) {
    if (source.find('.') != std::string::npos) return "127.0.0.1";
    return source.starts_with("fe80:") ? "fe80::1%lo" : "2001:db8:1:2::1";
}

bool resolve(const std::string& text, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

// A connection from `source` to the desktop's listener; -1 when none.
int connectFrom(const std::string& source, std::uint16_t port) {
    sockaddr_storage from{}, to{};
    socklen_t fromLength = 0, toLength = 0;
    if (!resolve(source, 0, from, fromLength) || !resolve(desktopFor(source), port, to, toLength)) return -1;
    UniqueFd fd(::socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    // Any address of a prefix routed to the loopback, without adding each.
    const int on = 1;
    if (from.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), fromLength) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), toLength) != 0)
        return -1;
    return fd.release();
}

std::string hex(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", n);
    return text;
}

// phonesHelloThenGarbage: the phone's hello, and a frame that is no
// handshake's once the desktop answered it, so each handshake is refused
// for what the peer sent, as one of the phone's own could be.
enum class Says { nothing, phonesHello, phonesHelloThenGarbage, anotherMacsHello, strangersHello, garbage };

// Peers that connect, send what they say (if anything) and then nothing
// more until the desktop cuts them off, then connect again, from the next
// of their addresses.
struct Crowd {
    const char* what = nullptr;
    Says says = Says::nothing;
    int connections = 0;
    // How many addresses it cycles through; 0: a new one each time.
    int addresses = 0;
    // The address of the crowd's nth connection.
    std::function<std::string(int)> source;
    // When set, each of its connections opens the next after this long,
    // whatever became of the last, rather than once it is cut off.
    std::chrono::microseconds pace{0};
    // How long after connecting each connection says what it says: just
    // inside its turn, it holds its place longest.
    std::chrono::milliseconds helloAfter{0};
    // When set, each connection leaves this long after connecting and the
    // next comes then, on the connection's own clock whether or not it was
    // cut off before: its pace is its own, never the desktop's.
    std::chrono::milliseconds leaveAfter{0};
    // With leaveAfter: every connection comes and leaves at the same moments
    // as the others, rather than at a random phase of its own.
    bool inStep = false;
    // With `pace`: after what it says, each connection goes on sending this
    // many bytes every `trickleEvery`, until it is cut off.
    std::size_t trickle = 0;
    std::chrono::milliseconds trickleEvery{0};
};

// The crowd's connections a second, when it keeps a pace of its own (0:
// whatever the desktop lets it).
double perSecond(const Crowd& crowd) {
    if (crowd.leaveAfter.count() > 0)
        return crowd.connections / std::chrono::duration<double>(crowd.leaveAfter).count();
    if (crowd.pace.count() > 0) return crowd.connections / std::chrono::duration<double>(crowd.pace).count();
    return 0;
}

// The same crowd at `rate` connections a second.
Crowd atRate(Crowd crowd, double rate) {
    const double scale = perSecond(crowd) / rate;
    if (crowd.leaveAfter.count() > 0)
        crowd.leaveAfter = std::chrono::milliseconds(std::lround(static_cast<double>(crowd.leaveAfter.count()) * scale));
    if (crowd.pace.count() > 0)
        crowd.pace = std::chrono::microseconds(std::lround(static_cast<double>(crowd.pace.count()) * scale));
    return crowd;
}

Crowd none() {
    return {};
}
// `addresses` 0: a fresh address each time, none of them the phone's.
Crowd ipv4(const char* what, Says says, int connections, int addresses) {
    return {what, says, connections, addresses, [addresses](int n) {
                if (addresses == 0)
                    return "127." + std::to_string(16 + n / 64'516 % 200) + "." + std::to_string(1 + n / 254 % 254) +
                           "." + std::to_string(1 + n % 254);
                const int a = n % addresses;
                return "127.0." + std::to_string(1 + a / 250) + "." + std::to_string(2 + a % 250);
            }};
}
Crowd ipv6(const char* what, Says says, int connections, std::string prefix, int addresses) {
    return {what, says, connections, addresses, [addresses, prefix](int n) {
                const int a = addresses > 0 ? n % addresses : n;
                return prefix + hex(0x6000 + (a >> 16)) + ":" + hex(a & 0xffff);
            }};
}

// How the desktop answered the crowd.
struct Answers {
    std::atomic<int> attempts{0};
    std::mutex mutex;
    std::map<std::string, int> refusals;  // by reason
    // The addresses the crowd came from.
    std::set<std::string> scopes;

    void cameFrom(const std::string& source) {
        std::lock_guard lock(mutex);
        scopes.insert(source);
    }

    void heard(const ByteVector& bytes) {
        std::string reason = "nothing";
        try {
            FrameDecoder decoder(FrameCodec::maxFrameSize);
            const auto frames = decoder.append(bytes);
            if (!frames.empty()) {
                const LinkFrame frame = LinkFrame::decode(frames.front());
                reason = frame.as<LinkRefused>() ? std::string(kLinkRefusalTexts.text(frame.as<LinkRefused>()->reason))
                                                 : "a handshake";
            }
        } catch (const std::exception&) {
            reason = "bytes that are no frame";
        }
        std::lock_guard lock(mutex);
        ++refusals[reason];
    }
    int count(const std::string& reason) {
        std::lock_guard lock(mutex);
        return refusals.contains(reason) ? refusals[reason] : 0;
    }
};

void say(int fd, const ByteVector& first) {
    if (!first.empty()) [[maybe_unused]]
        const auto sent = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
}

// Connects from the crowd's next address and, unless it waits before it
// says anything, says what it says; -1 when no connection could be made.
int knock(const Crowd& crowd, std::uint16_t port, std::atomic<int>& next, const ByteVector& first, Answers& answers) {
    const std::string source = crowd.source(next++);
    UniqueFd fd(connectFrom(source, port));
    if (!fd) return -1;
    ++answers.attempts;
    answers.cameFrom(source);
    if (crowd.helloAfter.count() == 0) say(fd.get(), first);
    return fd.release();
}

// Reads what the desktop sends on `fd`, and answers its first words as the
// crowd does; false once it cut the connection off.
bool listen(const Crowd& crowd, int fd, ByteVector& heard) {
    std::uint8_t buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    if (heard.empty() && crowd.says == Says::phonesHelloThenGarbage) {
        static const ByteVector garbage = FrameCodec::encode(ByteVector(48, 0x5a));
        [[maybe_unused]] const auto sent = ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    }
    if (heard.size() < 65'536) heard.insert(heard.end(), buffer, buffer + n);
    return true;
}

void crowdConnection(std::stop_token stop, const Crowd& crowd, std::uint16_t port, std::atomic<int>& next,
                     const ByteVector& first, Answers& answers) {
    if (crowd.pace.count() > 0) {
        // A new connection every `pace`, the earlier ones kept until they
        // are answered.
        struct Open {
            UniqueFd fd;
            ByteVector heard;
            // When it says what it says; none once it did.
            std::optional<std::chrono::steady_clock::time_point> sayAt;
            // When it sends its next piece, when it trickles.
            std::optional<std::chrono::steady_clock::time_point> pieceAt;
        };
        const ByteVector piece(crowd.trickle, 0x5a);
        std::vector<Open> open;
        auto due = std::chrono::steady_clock::now();
        if (crowd.connections > 1) {
            // At a random phase of the others': started in step, the crowd
            // would come in waves.
            thread_local std::mt19937 random{std::random_device{}()};
            due += std::chrono::microseconds(std::uniform_int_distribution<long long>(0, crowd.pace.count())(random));
        }
        while (!stop.stop_requested()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= due) {
                if (UniqueFd fd(knock(crowd, port, next, first, answers)); fd) {
                    std::optional<std::chrono::steady_clock::time_point> sayAt, pieceAt;
                    if (crowd.helloAfter.count() > 0) sayAt = now + crowd.helloAfter;
                    if (crowd.trickle > 0) pieceAt = now + crowd.helloAfter + crowd.trickleEvery;
                    open.push_back({std::move(fd), {}, sayAt, pieceAt});
                }
                due = std::max(due + crowd.pace, std::chrono::steady_clock::now());
            }
            // Until the next is due, or the next says its words, so that each
            // keeps its time.
            auto wake = due;
            now = std::chrono::steady_clock::now();
            for (Open& o : open) {
                if (o.sayAt && now >= *o.sayAt) {
                    say(o.fd.get(), first);
                    o.sayAt.reset();
                }
                if (o.sayAt) wake = std::min(wake, *o.sayAt);
                if (o.pieceAt && now >= *o.pieceAt) {
                    say(o.fd.get(), piece);
                    *o.pieceAt += crowd.trickleEvery;
                }
                if (o.pieceAt) wake = std::min(wake, *o.pieceAt);
            }
            std::vector<pollfd> polled;
            for (const Open& o : open) polled.push_back({o.fd.get(), POLLIN, 0});
            const auto wait = std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(wake - std::chrono::steady_clock::now()).count(), 0, 10);
            if (polled.empty()) {
                std::this_thread::sleep_until(wake);
                continue;
            }
            if (::poll(polled.data(), polled.size(), static_cast<int>(wait)) <= 0) continue;
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (!polled[i].revents || listen(crowd, open[i].fd.get(), open[i].heard)) continue;
                if (!stop.stop_requested()) answers.heard(open[i].heard);
                open[i].fd.reset();
            }
            std::erase_if(open, [](const Open& o) { return !o.fd; });
        }
        return;
    }
    // On its own clock from a random phase, as the others are: started in
    // step, the crowd would come in waves far faster than its pace.
    const auto sleepUntil = [&](std::chrono::steady_clock::time_point until) {
        for (auto now = std::chrono::steady_clock::now(); !stop.stop_requested() && now < until;
             now = std::chrono::steady_clock::now())
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(20ms, until - now));
    };
    // In step: at the next multiple of leaveAfter on the steady clock, the
    // same moments for every connection.
    const auto nextInStep = [&] {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::steady_clock::time_point((now / crowd.leaveAfter + 1) * crowd.leaveAfter);
    };
    if (crowd.inStep) {
        sleepUntil(nextInStep());
    } else if (crowd.leaveAfter.count() > 0) {
        thread_local std::mt19937 random{std::random_device{}()};
        const int phase = std::uniform_int_distribution<int>(0, static_cast<int>(crowd.leaveAfter.count()))(random);
        sleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(phase));
    }
    while (!stop.stop_requested()) {
        UniqueFd fd(knock(crowd, port, next, first, answers));
        if (!fd) continue;
        // Until the desktop cuts it off (or the scene ends), keeping what
        // it answered; its words `helloAfter` in.
        ByteVector heard;
        pollfd p{fd.get(), POLLIN, 0};
        const auto connected = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> sayAt, leaveAt;
        if (crowd.helloAfter.count() > 0) sayAt = connected + crowd.helloAfter;
        if (crowd.leaveAfter.count() > 0) leaveAt = crowd.inStep ? nextInStep() : connected + crowd.leaveAfter;
        bool cutOff = false;
        while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            if (sayAt && now >= *sayAt) {
                say(fd.get(), first);
                sayAt.reset();
            }
            if (leaveAt && now >= *leaveAt) break;
            // Until the next of its own times, keeping each.
            auto wake = now + 20ms;
            if (sayAt) wake = std::min(wake, *sayAt);
            if (leaveAt) wake = std::min(wake, *leaveAt);
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            if (::poll(&p, 1, static_cast<int>(wait)) == 0) continue;
            if (!listen(crowd, fd.get(), heard)) {
                cutOff = true;
                break;
            }
        }
        if (stop.stop_requested()) break;
        if (cutOff || !leaveAt) answers.heard(heard);
        fd.reset();
        // Cut off early, it still comes back on its own clock.
        if (leaveAt) sleepUntil(*leaveAt);
    }
}

// Refusals for what it sent that one address can have had within
// `seconds`: each waits the hold its refusals earned before its next
// handshake, and has one at a time.
int refusalsWithin(double seconds) {
    const HandshakeAdmission::Rules rules;
    int refusals = 1;
    std::chrono::duration<double> elapsed{0};
    for (auto hold = rules.firstHold; elapsed + hold <= std::chrono::duration<double>(seconds);
         hold = std::min(hold * 2, rules.longestHold)) {
        elapsed += hold;
        ++refusals;
    }
    return refusals;
}

using test::LateAnswer;

// How many hellos naming the phone one thread answers a second here and now
// (the key agreement and our reply), by the wall clock, so that a loaded
// machine and a slow build count: the most that the listener's one thread
// could answer, had it nothing else to do. The slowest of a few batches of a
// tenth of a second or so each: a short batch on a loaded machine may run
// between the others' turns and count a core the listener will not have.
double hellosASecond(SecretStore& store, const ByteVector& helloFrame) {
    CompanionKeychain keychain(store);
    const MacIdentity mac = keychain.loadOrCreateIdentity("Studio");
    const std::optional<PairedPhone> record = keychain.pairedPhone();
    const auto lookup = [&](const Uuid&) { return record; };
    std::vector<double> batches;
    constexpr int kPerBatch = 100;
    for (int b = 0; b < 5; ++b) {
        const auto from = std::chrono::steady_clock::now();
        for (int i = 0; i < kPerBatch; ++i) {
            const LinkFrame frame = LinkFrame::decode(std::span<const std::uint8_t>(helloFrame).subspan(4));
            const HandshakeResponder responder(*frame.as<ClientHello>(), mac, lookup);
            if (FrameCodec::encode(LinkFrame{responder.serverHello()}.encoded()).empty()) return 0;
        }
        batches.push_back(kPerBatch / std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
    }
    return *std::min_element(batches.begin(), batches.end());
}

// ---- Scenes -----------------------------------------------------------------

enum class Network { ipv4, ipv6, linkLocal };
enum class Way {
    atHome,             // from the address it had its last session from
    slow,               // the same, its first frame 300 ms after connecting (waking its radio)
    startingOver,       // the same, after its own attempt stalled past its hello (the radio dropped)
    newAddress,         // from an address never seen before, a new one each try
    movedInIts64,       // the same, of the /64 it had its last session from
    afterRestart,       // from its usual address, the desktop restarted since its last session there
    leftHome,           // from a new address each try, its last session from its usual one
    movedAfterRestart,  // from a new address of its /64 each try, the desktop restarted since its last session
};

struct Scene {
    const char* name;
    Network network;
    Way way;
    Crowd crowd;
    // How long the phone takes to answer our reply to its hello (a slow or
    // power-saving link).
    std::chrono::milliseconds answer{0};
    // The desktop's waiting places; 0: as many as it has.
    int places = 0;
    // Told busy, the phone connects again 0.1 s later, within the same 2 s;
    // otherwise each try is one connection.
    bool againAfterBusy = false;
};

// Scenes are named by their name in test lists, not by their bytes.
void PrintTo(const Scene& scene, std::ostream* out) {
    *out << scene.name;
}

std::string homeOf(Network n) {
    switch (n) {
        case Network::ipv4:
            return "127.0.0.10";
        case Network::ipv6:
            return "2001:db8:1:2::10";
        case Network::linkLocal:
            return "fe80::10%lo";
    }
    return {};
}

std::string newAddressOf(Network n, int i) {
    switch (n) {
        case Network::ipv4:
            return "127.0.9." + std::to_string(10 + i);
        case Network::ipv6:
            return "2001:db8:1:2::a:" + hex(i);
        case Network::linkLocal:
            return "fe80::a:" + hex(i) + "%lo";
    }
    return {};
}

const std::string kHome64 = "2001:db8:1:2::";
const std::string kOther64 = "2001:db8:1:3::";

// A wait before a try of the phone: at a random phase of what the others do.
std::chrono::milliseconds randomPhase() {
    static std::mt19937 random{std::random_device{}()};
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 548)(random));
}

// Which try of the phone runs: a peer sharing its address (one NAT) follows it.
std::atomic<int>& phoneTry() {
    static std::atomic<int> n{0};
    return n;
}

// One peer replaying the phone's hello and failing after our answer (or
// saying nothing more), a new connection every `pace` from `source` (of the
// try it follows); `connections` such peers.
Crowd replayer(const char* what, std::chrono::milliseconds pace, std::function<std::string(int)> source,
               Says says = Says::phonesHelloThenGarbage, int connections = 1) {
    return {what, says, connections, 1, std::move(source), pace};
}
Crowd replayerAt(const char* what, std::chrono::milliseconds pace, std::string address,
                 Says says = Says::phonesHelloThenGarbage) {
    return replayer(
        what, pace, [address](int) { return address; }, says);
}
// One peer opening a connection every `pace` from a fresh address each time
// (of `crowd`'s source).
Crowd flood(const char* what, std::chrono::microseconds pace, Crowd crowd) {
    crowd.what = what;
    crowd.connections = 1;
    crowd.pace = pace;
    return crowd;
}

// Each of `crowd`'s connections says what it says 0.45 s after it
// connected, just inside its turn, and then nothing.
Crowd lateInItsTurn(Crowd crowd) {
    crowd.helloAfter = 450ms;
    return crowd;
}

// `connections` connections from fresh addresses (of `prefix` for IPv6),
// each replaying the phone's hello just inside its turn and then saying
// nothing, leaving after connections / `rate`, cut off or not, and coming
// back at once: `rate` connections a second, whatever the desktop does.
Crowd selfTimed(const char* what, int connections, double rate, const std::string& prefix = {}) {
    Crowd crowd = lateInItsTurn(prefix.empty() ? ipv4(what, Says::phonesHello, connections, 0)
                                               : ipv6(what, Says::phonesHello, connections, prefix, 0));
    crowd.leaveAfter = std::chrono::milliseconds(std::lround(1000.0 * connections / rate));
    return crowd;
}

// The same, every connection coming and leaving at the same moments.
Crowd inStep(Crowd crowd) {
    crowd.inStep = true;
    return crowd;
}

// The crowd's connections, each opening a new one `rate` / connections
// times a second whatever became of its last: a pace of its own, not what
// the desktop lets it (a peer failing after our answer is cut off at once,
// and would come as fast as the listener answers).
Crowd atItsOwnPace(Crowd crowd, double rate) {
    crowd.pace = std::chrono::microseconds(std::lround(1e6 * crowd.connections / rate));
    return crowd;
}

// 16 connections, each from a new address of another /64 or a new
// link-local one: a home link's two groups, one host holding both.
Crowd overTwoGroupsOfTheLink(const char* what, Says says) {
    return {what, says, 16, 0, [](int n) {
                const std::string host = hex(0x6000 + (n >> 16)) + ":" + hex(n & 0xffff);
                return n % 2 ? "fe80::" + host + "%lo" : kOther64 + host;
            }};
}

// 16 connections, each from a new address of one of three other /64s of the
// phone's link.
Crowd overThreeOther64s(const char* what, Says says) {
    return {what, says, 16, 0, [](int n) {
                return "2001:db8:1:" + std::to_string(3 + n % 3) + "::" + hex(0x6000 + (n >> 16)) + ":" +
                       hex(n & 0xffff);
            }};
}

std::string sharedWithThePhone(int) {
    return newAddressOf(Network::ipv4, phoneTry());
}

std::vector<Scene> scenes() {
    return {
        {"four_silent_peers", Network::ipv4, Way::atHome, ipv4("four silent peers", Says::nothing, 4, 4)},
        {"a_slow_phone_among_four_silent_peers", Network::ipv4, Way::slow,
         ipv4("four silent peers", Says::nothing, 4, 4)},
        {"four_peers_replaying_its_hello", Network::ipv4, Way::atHome,
         ipv4("four peers replaying its hello", Says::phonesHello, 4, 4)},
        {"the_phone_starting_over_alone", Network::ipv4, Way::startingOver, none()},
        {"the_phone_starting_over_among_silent_peers", Network::ipv4, Way::startingOver,
         ipv4("four silent peers", Says::nothing, 4, 4)},
        {"eight_replaying_connections_from_four_addresses", Network::ipv4, Way::atHome,
         ipv4("8 replaying connections from 4 addresses", Says::phonesHello, 8, 4)},
        {"sixteen_replaying_connections_from_four_addresses", Network::ipv4, Way::atHome,
         ipv4("16 replaying connections from 4 addresses", Says::phonesHello, 16, 4)},
        {"sixteen_replaying_connections_from_64_addresses", Network::ipv4, Way::atHome,
         ipv4("16 replaying connections from 64 addresses", Says::phonesHello, 16, 64)},
        {"sixteen_replaying_connections_from_200_addresses", Network::ipv4, Way::atHome,
         ipv4("16 replaying connections from 200 addresses", Says::phonesHello, 16, 200)},
        {"sixteen_replaying_connections_from_510_addresses", Network::ipv4, Way::atHome,
         ipv4("16 replaying connections from 510 addresses", Says::phonesHello, 16, 510)},
        {"sixteen_silent_connections_from_510_addresses", Network::ipv4, Way::atHome,
         ipv4("16 silent connections from 510 addresses", Says::nothing, 16, 510)},
        {"a_slow_phone_among_sixteen_replaying_connections_from_510_addresses", Network::ipv4, Way::slow,
         ipv4("16 replaying connections from 510 addresses", Says::phonesHello, 16, 510)},
        {"a_new_address_among_eight_replaying_connections_from_four_addresses", Network::ipv4, Way::newAddress,
         ipv4("8 replaying connections from 4 addresses", Says::phonesHello, 8, 4)},
        {"a_new_address_among_sixteen_replaying_connections_from_510_addresses", Network::ipv4, Way::newAddress,
         ipv4("16 replaying connections from 510 addresses", Says::phonesHello, 16, 510)},
        {"a_new_address_among_sixteen_silent_connections_from_510_addresses", Network::ipv4, Way::newAddress,
         ipv4("16 silent connections from 510 addresses", Says::nothing, 16, 510)},
        {"a_silent_peer_in_the_phones_64", Network::ipv6, Way::atHome,
         ipv6("a silent peer in the phone's /64", Says::nothing, 1, kHome64, 1)},
        {"a_new_address_beside_a_silent_peer_in_its_64", Network::ipv6, Way::newAddress,
         ipv6("a silent peer in the phone's /64", Says::nothing, 1, kHome64, 1)},
        {"a_silent_peer_both_on_link_local_addresses",
         Network::linkLocal,
         Way::atHome,
         {"a silent peer on a link-local address", Says::nothing, 1, 1,
          [](int) { return std::string("fe80::66%lo"); }}},
        {"a_second_phone_of_the_household_looking_for_its_desktop", Network::ipv6, Way::atHome,
         ipv6("a second phone of the household", Says::anotherMacsHello, 1, kHome64, 1)},
        {"a_second_phone_of_the_household_on_link_local_addresses",
         Network::linkLocal,
         Way::atHome,
         {"a second phone of the household on a link-local address", Says::anotherMacsHello, 1, 1,
          [](int) { return std::string("fe80::20%lo"); }}},
        {"sixteen_replaying_connections_from_510_addresses_of_the_phones_64", Network::ipv6, Way::atHome,
         ipv6("16 replaying connections from 510 addresses of the phone's /64", Says::phonesHello, 16, kHome64, 510)},
        {"a_new_address_while_sixteen_connections_take_a_new_address_of_one_64_each_time", Network::ipv4,
         Way::newAddress,
         ipv6("16 silent connections, each from a new address of another /64", Says::nothing, 16, kOther64, 0)},
        {"a_new_address_while_sixteen_connections_take_a_new_link_local_address_each_time",
         Network::ipv4,
         Way::newAddress,
         {"16 silent connections, each from a new link-local address", Says::nothing, 16, 0,
          [](int n) { return "fe80::" + hex(0x6000 + (n >> 16)) + ":" + hex(n & 0xffff) + "%lo"; }}},
        // One host holds a global and a link-local address at once.
        {"a_new_address_while_sixteen_connections_alternate_between_new_addresses_of_a_64_and_link_local_ones",
         Network::ipv4, Way::newAddress,
         overTwoGroupsOfTheLink("16 silent connections over another /64 and link-local addresses", Says::nothing)},
        // The same crowd on the phone's own link, the phone at a new address
        // of its /64: two groups fill the link's cap, not its last place.
        {"a_new_address_of_its_64_while_sixteen_silent_connections_alternate_between_another_64_and_link_local_ones",
         Network::ipv6, Way::newAddress,
         overTwoGroupsOfTheLink("16 silent connections over another /64 and link-local addresses", Says::nothing)},
        {"a_new_address_of_its_64_while_sixteen_connections_replay_its_hello_from_another_64_and_link_local_ones",
         Network::ipv6, Way::newAddress,
         overTwoGroupsOfTheLink("16 connections replaying its hello over another /64 and link-local addresses",
                                Says::phonesHello)},
        // Failing after our answer, each is cut off at once: 450 a second.
        {"a_new_address_of_its_64_while_sixteen_connections_replay_its_hello_and_fail_from_another_64_and_link_local_"
         "ones",
         Network::ipv6, Way::newAddress,
         atItsOwnPace(overTwoGroupsOfTheLink("16 connections replaying its hello and failing over another /64 and "
                                             "link-local ones, 450 a second",
                                             Says::phonesHelloThenGarbage),
                      450)},
        // One peer replaying the phone's hello and failing after our answer:
        // only a finished handshake tells it from the phone, wherever it is.
        {"a_new_address_of_its_64_while_a_peer_of_another_64_replays_its_hello_every_twentieth_second", Network::ipv6,
         Way::newAddress, replayerAt("a peer of another /64 replaying its hello every 0.05 s", 50ms, kOther64 + "66")},
        {"a_new_address_of_its_64_while_a_peer_of_another_64_replays_its_hello_every_half_second", Network::ipv6,
         Way::newAddress, replayerAt("a peer of another /64 replaying its hello every 0.5 s", 500ms, kOther64 + "66")},
        {"a_new_address_of_its_64_while_a_peer_of_its_64_replays_its_hello_every_twentieth_second", Network::ipv6,
         Way::newAddress, replayerAt("a peer of its /64 replaying its hello every 0.05 s", 50ms, kHome64 + "66")},
        {"a_new_address_of_its_64_while_a_peer_of_its_64_replays_its_hello_every_half_second", Network::ipv6,
         Way::newAddress, replayerAt("a peer of its /64 replaying its hello every 0.5 s", 500ms, kHome64 + "66")},
        {"a_new_address_of_its_64_while_a_link_local_peer_replays_its_hello_every_twentieth_second", Network::ipv6,
         Way::newAddress, replayerAt("a link-local peer replaying its hello every 0.05 s", 50ms, "fe80::66%lo")},
        {"a_new_address_of_its_64_while_a_link_local_peer_replays_its_hello_every_half_second", Network::ipv6,
         Way::newAddress, replayerAt("a link-local peer replaying its hello every 0.5 s", 500ms, "fe80::66%lo")},
        // Behind one NAT with the phone, before its address had a session.
        {"a_new_address_shared_with_a_peer_replaying_its_hello_every_twentieth_second", Network::ipv4, Way::newAddress,
         replayer("a peer at the phone's address replaying its hello every 0.05 s", 50ms,
                  [](int) { return newAddressOf(Network::ipv4, phoneTry()); })},
        {"a_new_address_shared_with_a_peer_replaying_its_hello_every_half_second", Network::ipv4, Way::newAddress,
         replayer("a peer at the phone's address replaying its hello every 0.5 s", 500ms,
                  [](int) { return newAddressOf(Network::ipv4, phoneTry()); })},
        {"after_a_restart_at_home_while_sixteen_connections_take_a_new_address_of_its_64_each_time", Network::ipv6,
         Way::afterRestart,
         ipv6("16 silent connections, each from a new address of the phone's /64", Says::nothing, 16, kHome64, 0)},
        {"four_peers_sending_a_strangers_hello", Network::ipv4, Way::atHome,
         ipv4("four peers sending a stranger's hello", Says::strangersHello, 4, 4)},
        {"a_new_address_among_sixteen_connections_sending_a_strangers_hello_from_four_addresses", Network::ipv4,
         Way::newAddress,
         ipv4("16 connections sending a stranger's hello from 4 addresses", Says::strangersHello, 16, 4)},
        // Behind one NAT with the phone, before its address had a session.
        {"a_new_address_shared_with_a_peer_sending_a_strangers_hello_every_quarter_second",
         Network::ipv4,
         Way::newAddress,
         {"a peer at the phone's address sending a stranger's hello every 0.25 s", Says::strangersHello, 1, 1,
          [](int) { return newAddressOf(Network::ipv4, phoneTry()); }, 250ms}},
        {"a_new_address_of_its_64_while_sixteen_connections_take_a_new_address_of_another_64_of_its_link_each_time",
         Network::ipv6, Way::newAddress,
         ipv6("16 silent connections, each from a new address of another /64 of the link", Says::nothing, 16, kOther64,
              0)},
        {"a_new_address_of_its_64_among_sixteen_connections_sending_a_strangers_hello_each_from_a_new_address_of_it",
         Network::ipv6, Way::newAddress,
         ipv6("16 connections sending a stranger's hello, each from a new address of the phone's /64",
              Says::strangersHello, 16, kHome64, 0)},
        // Behind one NAT with the phone, peers that replay its hello and then
        // say nothing: only a finished handshake tells them from the phone.
        {"a_new_address_shared_with_a_silent_peer_replaying_its_hello_every_twentieth_second", Network::ipv4,
         Way::newAddress,
         replayer("a silent peer at the phone's address replaying its hello every 0.05 s", 50ms, sharedWithThePhone,
                  Says::phonesHello)},
        {"a_new_address_shared_with_four_silent_peers_replaying_its_hello_every_quarter_second", Network::ipv4,
         Way::newAddress,
         replayer("four silent peers at the phone's address replaying its hello every 0.25 s", 250ms,
                  sharedWithThePhone, Says::phonesHello, 4)},
        // At the address the phone already had a session from.
        {"at_home_while_a_silent_peer_there_replays_its_hello_every_twentieth_second", Network::ipv6, Way::atHome,
         replayerAt("a silent peer at the phone's address replaying its hello every 0.05 s", 50ms, "2001:db8:1:2::10")},
        {"a_slow_phone_at_home_while_a_silent_peer_there_replays_its_hello_every_twentieth_second", Network::ipv6,
         Way::slow,
         replayerAt("a silent peer at the phone's address replaying its hello every 0.05 s", 50ms, "2001:db8:1:2::10")},
        {"a_slow_phone_at_home_while_a_peer_there_replays_its_hello_and_fails_every_twentieth_second", Network::ipv6,
         Way::slow,
         replayer("a peer at the phone's address replaying its hello every 0.05 s", 50ms,
                  [](int) { return std::string("2001:db8:1:2::10"); })},
        {"moved_in_its_64_while_sixteen_silent_connections_take_new_addresses_of_three_other_64s", Network::ipv6,
         Way::movedInIts64, overThreeOther64s("16 silent connections over three other /64s", Says::nothing)},
        {"moved_in_its_64_while_sixteen_connections_replay_its_hello_from_new_addresses_of_three_other_64s",
         Network::ipv6, Way::movedInIts64,
         overThreeOther64s("16 connections replaying its hello over three other /64s", Says::phonesHello)},
        {"moved_in_its_64_while_sixteen_connections_replay_its_hello_and_fail_from_new_addresses_of_three_other_64s",
         Network::ipv6, Way::movedInIts64,
         atItsOwnPace(overThreeOther64s("16 connections replaying its hello and failing over three other /64s, 450 a "
                                        "second",
                                        Says::phonesHelloThenGarbage),
                      450)},
        // Replaying the phone's hello from the address its last session came
        // from: that is no more the phone than any other copy.
        {"left_home_while_a_silent_peer_there_replays_its_hello_every_twentieth_second", Network::ipv4, Way::leftHome,
         replayerAt("a silent peer at its former address replaying its hello every 0.05 s", 50ms, homeOf(Network::ipv4),
                    Says::phonesHello)},
        {"left_its_temporary_address_while_a_silent_peer_there_replays_its_hello_every_twentieth_second", Network::ipv6,
         Way::leftHome,
         replayerAt("a silent peer at its former address replaying its hello every 0.05 s", 50ms, homeOf(Network::ipv6),
                    Says::phonesHello)},
        // At the phone's own address (one NAT, or the address of its last
        // session), faster than a handshake stalls.
        {"a_new_address_shared_with_a_silent_peer_replaying_its_hello_100_times_a_second", Network::ipv4,
         Way::newAddress,
         replayer("a silent peer at the phone's address replaying its hello every 0.01 s", 10ms, sharedWithThePhone,
                  Says::phonesHello)},
        {"at_home_while_a_silent_peer_there_replays_its_hello_100_times_a_second", Network::ipv4, Way::atHome,
         replayerAt("a silent peer at the phone's address replaying its hello every 0.01 s", 10ms,
                    homeOf(Network::ipv4), Says::phonesHello)},
        {"a_new_address_shared_with_four_silent_peers_replaying_its_hello_every_twentieth_second", Network::ipv4,
         Way::newAddress,
         replayer("four silent peers at the phone's address replaying its hello every 0.05 s", 50ms, sharedWithThePhone,
                  Says::phonesHello, 4)},
        {"answering_late_at_a_new_address_shared_with_a_silent_peer_replaying_its_hello_50_times_a_second",
         Network::ipv4, Way::newAddress,
         replayer("a silent peer at the phone's address replaying its hello every 0.02 s", 20ms, sharedWithThePhone,
                  Says::phonesHello),
         200ms},
        // After a restart nothing is known of anyone; nothing needs to be.
        {"moved_in_its_64_after_a_restart_while_a_peer_on_two_new_addresses_of_it_replays_its_hello_and_fails",
         Network::ipv6,
         Way::movedAfterRestart,
         {"a peer on two addresses of the phone's /64 replaying its hello and failing every 0.05 s",
          Says::phonesHelloThenGarbage, 1, 2, [](int n) { return kHome64 + (n % 2 ? "66" : "67"); }, 50ms}},
        // Sixteen connections from fresh addresses, each back at once.
        {"a_new_address_among_sixteen_connections_replaying_its_hello_each_from_a_fresh_address", Network::ipv4,
         Way::newAddress,
         ipv4("16 connections replaying its hello, each from a fresh address", Says::phonesHello, 16, 0)},
        {"a_new_address_among_sixteen_silent_connections_each_from_a_fresh_address", Network::ipv4, Way::newAddress,
         ipv4("16 silent connections, each from a fresh address", Says::nothing, 16, 0)},
        {"a_new_address_of_its_64_among_sixteen_connections_replaying_its_hello_each_from_a_new_address_of_it",
         Network::ipv6, Way::newAddress,
         ipv6("16 connections replaying its hello, each from a new address of the phone's /64", Says::phonesHello, 16,
              kHome64, 0)},
        {"a_new_address_of_its_64_among_sixteen_silent_connections_each_from_a_new_address_of_it", Network::ipv6,
         Way::newAddress,
         ipv6("16 silent connections, each from a new address of the phone's /64", Says::nothing, 16, kHome64, 0)},
        // One peer opening 100 connections a second that replay the phone's
        // hello from anywhere, silent or failing after our reply, before and
        // after a restart, the phone answering ours 0.3 s late. (Each costs
        // this sanitized build about 2.5 ms of the listener's thread; the
        // benchmark floods a release build at 200 a second.)
        {"answering_late_having_left_home_while_a_peer_there_replays_its_hello_and_fails_100_times_a_second",
         Network::ipv4, Way::leftHome,
         replayerAt("a peer at its former address replaying its hello and failing every 0.01 s", 10ms,
                    homeOf(Network::ipv4)),
         300ms},
        {"answering_late_at_home_while_a_silent_peer_there_replays_its_hello_100_times_a_second", Network::ipv4,
         Way::atHome,
         replayerAt("a silent peer at the phone's address replaying its hello every 0.01 s", 10ms,
                    homeOf(Network::ipv4), Says::phonesHello),
         300ms},
        {"answering_late_after_a_restart_at_home_while_a_peer_there_replays_its_hello_and_fails_100_times_a_second",
         Network::ipv4, Way::afterRestart,
         replayerAt("a peer at the phone's address replaying its hello and failing every 0.01 s", 10ms,
                    homeOf(Network::ipv4)),
         300ms},
        {"answering_late_at_a_new_address_shared_with_a_peer_replaying_its_hello_and_failing_100_times_a_second",
         Network::ipv4, Way::newAddress,
         replayer("a peer at the phone's address replaying its hello and failing every 0.01 s", 10ms,
                  sharedWithThePhone),
         300ms},
        {"answering_late_while_a_silent_peer_replays_its_hello_from_a_fresh_address_100_times_a_second", Network::ipv4,
         Way::newAddress,
         flood("a silent peer replaying its hello from a fresh address every 0.01 s", 10ms,
               ipv4("", Says::phonesHello, 1, 0)),
         300ms},
        {"answering_late_while_a_peer_replays_its_hello_and_fails_from_a_fresh_address_100_times_a_second",
         Network::ipv4, Way::newAddress,
         flood("a peer replaying its hello and failing from a fresh address every 0.01 s", 10ms,
               ipv4("", Says::phonesHelloThenGarbage, 1, 0)),
         300ms},
        {"answering_late_in_its_64_while_a_silent_peer_replays_its_hello_from_a_new_address_of_it_100_times_a_second",
         Network::ipv6, Way::newAddress,
         flood("a silent peer replaying its hello from a new address of the phone's /64 every 0.01 s", 10ms,
               ipv6("", Says::phonesHello, 1, kHome64, 0)),
         300ms},
        {"answering_late_in_its_64_while_a_peer_replays_its_hello_and_fails_from_a_new_address_of_another_64_100_times_"
         "a_second",
         Network::ipv6, Way::newAddress,
         flood("a peer replaying its hello and failing from a new address of another /64 every 0.01 s", 10ms,
               ipv6("", Says::phonesHelloThenGarbage, 1, kOther64, 0)),
         300ms},
        {"answering_late_moved_in_its_64_after_a_restart_while_a_peer_replays_its_hello_and_fails_from_new_addresses_"
         "of_it_100_times_a_second",
         Network::ipv6, Way::movedAfterRestart,
         flood("a peer replaying its hello and failing from a new address of the phone's /64 every 0.01 s", 10ms,
               ipv6("", Says::phonesHelloThenGarbage, 1, kHome64, 0)),
         300ms},
        {"answering_late_having_left_its_temporary_address_while_a_silent_peer_there_replays_its_hello_100_times_a_"
         "second",
         Network::ipv6, Way::leftHome,
         replayerAt("a silent peer at its former address replaying its hello every 0.01 s", 10ms, homeOf(Network::ipv6),
                    Says::phonesHello),
         300ms},
        // A connection has one turn for all it keeps us waiting: peers that
        // replay the phone's hello just inside the turn and then say nothing
        // hold their places no longer than silent ones. One peer opening
        // connections from fresh addresses near what the places bear (256 a
        // half second), and 256 connections each back as soon as it is cut
        // off; the phone answering ours 0.3 s late.
        {"answering_late_while_a_peer_replays_its_hello_just_inside_its_turn_from_fresh_addresses_300_times_a_second",
         Network::ipv4, Way::newAddress,
         lateInItsTurn(flood("a silent peer replaying its hello 0.45 s in, from a fresh address every 3.3 ms", 3333us,
                             ipv4("", Says::phonesHello, 1, 0))),
         300ms},
        {"answering_late_while_a_peer_replays_its_hello_just_inside_its_turn_from_fresh_addresses_450_times_a_second",
         Network::ipv4, Way::newAddress,
         lateInItsTurn(flood("a silent peer replaying its hello 0.45 s in, from a fresh address every 2.2 ms", 2222us,
                             ipv4("", Says::phonesHello, 1, 0))),
         300ms},
        {"answering_late_in_its_64_while_a_peer_there_replays_its_hello_just_inside_its_turn_300_times_a_second",
         Network::ipv6, Way::newAddress,
         lateInItsTurn(flood("a silent peer replaying its hello 0.45 s in, from a new address of the phone's /64 every "
                             "3.3 ms",
                             3333us, ipv6("", Says::phonesHello, 1, kHome64, 0))),
         300ms},
        {"answering_late_in_its_64_while_a_peer_there_replays_its_hello_just_inside_its_turn_450_times_a_second",
         Network::ipv6, Way::newAddress,
         lateInItsTurn(flood("a silent peer replaying its hello 0.45 s in, from a new address of the phone's /64 every "
                             "2.2 ms",
                             2222us, ipv6("", Says::phonesHello, 1, kHome64, 0))),
         300ms},
        // Connections on their own clocks, each replaying the phone's hello
        // just inside its turn and leaving at its own pace, cut off or not:
        // 384 of them, more than the places, 450 a second, near the 512 the
        // 256 places bear (a place is young for its first half second), at
        // random phases: the phone's one try finds a place that has had its
        // turn.
        {"answering_late_among_384_connections_replaying_its_hello_just_inside_their_turn_450_times_a_second_from_"
         "fresh_addresses",
         Network::ipv4, Way::newAddress,
         selfTimed("384 connections replaying its hello 0.45 s in, 450 a second, each from a fresh address", 384, 450),
         300ms},
        {"answering_late_in_its_64_among_384_connections_replaying_its_hello_just_inside_their_turn_450_times_a_"
         "second_from_it",
         Network::ipv6, Way::newAddress,
         selfTimed("384 connections replaying its hello 0.45 s in, 450 a second, each from a new address of the "
                   "phone's /64",
                   384, 450, kHome64),
         300ms},
        // The same 450 a second, all 256 at once: for the first half second of
        // each round every place is young, and a try then is told busy; the
        // phone that tries again gets in once the round's places have had
        // their turn. And silent connections, 256 at once every 2 s.
        {"answering_late_trying_again_after_busy_among_256_connections_replaying_its_hello_just_inside_their_turn_"
         "all_at_once_450_times_a_second",
         Network::ipv4, Way::newAddress,
         inStep(selfTimed("256 connections replaying its hello 0.45 s in, all at once, 450 a second, each from a "
                          "fresh address",
                          256, 450)),
         300ms, 0, true},
        {"trying_again_after_busy_among_256_silent_connections_all_at_once_every_two_seconds", Network::ipv4,
         Way::newAddress,
         [] {
             Crowd crowd = ipv4("256 silent connections, all at once every 2 s, each from a fresh address",
                                Says::nothing, 256, 0);
             crowd.leaveAfter = 2s;
             crowd.inStep = true;
             return crowd;
         }(),
         0ms, 0, true},
        // On their own clocks at random phases, each leaving just before a
        // turn begun again at our reply would end: 256 of them (270 a second)
        // as many as the places, and 384 (410 a second, within the 512 the
        // places bear), more than the places, so that the phone gets in only
        // where a holder had its turn.
        {"answering_late_among_256_self_timed_connections_replaying_its_hello_270_times_a_second_from_fresh_addresses",
         Network::ipv4, Way::newAddress,
         selfTimed("256 connections replaying its hello 0.45 s in, 270 a second, each from a fresh address", 256, 270),
         300ms},
        {"answering_late_in_its_64_among_256_self_timed_connections_replaying_its_hello_270_times_a_second_from_new_"
         "addresses_of_it",
         Network::ipv6, Way::newAddress,
         selfTimed("256 connections replaying its hello 0.45 s in, 270 a second, each from a new address of the "
                   "phone's /64",
                   256, 270, kHome64),
         300ms},
        {"answering_late_among_384_self_timed_connections_replaying_its_hello_410_times_a_second_from_fresh_addresses",
         Network::ipv4, Way::newAddress,
         selfTimed("384 connections replaying its hello 0.45 s in, 410 a second, each from a fresh address", 384, 410),
         300ms},
        // The same with 32 places, at a rate at which this build answers
        // every hello at once, 50 a second, near the 64 they bear.
        {"answering_late_with_32_places_while_a_peer_replays_its_hello_just_inside_its_turn_50_times_a_second",
         Network::ipv4, Way::newAddress,
         lateInItsTurn(flood("a silent peer replaying its hello 0.45 s in, from a fresh address every 20 ms", 20ms,
                             ipv4("", Says::phonesHello, 1, 0))),
         300ms, 32},
    };
}

bool needsIpv6(const Scene& s) {
    const auto v6 = [](const std::string& a) { return a.find(':') != std::string::npos; };
    return s.network != Network::ipv4 || (s.crowd.source && v6(s.crowd.source(0)));
}

// The desktop, and a phone's tries to reach it.
class Desktop : public test::TempDataHome {
protected:
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    // The owner says yes at once to every pairing.
    MemoryOwnerAuthenticator owner;
    // The desktop's waiting places; 0: as many as it has.
    int waitingPlaces = 0;
    // The settings, kept over a restart as the keyring is.
    std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
    std::unique_ptr<CompanionController> controller;

    void startController() {
        CompanionController::Link link;
        link.secrets = store;
        link.defaults = defaults;
        // In the private namespace the listener takes every address there,
        // IPv6 among them; otherwise the loopback's IPv4 only.
        link.loopbackOnly = !noPrivateNetwork().empty();
        link.hostName = [] { return std::string("Studio"); };
        link.ownerAuth = &owner;
        if (waitingPlaces > 0) link.handshakes.waitingPlaces = waitingPlaces;
        controller = std::make_unique<CompanionController>([](const UnlockVerification&) { return false; }, [] {},
                                                           std::move(link));
        controller->presentPairingWindow = [] {};
        controller->start();
        ASSERT_TRUE(serveUntil([&] { return controller->listeningPort().has_value(); }));
    }

    // One try of the phone from `source`, sending its hello `pace` after
    // connecting and its answer to ours `answer` after that came: true when
    // its session came up within the time a user waits for it.
    bool tryOnce(Phone& phone, const std::string& source, std::chrono::milliseconds pace,
                 std::chrono::milliseconds answer, std::string& why, bool againAfterBusy = false) {
        const std::uint16_t port = *controller->listeningPort();
        const auto started = std::chrono::steady_clock::now();
        try {
            phone.session = whileServing([&] {
                for (;;) {
                    const int fd = connectFrom(source, port);
                    if (fd < 0) throw std::runtime_error("no connection from " + source);
                    std::this_thread::sleep_for(pace);  // the phone's own pace, not a wait
                    auto connection = std::make_shared<LateAnswer>(
                        NetworkFrameConnection::adopt(UniqueFd(fd), CompanionNetwork::parameters(true)), answer);
                    try {
                        return PhoneLink::open(connection, phone.identity, phone.mac, 5);
                    } catch (const CompanionError& e) {
                        const auto* reason = e.payload<LinkRefusal>();
                        if (!againAfterBusy || e.code() != CompanionError::Code::refusedByPeer || !reason ||
                            *reason != LinkRefusal::busy || std::chrono::steady_clock::now() - started > 1900ms)
                            throw;
                    }
                    std::this_thread::sleep_for(100ms);  // the phone's own pace again
                }
            });
            const bool up =
                whileServing([&] { return phone.session->receive({}, Deadline::after(5)); }).as<Status>() != nullptr;
            phone.session->close();
            const auto took = std::chrono::steady_clock::now() - started;
            if (up && took > 2s) {
                why += std::string(why.empty() ? "" : "; ") + source + ": in after " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms";
                return false;
            }
            return up;
        } catch (const std::exception& e) {
            why += std::string(why.empty() ? "" : "; ") + source + ": " + e.what();
            return false;
        }
    }

    // A new phone pairing from the QR code (the owner says yes at once) from
    // `source`, a connection every 0.5 s until it has paired and had its
    // session, or until `within` has gone by since its first try: how long
    // that took, or none.
    std::optional<std::chrono::steady_clock::duration> pairFrom(const std::string& source,
                                                                std::chrono::milliseconds within, std::string& why) {
        controller->showPairing();
        owner.finish(true);
        if (!serveUntil([&] { return controller->companionStatus().pairingPayload && controller->listeningPort(); })) {
            why += "; no offer";
            return std::nullopt;
        }
        const PairingInvitation invitation =
            PairingInvitation::fromUrlString(*controller->companionStatus().pairingPayload);
        const std::uint16_t port = *controller->listeningPort();
        const PhoneIdentity phone{Uuid::random(), "New phone", crypto::X25519PrivateKey::generate(),
                                  std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate())};
        const auto started = std::chrono::steady_clock::now();
        bool paired = false;
        std::string last;
        int tries = 0;
        while (!paired && std::chrono::steady_clock::now() - started < within) {
            const auto attempt = std::chrono::steady_clock::now();
            ++tries;
            try {
                paired = whileServing([&] {
                    const int fd = connectFrom(source, port);
                    if (fd < 0) throw std::runtime_error("no connection");
                    auto connection = NetworkFrameConnection::adopt(UniqueFd(fd), CompanionNetwork::parameters(true));
                    auto [request, pending] =
                        PhonePairing::makeRequest(invitation, phone, std::chrono::system_clock::now());
                    const PairedMac mac = PhoneLink::pair(connection, request, pending, 2);
                    PhoneLink::open(connection, phone, mac, 2)->close();
                    return true;
                });
            } catch (const std::exception& e) {
                last = e.what();
            }
            if (!paired) serveUntil([&] { return std::chrono::steady_clock::now() >= attempt + 500ms; }, 500ms);
        }
        const auto took = std::chrono::steady_clock::now() - started;
        controller->endPairing();
        if (paired && took <= within) return took;
        why += "; " + source +
               (paired ? ": paired after " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms"
                       : ": not paired in " + std::to_string(tries) + " tries, last: " + last);
        return paired ? std::optional(took) : std::nullopt;
    }
};

class CompanionAdmissionTest : public Desktop, public ::testing::WithParamInterface<Scene> {};

TEST_P(CompanionAdmissionTest, ThePhoneGetsInNineTimesOfTen) {
    const Scene& scene = GetParam();
    if (needsIpv6(scene) && !noPrivateNetwork().empty())
        GTEST_SKIP() << "IPv6 peers need a private network namespace, which this process could not enter ("
                     << noPrivateNetwork() << "); run as root, or where unprivileged user namespaces are allowed";

    Phone phone = test::pairedPhoneIn(*store);
    waitingPlaces = scene.places;
    startController();
    const std::string home = homeOf(scene.network);
    std::string why;
    // It had a session from its usual address before (earlier today).
    if (scene.way != Way::newAddress) {
        ASSERT_TRUE(tryOnce(phone, home, 0ms, 0ms, why)) << why;
    }
    if (scene.way == Way::afterRestart || scene.way == Way::movedAfterRestart) {
        controller.reset();
        startController();
    }
    const std::uint16_t port = *controller->listeningPort();

    const ByteVector phonesHello = FrameCodec::encode(
        LinkFrame{ClientHello{1, phone.identity.deviceID, phone.mac.deviceID, ByteVector(32, 9)}}.encoded());
    // A phone of the same household, paired with its own desktop.
    const ByteVector anotherMacsHello =
        FrameCodec::encode(LinkFrame{ClientHello{1, Uuid::random(), Uuid::random(), ByteVector(32, 9)}}.encoded());
    // A phone never paired here.
    const ByteVector strangersHello =
        FrameCodec::encode(LinkFrame{ClientHello{1, Uuid::random(), phone.mac.deviceID, ByteVector(32, 9)}}.encoded());
    const bool replays = scene.crowd.says == Says::phonesHello || scene.crowd.says == Says::phonesHelloThenGarbage;
    const ByteVector& first = replays                                      ? phonesHello
                              : scene.crowd.says == Says::anotherMacsHello ? anotherMacsHello
                              : scene.crowd.says == Says::strangersHello   ? strangersHello
                                                                           : ByteVector{};
    // A crowd replaying the phone's hello at a pace of its own goes no
    // faster than half what one thread answers hellos here (each connection
    // costs the listener its accept, reads and end besides, and this
    // machine's cores are not all as fast as the one measured), a quarter
    // when it fails after our answer (reading and refusing what it sends
    // then costs about as much again: at 450 a second the sanitized build's
    // listener took 0.76 of a core, where one thread answers 1,000 hellos a
    // second): a build or a machine that cannot bear the pace the scene
    // states says so and runs at what it bears (the README's figures are
    // the release build's).
    Crowd paced = scene.crowd;
    if (replays && perSecond(paced) > 0) {
        const double oneThread = hellosASecond(*store, phonesHello);
        double bears = oneThread / (paced.says == Says::phonesHelloThenGarbage ? 4 : 2);
        if (paced.inStep) {
            // All at once, a round's places have had their turn `turnSeconds`
            // in, and a place is found only in what is left of the round: at
            // least as long as the listener takes to answer the round's hellos.
            const double round = HandshakeRunner::Limits{}.turnSeconds + paced.connections / oneThread;
            bears = std::min(bears, paced.connections / round);
        }
        if (perSecond(paced) > bears) {
            std::cout << "[   NOTE   ] this build bears " << std::lround(bears)
                      << " of these connections a second here: the crowd runs at that pace, not the "
                      << std::lround(perSecond(paced)) << " connections a second the scene states\n";
            paced = atRate(paced, bears);
        }
    }
    Answers answers;
    std::atomic<int> next{0};
    const auto crowdStarted = std::chrono::steady_clock::now();
    std::vector<std::jthread> crowd;
    for (int c = 0; c < paced.connections; ++c)
        crowd.emplace_back([&](std::stop_token stop) { crowdConnection(stop, paced, port, next, first, answers); });
    if (!crowd.empty()) {
        // The crowd settles in first: it was there before the phone.
        ASSERT_TRUE(serveUntil([&] { return answers.attempts >= paced.connections; }, 60s));
        serveUntil([] { return false; }, 2s);
    }

    int admitted = 0;
    for (int i = 0; i < 10; ++i) {
        phoneTry() = i;
        // Not in step with the others' drops, as a real phone is not.
        serveUntil([] { return false; }, randomPhase());
        UniqueFd stalled;
        if (scene.way == Way::startingOver) {
            // Its hello went out, our answer came back, then its radio
            // dropped: no FIN.
            stalled = UniqueFd(connectFrom(home, port));
            ASSERT_TRUE(stalled);
            ASSERT_EQ(::send(stalled.get(), phonesHello.data(), phonesHello.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(phonesHello.size()));
            ASSERT_TRUE(serveUntil([&] {
                pollfd p{stalled.get(), POLLIN, 0};
                return ::poll(&p, 1, 0) > 0;
            }));
        }
        const bool away = scene.way == Way::newAddress || scene.way == Way::movedInIts64 ||
                          scene.way == Way::leftHome || scene.way == Way::movedAfterRestart;
        const std::string source = away ? newAddressOf(scene.network, i) : home;
        if (tryOnce(phone, source, scene.way == Way::slow ? 300ms : 0ms, scene.answer, why, scene.againAfterBusy))
            ++admitted;
    }
    crowd.clear();
    const double crowdSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - crowdStarted).count();
    EXPECT_GE(admitted, 9) << (scene.crowd.what ? scene.crowd.what : "alone") << " (" << answers.attempts
                           << " connections): " << why;

    if (scene.crowd.connections == 0) return;
    EXPECT_GT(answers.attempts.load(), scene.crowd.connections) << "the others were cut off and came back";
    if (scene.crowd.says == Says::anotherMacsHello) {
        // The other phone is told the truth, not that we are busy.
        EXPECT_GT(answers.count("wrongMac"), 0);
        EXPECT_EQ(answers.count("busy"), 0);
    }
    if (scene.crowd.says == Says::strangersHello) {
        const int told = answers.count("unpaired");
        EXPECT_GT(told, 0);
        // Each address it comes back to is told, and waits longer for its
        // next handshake each time, one at a time: besides those its places
        // held at once before its first refusal, what its holds allow, not
        // one per connection it can make. (A fresh address is a peer of its
        // own, held for nothing its neighbours did.)
        const int scopes = static_cast<int>(answers.scopes.size());
        if (scene.crowd.addresses > 0) {
            EXPECT_LE(told, scopes * (HandshakeRunner::maxHandshakes(TransportKind::localNetwork) +
                                      refusalsWithin(crowdSeconds)))
                << answers.attempts << " connections from " << scopes << " addresses in " << crowdSeconds << " s";
        }
    }
    if (perSecond(paced) > 0) {
        // The crowd came as fast as it says, and was not held back.
        EXPECT_GE(answers.attempts.load(), perSecond(paced) * crowdSeconds / 2) << "in " << crowdSeconds << " s";
        // (Connections that leave on their own clocks keep no count of it.)
        if (replays && paced.pace.count() > 0) {
            EXPECT_GT(answers.count("a handshake"), 0) << "answered as the phone would be";
        }
    }
}

// Where the neighbour's fresh addresses are: in another /64 of the phone's
// link, or in the phone's own /64 (every device of a home network is).
enum class Neighbourhood { another64, its64 };
struct Neighbour {
    Neighbourhood where;
    int perSecond;
};

// A new phone pairing from the QR code over IPv6, from a new address of its
// /64 each try and a connection every 0.5 s until it has paired, beside a
// neighbour sending garbage from fresh addresses: what the neighbour's
// connections are refused for holds none of the link, and below a /64's
// share of the strangers' pace (100 a second) or from elsewhere, the phone
// pairs within 2 s at least 9 times of 10.
class NewPhoneBesideANeighbourTest : public Desktop, public ::testing::WithParamInterface<Neighbour> {
protected:
    // One try: true when the phone paired and had its session within 2 s.
    bool pairOnce(const std::string& source, std::string& why) {
        const auto took = pairFrom(source, 2s, why);
        return took && *took <= 2s;
    }
};

TEST_P(NewPhoneBesideANeighbourTest, ThePhonePairsNineTimesOfTen) {
    if (!noPrivateNetwork().empty())
        GTEST_SKIP() << "IPv6 peers need a private network namespace, which this process could not enter ("
                     << noPrivateNetwork() << ")";
    Neighbour param = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build's listener refuses far fewer connections a second
    // than the program a user runs (whose pace the README states): above
    // this the scene would measure the build, not the rule.
    constexpr int kSanitizedBears = 200;
    if (param.perSecond > kSanitizedBears) {
        std::cout << "[   NOTE   ] the sanitizer build bears about " << kSanitizedBears
                  << " of these connections a second: the neighbour runs at that pace, not the " << param.perSecond
                  << " the scene states\n";
        param.perSecond = kSanitizedBears;
    }
#endif
    const std::chrono::microseconds pace(1'000'000 / param.perSecond);
    // A phone was paired before: the desktop listens all along, and each new
    // one replaces the last.
    test::pairedPhoneIn(*store);
    startController();
    const std::uint16_t port = *controller->listeningPort();
    // Four connections at a time, so that its pace holds on a busy machine.
    Crowd neighbour = ipv6("a neighbour sending garbage", Says::garbage, 4,
                           param.where == Neighbourhood::its64 ? kHome64 : kOther64, 0);
    neighbour.pace = 4 * pace;
    static const ByteVector garbage = FrameCodec::encode(ByteVector(48, 0x5a));
    Answers answers;
    std::atomic<int> next{0};
    const auto crowdStarted = std::chrono::steady_clock::now();
    int paired = 0;
    std::string why;
    {
        std::vector<std::jthread> crowd;
        for (int c = 0; c < neighbour.connections; ++c)
            crowd.emplace_back(
                [&](std::stop_token stop) { crowdConnection(stop, neighbour, port, next, garbage, answers); });
        // It was there before the phone.
        serveUntil([] { return false; }, 1s);
        for (int i = 0; i < 10; ++i) {
            serveUntil([] { return false; }, randomPhase());
            if (pairOnce(newAddressOf(Network::ipv6, i), why)) ++paired;
        }
    }
    const double crowdSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - crowdStarted).count();
    EXPECT_GE(paired, 9) << answers.attempts << " connections of the neighbour" << why;
    // It came as fast as it says, and was not held back.
    EXPECT_GE(answers.attempts.load(), crowdSeconds * param.perSecond / 2);
}

Neighbour from(Neighbourhood where, int perSecond) {
    return {where, perSecond};
}

std::string nameOf(const Neighbour& n) {
    const char* where = n.where == Neighbourhood::its64 ? "its_64" : "another_64";
    return std::string("from_") + where + "_" + std::to_string(n.perSecond) + "_connections_a_second";
}

INSTANTIATE_TEST_SUITE_P(GarbageRates, NewPhoneBesideANeighbourTest,
                         ::testing::Values(from(Neighbourhood::another64, 50), from(Neighbourhood::another64, 200),
                                           from(Neighbourhood::another64, 1000), from(Neighbourhood::its64, 50)),
                         [](const ::testing::TestParamInfo<Neighbour>& info) { return nameOf(info.param); });

// What a stranger's connection sends first, and after it.
enum class FirstFrame { largeHeaderThenNothing, halfAHeader, headerThenATrickle, wholeHelloThenSilence };
struct FirstFrames {
    FirstFrame shape;
    int perSecond;
};

// A new phone pairing from the QR code over IPv4, a connection every 0.5 s
// until it has paired, beside peers opening connections from fresh addresses
// that each send one shape of first frame and leave it so until they are cut
// off: a header announcing more than any handshake's first frame, half a
// header, a header of a hello's size whose frame trickles in too slowly to
// be whole in time, the phone paired before's hello (it travels in clear)
// and nothing after our reply. None of them may hold a place among the
// strangers' handshakes for long: below the strangers' pace (200 a second)
// the new phone pairs within a few seconds of its first try.
class NewPhoneBesideFirstFramesTest : public Desktop, public ::testing::WithParamInterface<FirstFrames> {};

TEST_P(NewPhoneBesideFirstFramesTest, ThePhonePairsWithinSecondsOfItsFirstTry) {
    const FirstFrames param = GetParam();
    const Phone before = test::pairedPhoneIn(*store);
    startController();
    const std::uint16_t port = *controller->listeningPort();
    const auto header = [](std::uint32_t length) {
        return ByteVector{0, 0, std::uint8_t(length >> 8), std::uint8_t(length)};
    };
    Crowd peers = ipv4("peers each from a fresh address", Says::garbage, 4, 0);
    // Four connections at a time, so that the pace holds on a busy machine.
    peers.pace = std::chrono::microseconds(4'000'000 / param.perSecond);
    ByteVector first;
    switch (param.shape) {
        case FirstFrame::largeHeaderThenNothing:
            first = header(60'000);
            break;
        case FirstFrame::halfAHeader:
            first = {0, 0};
            break;
        case FirstFrame::headerThenATrickle:
            // 100 bytes a second: whole after 10 s, well past the first frame's bound.
            first = header(1'000);
            peers.trickle = 10;
            peers.trickleEvery = 100ms;
            break;
        case FirstFrame::wholeHelloThenSilence:
            peers.says = Says::phonesHello;
            first = FrameCodec::encode(
                LinkFrame{ClientHello{1, before.identity.deviceID, before.mac.deviceID, ByteVector(32, 9)}}.encoded());
            break;
    }
    // Within 3 s at 50 a second, 5 s just below the pace.
    const auto within = param.perSecond <= 50 ? 3s : 5s;
    Answers answers;
    std::atomic<int> next{0};
    const auto crowdStarted = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> took;
    std::string why;
    {
        std::vector<std::jthread> crowd;
        for (int c = 0; c < peers.connections; ++c)
            crowd.emplace_back([&](std::stop_token stop) { crowdConnection(stop, peers, port, next, first, answers); });
        // They were there before the phone, longer than a first frame may take.
        serveUntil([] { return false; }, 3500ms);
        took = pairFrom(newAddressOf(Network::ipv4, 0), within, why);
    }
    const double crowdSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - crowdStarted).count();
    EXPECT_TRUE(took && *took <= within) << answers.attempts << " connections of the peers" << why;
    // They came as fast as they say, and were not held back.
    EXPECT_GE(answers.attempts.load(), crowdSeconds * param.perSecond / 2);
}

FirstFrames shaped(FirstFrame shape, int perSecond) {
    return {shape, perSecond};
}

std::string nameOf(const FirstFrames& f);

// Named in test lists by what the peers send, not by their bytes.
void PrintTo(const FirstFrames& f, std::ostream* out) {
    *out << nameOf(f);
}

std::string nameOf(const FirstFrames& f) {
    const char* shape = "";
    switch (f.shape) {
        case FirstFrame::largeHeaderThenNothing:
            shape = "a_header_announcing_60000_bytes_then_nothing";
            break;
        case FirstFrame::halfAHeader:
            shape = "half_a_header";
            break;
        case FirstFrame::headerThenATrickle:
            shape = "a_header_then_a_trickle";
            break;
        case FirstFrame::wholeHelloThenSilence:
            shape = "a_whole_hello_then_silence";
            break;
    }
    return std::string(shape) + "_" + std::to_string(f.perSecond) + "_connections_a_second";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NewPhoneBesideFirstFramesTest,
    ::testing::Values(shaped(FirstFrame::largeHeaderThenNothing, 50), shaped(FirstFrame::largeHeaderThenNothing, 190),
                      shaped(FirstFrame::halfAHeader, 50), shaped(FirstFrame::halfAHeader, 190),
                      shaped(FirstFrame::headerThenATrickle, 50), shaped(FirstFrame::headerThenATrickle, 190),
                      shaped(FirstFrame::wholeHelloThenSilence, 50), shaped(FirstFrame::wholeHelloThenSilence, 190)),
    [](const ::testing::TestParamInfo<FirstFrames>& info) { return nameOf(info.param); });

// Strangers sending garbage, each connection from a fresh address, so that
// none is ever held for what it sent: whatever their pace, the desktop gives
// at most 200 of them a second a handshake, and goes on giving them at that
// pace second after second. (How many a second the gate's few places get
// through is this build's and this machine's, not the bound.)
class StrangersFromFreshAddressesTest : public Desktop, public ::testing::WithParamInterface<int> {};

TEST_P(StrangersFromFreshAddressesTest, AtMost200ASecondGetAHandshake) {
    test::pairedPhoneIn(*store);
    startController();
    const std::uint16_t port = *controller->listeningPort();
    // Four connections at a time, so that the pace holds on a busy machine.
    Crowd strangers = ipv4("strangers sending garbage, each from a fresh address", Says::garbage, 4, 0);
    strangers.pace = std::chrono::microseconds(4'000'000 / GetParam());
    static const ByteVector garbage = FrameCodec::encode(ByteVector(48, 0x5a));
    Answers answers;
    std::atomic<int> next{0};
    // Connections told something other than busy: those that had a handshake.
    const auto handshaken = [&] {
        std::lock_guard lock(answers.mutex);
        int n = 0;
        for (const auto& [reason, count] : answers.refusals)
            if (reason != "busy") n += count;
        return n;
    };
    const auto started = std::chrono::steady_clock::now();
    int inFirstSeconds = 0;
    {
        std::vector<std::jthread> crowd;
        for (int c = 0; c < strangers.connections; ++c)
            crowd.emplace_back(
                [&](std::stop_token stop) { crowdConnection(stop, strangers, port, next, garbage, answers); });
        serveUntil([] { return false; }, 1500ms);
        inFirstSeconds = handshaken();
        serveUntil([] { return false; }, 3500ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int handshakes = handshaken();
    std::ostringstream what;
    {
        std::lock_guard lock(answers.mutex);
        for (const auto& [reason, n] : answers.refusals) what << " " << reason << ": " << n << ";";
    }
    const double limit = HandshakeRunner::Limits{}.strangersPerSecond;
    ASSERT_EQ(limit, 200);
    EXPECT_GE(answers.attempts.load(), GetParam() * seconds / 2) << "the strangers came as fast as they say";
    // A second's handshakes for each second that began while they came.
    EXPECT_LE(handshakes, limit * std::ceil(seconds)) << answers.attempts << " connections in " << seconds << " s;"
                                                      << what.str();
    // Past its first second, the pace goes on.
    EXPECT_GT(handshakes, inFirstSeconds) << answers.attempts << " connections in " << seconds << " s;"
                                          << what.str();
}

INSTANTIATE_TEST_SUITE_P(Rates, StrangersFromFreshAddressesTest, ::testing::Values(400, 800),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "_connections_a_second";
                         });

// The log under a crowd cycling through addresses: every refusal is a line
// or counted in one, and the lines of an interval are bounded, not the lines
// of a peer.
class CompanionRefusalLogTest : public test::TempDataHome {};

TEST_F(CompanionRefusalLogTest, PeersCyclingThroughAddressesGetAFewLinesAndACountOfTheRest) {
    const MacIdentity mac{Uuid::random(), "Studio", crypto::X25519PrivateKey::generate()};
    HandshakeRunner::Limits limits;
    limits.refusalLines = 8;
    limits.refusalIntervalSeconds = 1;
    HandshakeRunner::Hooks hooks;
    hooks.identity = [&] { return std::optional(mac); };
    hooks.storedPhone = [](const Uuid&) { return std::optional<PairedPhone>(); };
    auto runner = std::make_unique<HandshakeRunner>(limits, std::move(hooks));
    auto listener = std::make_unique<CompanionListener>(std::nullopt, std::nullopt, runner->admittedHandler(),
                                                        runner->networkAdmission());
    const std::uint16_t port = listener->start();

    // Strangers' hellos (refused as unpaired) and silence, from 510 addresses.
    const ByteVector hello =
        FrameCodec::encode(LinkFrame{ClientHello{1, Uuid::random(), mac.deviceID, ByteVector(32, 9)}}.encoded());
    Answers answers;
    std::atomic<int> next{0};
    const Crowd strangers = ipv4("strangers", Says::phonesHello, 8, 510);
    const Crowd silent = ipv4("silent", Says::nothing, 8, 510);
    const auto started = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> crowd;
        for (int c = 0; c < 8; ++c) {
            crowd.emplace_back(
                [&](std::stop_token stop) { crowdConnection(stop, strangers, port, next, hello, answers); });
            crowd.emplace_back([&](std::stop_token stop) { crowdConnection(stop, silent, port, next, {}, answers); });
        }
        serveUntil([] { return false; }, 2500ms);
    }
    // The count of the last interval is written when it ends, with nobody
    // refused after it.
    serveUntil([] { return false; }, 1500ms);
    listener.reset();
    runner.reset();
    const auto took = std::chrono::steady_clock::now() - started;

    std::istringstream text(contents(AppLog::fileURL()));
    const std::regex counted("companion: and ([0-9]+) more localNetwork connections refused within 1 s");
    int lines = 0, summaries = 0, unwritten = 0;
    for (std::string line; std::getline(text, line);) {
        std::smatch m;
        if (std::regex_search(line, m, counted)) {
            ++summaries;
            unwritten += std::stoi(m[1]);
        } else if (line.find("companion: dropped localNetwork connection") != std::string::npos ||
                   line.find("companion: localNetwork connection refused") != std::string::npos) {
            ++lines;
        }
    }
    const int intervals = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(took).count());
    // Far more refusals than the lines the log may take, however fast this
    // machine lets the crowd come back.
    EXPECT_GT(answers.attempts.load(), 2 * 8 * intervals);
    EXPECT_LE(lines, 8 * intervals) << answers.attempts << " refused in " << intervals << " s";
    EXPECT_GE(summaries, 1);
    EXPECT_LE(summaries, intervals);
    // Refusals go unmentioned nowhere and twice nowhere. (Connections whose
    // place a newcomer took, or that hung up before their first frame, were
    // not refused.)
    EXPECT_LE(lines + unwritten, answers.attempts.load());
    EXPECT_GE(lines + unwritten, answers.attempts.load() * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(Scenes, CompanionAdmissionTest, ::testing::ValuesIn(scenes()),
                         [](const ::testing::TestParamInfo<Scene>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
    // Before Qt, the sanitizers' helpers or the test framework start a thread.
    tarnwick::noPrivateNetwork() = tarnwick::enterPrivateNetwork();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
