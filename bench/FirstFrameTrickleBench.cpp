// The companion's listener while peers trickle their first frames in, as a
// hostile peer may: 250 connections, each from an address of its own,
// announcing a first frame as large as a handshake's may be (4 KiB: a larger
// one is refused as its header comes) and sending it 2 bytes at a time every
// 1.5 ms, one TCP segment a piece (TCP_NODELAY), from a process of its own,
// so that it would be whole only after the 3 s a first frame may take. Each
// connects again once its frame would have been whole, cut off or not: the
// crowd opens connections at the pace its trickle takes (about 80 a second),
// so that what is measured is the trickle, not a flood of connections
// (bench_companion_admission has those). The gate is the application's (4
// places, 200 strangers a second), its handshakes each reading the first
// frame it was handed on a thread of its own.
//
// The CPU the listener's own thread spends, as a share of one core (aim: at
// most 10 %), with the whole process's share beside it, side by side with as
// many silent connections over the same wall time, the two measured in turns;
// the pieces the peers sent a second and the gate's handshakes are printed
// beside them, without an aim.
//
// usage: bench_first_frame_trickle [--seconds=N] [--rounds=N]  (each
// measurement's length, default 4; rounds of the two, default 3)

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Aims.h"
#include "Companion/CompanionListener.h"
#include "Companion/FrameCodec.h"
#include "UniqueFd.h"

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

constexpr int kConnections = 250;
constexpr std::size_t kPiece = 2;
constexpr auto kEvery = 1500us;
constexpr std::size_t kFrame = CompanionListener::largestFirstFrame;

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::set<std::string> threads() {
    std::set<std::string> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        ::closedir(dir);
    }
    return ids;
}

// CPU seconds a thread of this process has run, to the nanosecond.
double threadCpuSeconds(const std::string& id) {
    std::ifstream in("/proc/self/task/" + id + "/schedstat");
    double nanoseconds = 0;
    in >> nanoseconds;
    return nanoseconds / 1e9;
}

// A connection from 127.0.6.`n` to the listener, each piece its own segment.
UniqueFd connectFrom(int n, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (6u << 8) | static_cast<unsigned>(n));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return {};
    return fd;
}

struct Report {
    char order = 0;
    long pieces = 0;
    long connections = 0;
};

// The peers' process: for each order ('t' trickle, 's' silent) read from
// `orders`, runs that many seconds' worth of connections and reports back.
void peers(int orders, int reports, std::uint16_t port, double seconds) {
    const ByteVector frame = FrameCodec::encode(ByteVector(kFrame - 4, 0x5a));
    // The time a whole frame takes at this pace: each slot's connections
    // start this far apart.
    const auto frameTime = kEvery * static_cast<long>((frame.size() + kPiece - 1) / kPiece);
    char order = 0;
    while (::read(orders, &order, 1) == 1) {
        struct Peer {
            UniqueFd fd;
            std::size_t sent = 0;
            std::chrono::steady_clock::time_point next;
        };
        Report report{order};
        const auto begun = std::chrono::steady_clock::now();
        std::vector<Peer> open(kConnections);
        // Their starts spread over a frame's time, as a crowd's drift apart.
        for (std::size_t i = 0; i < open.size(); ++i)
            open[i].next = begun + frameTime * static_cast<long>(i) / static_cast<long>(open.size());
        const auto until = begun + std::chrono::duration<double>(seconds);
        auto tick = begun;
        while (std::chrono::steady_clock::now() < until) {
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < open.size(); ++i) {
                Peer& p = open[i];
                if (!p.fd) {
                    if (now < p.next) continue;
                    p.fd = connectFrom(static_cast<int>(i) + 1, port);
                    p.sent = 0;
                    p.next = now + frameTime;
                    ++report.connections;
                    if (!p.fd) continue;
                }
                if (order != 't' || p.sent == frame.size()) {
                    // Silent, or sent whole: it leaves when its time is over.
                    if (now >= p.next) p.fd.reset();
                    continue;
                }
                const std::size_t size = std::min(kPiece, frame.size() - p.sent);
                const ssize_t n = ::send(p.fd.get(), frame.data() + p.sent, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    p.fd.reset();
                    continue;
                }
                if (n > 0) ++report.pieces;
                p.sent += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
            }
            tick += kEvery;
            std::this_thread::sleep_until(tick);
        }
        open.clear();
        if (::write(reports, &report, sizeof report) != sizeof report) return;
    }
}

