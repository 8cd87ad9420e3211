// The companion's listener while peers trickle their first frames in: 250
// connections, each announcing a 64 KiB first frame (the largest the listener
// waits for) and sending it 40 bytes at a time every 1.5 ms, from a process
// of its own, each connecting again once its frame is whole or it was cut
// off. The CPU this process (the listener's thread) spends, as a share of one
// core (aim: at most 10 %), side by side with as many silent connections over
// the same wall time, the two measured in turns.
//
// usage: bench_first_frame_trickle [--seconds=N] [--rounds=N]  (each
// measurement's length, default 4; rounds of the two, default 3)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
constexpr std::size_t kPiece = 40;
constexpr auto kEvery = 1500us;

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

UniqueFd connectTo(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
}

// The peers' process: for each order ('t' trickle, 's' silent) read from
// `orders`, runs that many seconds' worth of connections and reports back.
void peers(int orders, int reports, std::uint16_t port, double seconds) {
    const ByteVector frame = FrameCodec::encode(ByteVector(65'532, 0x5a));
    char order = 0;
    while (::read(orders, &order, 1) == 1) {
        struct Peer {
            UniqueFd fd;
            std::size_t sent = 0;
        };
        std::vector<Peer> open(kConnections);
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        auto next = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < until) {
            for (Peer& p : open) {
                if (!p.fd) {
                    p.fd = connectTo(port);
                    p.sent = 0;
                    continue;
                }
                if (order != 't') continue;
                const std::size_t size = std::min(kPiece, frame.size() - p.sent);
                const ssize_t n = ::send(p.fd.get(), frame.data() + p.sent, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    p.fd.reset();
                    continue;
                }
                p.sent += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
                if (p.sent == frame.size()) p.fd.reset();
            }
            next += kEvery;
            std::this_thread::sleep_until(next);
        }
        open.clear();
        [[maybe_unused]] const auto written = ::write(reports, &order, 1);
    }
}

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

    // The listener admits as the application does: many waiting places, a
    // few for the gate, whose handshakes end here at once.
    CompanionListener::Admission admission;
    HandshakeAdmission::Rules waiting;
    waiting.places = 256;
    admission.waiting = std::make_shared<HandshakeAdmission>(waiting);
    HandshakeAdmission::Rules gate;
    gate.places = 4;
    admission.gate = std::make_shared<HandshakeAdmission>(gate);
    CompanionListener listener(
        std::nullopt, std::nullopt,
        [](std::shared_ptr<NetworkFrameConnection> c, std::shared_ptr<HandshakeAdmission::Slot> slot) {
            c->close();
            slot->reject();
        },
        std::move(admission));
    const std::uint16_t port = listener.start();
    if (::write(orders->write.get(), &port, sizeof port) != sizeof port) return 2;

    const auto measure = [&](char order) {
        const double cpu = processCpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        [[maybe_unused]] const auto written = ::write(orders->write.get(), &order, 1);
        char done = 0;
        if (::read(reports->read.get(), &done, 1) != 1) return -1.0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // What is still open ends before the next measurement.
        std::this_thread::sleep_for(500ms);
        return (processCpuSeconds() - cpu) / wall;
    };
    std::vector<double> trickled, silent;
    for (int r = 0; r < rounds; ++r) {
        trickled.push_back(measure('t'));
        silent.push_back(measure('s'));
    }
    orders->write.reset();
    ::waitpid(child, nullptr, 0);
    listener.stop();

    const double t = bench::median(trickled), s = bench::median(silent);
    std::printf("%d connections silent: the listener's process %.1f %% of a core (median of %d)\n", kConnections,
                100 * s, rounds);
    const bool met = t <= 0.10;
    std::printf("%d connections trickling 64 KiB first frames in %zu-byte pieces every %.1f ms: %.1f %% of a core "
                "(median of %d; aim at most 10 %%): %s\n",
                kConnections, kPiece, std::chrono::duration<double, std::milli>(kEvery).count(), 100 * t, rounds,
                bench::verdict(met));
    return bench::exitStatus();
}