struct Sample {
    double listener = 0, process = 0, piecesPerSecond = 0, connectionsPerSecond = 0, handshakesPerSecond = 0;
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 4;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::max(0.5, std::atof(argv[i] + 10));
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    }

    // The peers first, while this process has one thread; they learn the
    // port from the first order.
    auto orders = UniquePipe::open(), reports = UniquePipe::open();
    if (!orders || !reports) return 2;
    const pid_t child = ::fork();
    if (child == 0) {
        orders->write.reset();
        reports->read.reset();
        std::uint16_t port = 0;
        if (::read(orders->read.get(), &port, sizeof port) == sizeof port)
            peers(orders->read.get(), reports->write.get(), port, seconds);
        ::_exit(0);
    }
    orders->read.reset();
    reports->write.reset();

    // The listener admits as the application does: many waiting places, and
    // a gate whose handshakes each wait for the first frame on a thread of
    // their own, then end.
    CompanionListener::Admission admission;
    HandshakeAdmission::Rules waiting;
    waiting.places = 256;
    admission.waiting = std::make_shared<HandshakeAdmission>(waiting);
    HandshakeAdmission::Rules gate;
    gate.places = 4;
    gate.perGroup = 2;
    gate.perLink = 3;
    gate.perSecond = 200;
    admission.gate = std::make_shared<HandshakeAdmission>(gate);
    // The gate's handshakes; those that ended are joined as the next begins,
    // as the application does, so that no ended thread keeps its stack.
    struct Handshake {
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread;
    };
    std::mutex handshakesMutex;
    std::list<Handshake> handshakes;
    std::atomic<long> begun{0};
    const std::set<std::string> before = threads();
    auto listener = std::make_unique<CompanionListener>(
        std::nullopt, std::nullopt,
        [&](std::shared_ptr<NetworkFrameConnection> c, std::shared_ptr<HandshakeAdmission::Slot> slot) {
            std::lock_guard lock(handshakesMutex);
            handshakes.remove_if([](const Handshake& h) { return h.ended->load(); });
            ++begun;
            Handshake& h = handshakes.emplace_back();
            h.thread = std::jthread([c = std::move(c), slot = std::move(slot), ended = h.ended] {
                // As the application's: a frame that is no handshake's holds
                // its address; a peer too slow to send one does not.
                slot->waitingForPeer(true);
                bool framed = false;
                try {
                    c->receive({}, Deadline::after(3));
                    framed = true;
                } catch (const std::exception&) {
                }
                c->close();
                framed ? slot->reject() : slot->finish();
                *ended = true;
            });
        },
        std::move(admission));
    const std::uint16_t port = listener->start();
    std::string listenerThread;
    for (const std::string& id : threads())
        if (!before.contains(id)) listenerThread = id;
    if (listenerThread.empty() || ::write(orders->write.get(), &port, sizeof port) != sizeof port) return 2;

    const auto measure = [&](char order) {
        Sample sample;
        const double cpu = processCpuSeconds(), ours = threadCpuSeconds(listenerThread);
        const long handshakesBefore = begun;
        const auto started = std::chrono::steady_clock::now();
        [[maybe_unused]] const auto written = ::write(orders->write.get(), &order, 1);
        Report report;
        if (::read(reports->read.get(), &report, sizeof report) != sizeof report) return sample;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        sample.listener = (threadCpuSeconds(listenerThread) - ours) / wall;
        sample.process = (processCpuSeconds() - cpu) / wall;
        sample.piecesPerSecond = static_cast<double>(report.pieces) / wall;
        sample.connectionsPerSecond = static_cast<double>(report.connections) / wall;
        sample.handshakesPerSecond = static_cast<double>(begun - handshakesBefore) / wall;
        // What is still open ends before the next measurement.
        std::this_thread::sleep_for(3500ms);
        return sample;
    };
    std::vector<Sample> trickled, silent;
    for (int r = 0; r < rounds; ++r) {
        trickled.push_back(measure('t'));
        silent.push_back(measure('s'));
    }
    orders->write.reset();
    ::waitpid(child, nullptr, 0);
    listener.reset();
    {
        std::lock_guard lock(handshakesMutex);
        handshakes.clear();
    }

    const auto middle = [](const std::vector<Sample>& samples, double Sample::*of) {
        std::vector<double> values;
        for (const Sample& s : samples) values.push_back(s.*of);
        return bench::median(values);
    };
    std::printf("%d connections silent: the listener's thread %.1f %% of a core, the process %.1f %% (median of "
                "%d; %.0f connections a second)\n",
                kConnections, 100 * middle(silent, &Sample::listener), 100 * middle(silent, &Sample::process), rounds,
                middle(silent, &Sample::connectionsPerSecond));
    std::printf(
        "%d connections trickling %zu-byte first frames in %zu-byte segments every %.1f ms: %.0f segments, "
        "%.0f connections and %.0f gate handshakes a second\n",
        kConnections, kFrame, kPiece, std::chrono::duration<double, std::milli>(kEvery).count(),
        middle(trickled, &Sample::piecesPerSecond), middle(trickled, &Sample::connectionsPerSecond),
        middle(trickled, &Sample::handshakesPerSecond));
    const double t = middle(trickled, &Sample::listener);
    std::printf(
        "  the listener's thread: %.1f %% of a core, the process %.1f %% (median of %d; aim for the "
        "listener's at most 10 %%): %s\n",
        100 * t, 100 * middle(trickled, &Sample::process), rounds, bench::verdict(t <= 0.10));
    return bench::exitStatus();
}
