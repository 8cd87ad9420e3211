// The companion's listener under what hostile peers on the network can do.
//
// 1. A burst of 1,000 connections from peers that are not paired (silent
//    ones, half frames and strangers' hellos), while the GUI thread runs a
//    1 ms timer: the longest gap between its ticks is the GUI thread's longest
//    stall (aim: under 50 ms), printed beside the longest gap of the same
//    timer over an idle stretch of the same length (the baseline), with the
//    peak thread count of the process.
// 2. One peer opening 200 connections a second that replay the paired
//    phone's hello (from the phone's own address, or from a fresh address
//    each time; silent after it, or failing after our reply), from a process
//    of its own, while the phone tries 10 times, each try one connection whose
//    answer to our reply comes 0.3 s late. Per flood: the CPU this process
//    spends beyond its idle baseline over the same wall time, as a share of
//    one core, printed, and against the bare work of answering as many
//    hellos (measured before and after the flood in the same run, see 4.):
//    CPU time on a loaded machine grows for both alike, a share of a core
//    alone does not hold an aim (aim: at most 5 times the bare work; about
//    2.5 times measured); the most descriptors it holds beyond its baseline
//    (aim: at most 300), and the phone's admissions (aim: 9 of 10 at least,
//    each within 2 s).
//
// 3. Strangers sending garbage first frames at 2,000 connections a second,
//    each from a fresh address, from the same process of its own: the GUI
//    thread's CPU as a share of one core (aim: at most 5 %) and how late its
//    50 ms beats come (aim: the worst at most 50 ms), each beside the same
//    figure over a quiet stretch as long; the process's CPU, the handshakes
//    the strangers got a second (the gate's bound) and its resident memory
//    before and after, printed.
//
// 4. 200 connections open and silent, then each sends the phone's hello,
//    all at once: the wall time from the first sent to the last reply read
//    (the listener answers them one after the other on its one thread),
//    against the wall time one thread takes for the bare work of as many
//    answers, the two measured in turns, 5 rounds (aim: at most 2 times; a
//    quiet machine answers in about as long as the bare work takes).
//    The bare work is OpenSSL's alone, none of it through the link's code, so
//    that an answer made slower anywhere in it shows: a fresh ephemeral key,
//    the phone's two public keys taken in, the four X25519 agreements, the
//    transcript's SHA-256, the HKDF and the confirmation's HMAC (the
//    handshake signs nothing).
//
// usage: bench_companion_admission [--seconds=N] [--rate=N]
//        [--strangers-seconds=N] [--strangers-rate=N]
// (each replay flood's length before the phone's tries, default 3; its
// connections a second, default 200: the aims hold at 200, and the rate from
// which a flood can keep the phone out shows above it; the strangers'
// flood's length, default 10, and rate, default 2,000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Aims.h"
#include "BenchRatio.h"
#include "Companion/CompanionController.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/CompanionNetwork.h"
#include "Companion/FrameCodec.h"
#include "Companion/Handshake.h"
#include "Companion/HandshakeMessages.h"
#include "Companion/LinkFrame.h"
#include "Companion/NetworkFrameConnection.h"
#include "Companion/PhoneLink.h"
#include "ConnectionBurst.h"
#include "Crypto/OpenSsl.h"
#include "LateAnswer.h"
#include "ProcessCpu.h"
#include "UniqueFd.h"
#include "memory/MemorySecretStore.h"

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

long threadCount() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
}

long descriptorCount() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
}

// Runs the GUI loop until `done`, with a 1 ms timer; returns its longest gap in ms.
double longestStall(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed(), worst = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    tick.start(1);
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    worst = std::max(worst, clock.nsecsElapsed() - last);
    return static_cast<double>(worst) / 1e6;
}

// Serves the GUI thread until `done`, asleep in between: a busy wait would
// count as CPU spent on the flood.
void serveUntil(const std::function<bool()>& done) {
    QTimer tick;
    tick.start(10);
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void serveFor(std::chrono::steady_clock::duration d) {
    const auto until = std::chrono::steady_clock::now() + d;
    serveUntil([&] { return std::chrono::steady_clock::now() >= until; });
}

template <class F>
auto whileServing(F f) {
    auto result = std::async(std::launch::async, std::move(f));
    serveUntil([&] { return result.wait_for(0s) == std::future_status::ready; });
    return result.get();
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The GUI thread over a stretch in which it serves a 50 ms beat: its CPU and
// the process's, as shares of one core, and how late each beat came after it
// was due.
struct Beats {
    double guiShare = 0;
    double processShare = 0;
    std::vector<double> lateMs;
    double percentile(double p) const {
        if (lateMs.empty()) return 0;
        std::vector<double> sorted = lateMs;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
    }
    double worst() const { return lateMs.empty() ? 0 : *std::max_element(lateMs.begin(), lateMs.end()); }
};

Beats beatFor(std::chrono::steady_clock::duration d) {
    Beats beats;
    QElapsedTimer clock;
    clock.start();
    constexpr qint64 kBeatNs = 50'000'000;
    qint64 due = 0;
    QTimer beat;
    beat.setSingleShot(true);
    beat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        beats.lateMs.push_back(static_cast<double>(std::max<qint64>(0, now - due)) / 1e6);
        due = now + kBeatNs;
        beat.start(std::chrono::milliseconds(kBeatNs / 1'000'000));
    });
    const double gui = bench::threadSeconds(), process = bench::processSeconds();
    const auto from = std::chrono::steady_clock::now(), until = from + d;
    due = clock.nsecsElapsed() + kBeatNs;
    beat.start(std::chrono::milliseconds(kBeatNs / 1'000'000));
    // Asleep between events; the beat wakes it at least every 50 ms.
    while (std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    beats.guiShare = (bench::threadSeconds() - gui) / wall;
    beats.processShare = (bench::processSeconds() - process) / wall;
    return beats;
}

// The bare work of answering one hello, straight from OpenSSL (see 4. above),
// for the Mac whose static X25519 key is `mac` and a phone whose static and
// ephemeral public keys are `phoneStatic` and `phoneEphemeral`.
class BareAnswer {
public:
    BareAnswer(const MacIdentity& mac, const ByteVector& phoneStatic, ByteVector phoneEphemeral)
        : phoneStatic_(phoneStatic),
          phoneEphemeral_(std::move(phoneEphemeral)),
          hkdf_(EVP_KDF_fetch(nullptr, "HKDF", nullptr)),
          hmac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
        const crypto::SecretBytes raw = mac.privateKey.rawRepresentation();
        macStatic_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
        macPublic_ = mac.publicKeyData();
        if (!macStatic_ || !hkdf_ || !hmac_) std::abort();
    }

    // One answer; aborts where OpenSSL fails, which no answer may.
    void once() {
        const crypto::PkeyPtr ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
        std::uint8_t ephemeralPublic[32];
        std::size_t length = sizeof ephemeralPublic;
        const crypto::PkeyPtr phoneStatic(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, phoneStatic_.data(), phoneStatic_.size()));
        const crypto::PkeyPtr phoneEphemeral(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, phoneEphemeral_.data(), phoneEphemeral_.size()));
        if (!ephemeral || !phoneStatic || !phoneEphemeral ||
            EVP_PKEY_get_raw_public_key(ephemeral.get(), ephemeralPublic, &length) != 1)
            std::abort();
        std::uint8_t secrets[128];
        agree(ephemeral.get(), phoneEphemeral.get(), secrets);
        agree(macStatic_.get(), phoneEphemeral.get(), secrets + 32);
        agree(ephemeral.get(), phoneStatic.get(), secrets + 64);
        agree(macStatic_.get(), phoneStatic.get(), secrets + 96);
        // As long as the handshake's transcript: a label, two identifiers
        // and four keys, each with its length.
        std::uint8_t transcriptInput[4 * 7 + 19 + 2 * 16 + 4 * 32] = {};
        std::memcpy(transcriptInput + 28, macPublic_.data(), std::min<std::size_t>(macPublic_.size(), 32));
        std::memcpy(transcriptInput + 60, phoneStatic_.data(), std::min<std::size_t>(phoneStatic_.size(), 32));
        std::memcpy(transcriptInput + 92, phoneEphemeral_.data(), std::min<std::size_t>(phoneEphemeral_.size(), 32));
        std::memcpy(transcriptInput + 124, ephemeralPublic, sizeof ephemeralPublic);
        std::uint8_t transcript[32];
        unsigned digestLength = 0;
        if (EVP_Digest(transcriptInput, sizeof transcriptInput, transcript, &digestLength, EVP_sha256(), nullptr) != 1)
            std::abort();
        std::uint8_t keys[128];
        char digest[] = "SHA256";
        char info[] = "Tarnwick-session-v1";
        const OSSL_PARAM hkdfParams[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                         OSSL_PARAM_construct_octet_string("key", secrets, sizeof secrets),
                                         OSSL_PARAM_construct_octet_string("salt", transcript, sizeof transcript),
                                         OSSL_PARAM_construct_octet_string("info", info, sizeof info - 1),
                                         OSSL_PARAM_construct_end()};
        const crypto::KdfCtxPtr kdf(EVP_KDF_CTX_new(hkdf_.get()));
        if (!kdf || EVP_KDF_derive(kdf.get(), keys, sizeof keys, hkdfParams) != 1) std::abort();
        std::uint8_t message[32 + 6];
        std::memcpy(message, transcript, 32);
        std::memcpy(message + 32, "server", 6);
        const OSSL_PARAM hmacParams[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                         OSSL_PARAM_construct_end()};
        const crypto::MacCtxPtr mac(EVP_MAC_CTX_new(hmac_.get()));
        std::uint8_t tag[32];
        std::size_t tagLength = 0;
        if (!mac || EVP_MAC_init(mac.get(), keys + 64, 32, hmacParams) != 1 ||
            EVP_MAC_update(mac.get(), message, sizeof message) != 1 ||
            EVP_MAC_final(mac.get(), tag, &tagLength, sizeof tag) != 1)
            std::abort();
    }

    // CPU seconds one answer takes on this thread: the middle of a few
    // batches.
    double cpuSeconds() {
        std::vector<double> batches;
        constexpr int kPerBatch = 50;
        for (int b = 0; b < 5; ++b) {
            const double from = bench::threadSeconds();
            for (int i = 0; i < kPerBatch; ++i) once();
            batches.push_back((bench::threadSeconds() - from) / kPerBatch);
        }
        return bench::median(batches);
    }

    // Wall seconds `n` answers take on this thread.
    double wallSeconds(int n) {
        const auto from = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) once();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    }

private:
    static void agree(EVP_PKEY* ours, EVP_PKEY* theirs, std::uint8_t* into) {
        const crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
        std::size_t length = 32;
        if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1 ||
            EVP_PKEY_derive(ctx.get(), into, &length) != 1 || length != 32)
            std::abort();
    }

    const ByteVector phoneStatic_, phoneEphemeral_;
    ByteVector macPublic_;
    crypto::PkeyPtr macStatic_;
    const crypto::KdfPtr hkdf_;
    const crypto::MacPtr hmac_;
};

// ---- The flooding peer, in a process of its own ------------------------------

struct FloodOrder {
    std::uint16_t port = 0;
    int paceMicros = 5000;
    double seconds = 0;
    bool failsAfterReply = false;
    // Empty: a fresh address each time.
    char source[32] = {};
    std::uint32_t helloSize = 0;
    std::uint8_t hello[512] = {};
};

struct FloodReport {
    int connections = 0;
    int answered = 0;  // heard our reply to the hello
    int busy = 0;
    double seconds = 0;
};

std::string freshAddress(int n) {
    return "127." + std::to_string(16 + n / 64'516 % 200) + "." + std::to_string(1 + n / 254 % 254) + "." +
           std::to_string(1 + n % 254);
}

FloodReport flood(const FloodOrder& order) {
    FloodReport report;
    struct Open {
        UniqueFd fd;
        bool heard = false;
    };
    std::vector<Open> open;
    const ByteVector garbage = FrameCodec::encode(ByteVector(48, 0x5a));
    const auto started = std::chrono::steady_clock::now();
    const auto end = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(order.seconds));
    auto due = started;
    int n = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (std::chrono::steady_clock::now() >= due) {
            const std::string source = order.source[0] ? std::string(order.source) : freshAddress(n++);
            UniqueFd fd(test::connectFrom(source.c_str(), order.port));
            if (fd) {
                ++report.connections;
                (void)::send(fd.get(), order.hello, order.helloSize, MSG_NOSIGNAL);
                open.push_back({std::move(fd)});
            }
            due += std::chrono::microseconds(order.paceMicros);
        }
        std::vector<pollfd> polled;
        for (const auto& o : open) polled.push_back({o.fd.get(), POLLIN, 0});
        const auto wait = std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count(), 0, 10);
        if (::poll(polled.data(), polled.size(), static_cast<int>(wait)) <= 0) continue;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (!polled[i].revents) continue;
            std::uint8_t buffer[4096];
            const ssize_t got = ::recv(open[i].fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                if (!open[i].heard) {
                    // The desktop's first words: our reply, or busy.
                    const bool refused = got >= 8 && ::memmem(buffer, static_cast<std::size_t>(got), "busy", 4);
                    ++(refused ? report.busy : report.answered);
                    if (!refused && order.failsAfterReply)
                        (void)::send(open[i].fd.get(), garbage.data(), garbage.size(), MSG_NOSIGNAL);
                }
                open[i].heard = true;
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                open[i].fd.reset();
            }
        }
        std::erase_if(open, [](const Open& o) { return !o.fd; });
    }
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return report;
}

// Forked before this process has a thread; floods on each order read from
// `orders`, and reports on `reports`, until `orders` ends.
void floodingPeer(int orders, int reports) {
    FloodOrder order;
    while (::read(orders, &order, sizeof order) == static_cast<ssize_t>(sizeof order)) {
        const FloodReport report = flood(order);
        if (::write(reports, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) break;
    }
}

// ---- The phone ---------------------------------------------------------------

using test::LateAnswer;

// One try of the phone from `source`: how long until its session brought the
// first status, or none.
std::optional<double> phoneTry(const PhoneIdentity& phone, const PairedMac& mac, const std::string& source,
                               std::uint16_t port) {
    const auto started = std::chrono::steady_clock::now();
    try {
        return whileServing([&]() -> std::optional<double> {
            UniqueFd fd(test::connectFrom(source.c_str(), port));
            if (!fd) return std::nullopt;
            auto connection = std::make_shared<LateAnswer>(
                NetworkFrameConnection::adopt(std::move(fd), CompanionNetwork::parameters(true)), 300ms);
            auto session = PhoneLink::open(connection, phone, mac, 5);
            const bool status = session->receive({}, Deadline::after(5)).as<Status>() != nullptr;
            session->close();
            if (!status) return std::nullopt;
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct Flood {
    const char* what;
    bool fromThePhonesAddress;
    bool failsAfterReply;
};

}  // namespace

int main(int argc, char** argv) {
    double floodSeconds = 3;
    double rate = 200;
    double strangersSeconds = 10;
    double strangersRate = 2000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) floodSeconds = std::atof(argv[i] + 10);
        if (std::strncmp(argv[i], "--rate=", 7) == 0) rate = std::max(1.0, std::atof(argv[i] + 7));
        if (std::strncmp(argv[i], "--strangers-seconds=", 20) == 0) strangersSeconds = std::atof(argv[i] + 20);
        if (std::strncmp(argv[i], "--strangers-rate=", 17) == 0)
            strangersRate = std::max(1.0, std::atof(argv[i] + 17));
    }

    // The flooding peer first, while this process has one thread.
    auto orders = UniquePipe::open(), reports = UniquePipe::open();
    if (!orders || !reports) return 2;
    const pid_t peer = ::fork();
    if (peer == 0) {
        orders->write.reset();
        reports->read.reset();
        floodingPeer(orders->read.get(), reports->write.get());
        ::_exit(0);
    }
    orders->read.reset();
    reports->write.reset();

    QCoreApplication app(argc, argv);
    auto store = std::make_shared<MemorySecretStore>();
    CompanionController::Link link;
    link.secrets = store;
    link.loopbackOnly = true;
    link.hostName = [] { return std::string("Bench"); };
    CompanionController controller([](const UnlockVerification&) { return false; }, [] {}, link);
    // The listener runs while pairing is offered or a phone is paired; an
    // offer needs the owner, so the bench stores a phone record instead.
    CompanionKeychain keychain(*store);
    const MacIdentity mac = keychain.loadOrCreateIdentity("Bench");
    auto signer = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    const PhoneIdentity phone{Uuid::random(), "Bench phone", crypto::X25519PrivateKey::generate(), signer};
    const auto pairedAt = std::chrono::system_clock::now();
    const PairedPhone phoneRecord{phone.deviceID, phone.name, phone.transportPublicKeyData(), signer->publicKeyData(),
                                  pairedAt};
    keychain.savePairedPhone(phoneRecord);
    const PairedMac pairedMac{mac.deviceID, mac.name, mac.publicKeyData(), "", pairedAt};
    controller.start();
    while (!controller.listeningPort()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const std::uint16_t port = *controller.listeningPort();

    // 1. The burst.
    {
        const long before = threadCount();
        std::atomic<long> peak{before};
        std::atomic<bool> done{false};
        std::jthread watcher([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                peak = std::max<long>(peak, threadCount());
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        const auto started = std::chrono::steady_clock::now();
        std::jthread sender([&] {
            const ByteVector hello = FrameCodec::encode(
                LinkFrame{ClientHello{1, Uuid::random(), Uuid::random(), ByteVector(32, 9)}}.encoded());
            test::connectionBurst(port, hello);
            done = true;
        });
        const double stall = longestStall([&] { return done.load(); });
        const auto took = std::chrono::steady_clock::now() - started;
        sender.join();
        watcher.request_stop();
        watcher.join();
        const auto idleUntil = std::chrono::steady_clock::now() + took;
        const double idle = longestStall([&] { return std::chrono::steady_clock::now() >= idleUntil; });
        std::printf("burst of 1,000 connections: %.0f ms\n", std::chrono::duration<double, std::milli>(took).count());
        std::printf("GUI thread longest stall: %.2f ms (idle baseline %.2f ms, ratio %.2f); aim under 50 ms: %s\n",
                    stall, idle, idle > 0 ? stall / idle : 0.0, bench::verdict(stall < 50));
        std::printf("threads: %ld before, %ld at the peak\n", before, peak.load());
        // Whatever the burst left waiting is gone before the floods.
        serveFor(4s);
    }

    // 2. The floods.
    const ByteVector hello =
        FrameCodec::encode(LinkFrame{ClientHello{1, phone.deviceID, mac.deviceID, ByteVector(32, 9)}}.encoded());
    BareAnswer bareAnswer(mac, phoneRecord.transportPublicKey, ByteVector(32, 9));
    const std::string phonesAddress = "127.0.0.50";
    const Flood floods[] = {
        {"silent, from the phone's own address", true, false},
        {"failing after our reply, from the phone's own address", true, true},
        {"silent, from a fresh address each time", false, false},
        {"failing after our reply, from a fresh address each time", false, true},
    };
    int freshPhone = 0;
    for (const Flood& f : floods) {
        // This process's idle cost over the same wall time: the GUI loop.
        const double tries = 10 * (0.3 + 0.274) + 1;  // the tries' spacing, answers and the settling
        const auto wall = std::chrono::duration<double>(floodSeconds + tries);
        const auto idleCpu = bench::processCpuSeconds(::getpid()).value_or(0);
        serveFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall));
        const double idleShare = (bench::processCpuSeconds(::getpid()).value_or(0) - idleCpu) / wall.count();

        FloodOrder order;
        order.port = port;
        order.paceMicros = static_cast<int>(1e6 / rate);
        order.failsAfterReply = f.failsAfterReply;
        if (f.fromThePhonesAddress) std::snprintf(order.source, sizeof order.source, "%s", phonesAddress.c_str());
        order.helloSize = static_cast<std::uint32_t>(hello.size());
        std::memcpy(order.hello, hello.data(), hello.size());
        // Until the phone is done, and a little longer.
        order.seconds = 1 + floodSeconds + 2 * tries;

        const double bareBefore = bareAnswer.cpuSeconds();
        const long fdsBefore = descriptorCount();
        std::atomic<long> fdsPeak{fdsBefore};
        std::jthread watcher([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                fdsPeak = std::max<long>(fdsPeak, descriptorCount());
                std::this_thread::sleep_for(5ms);
            }
        });
        // Listing the descriptors costs as much as many connections: what
        // the watcher spends is not spent on the flood.
        const auto watcherCpu = [&] {
            clockid_t clock{};
            timespec t{};
            if (::pthread_getcpuclockid(watcher.native_handle(), &clock) != 0 || ::clock_gettime(clock, &t) != 0)
                return 0.0;
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
        };
        if (::write(orders->write.get(), &order, sizeof order) != static_cast<ssize_t>(sizeof order)) return 2;
        serveFor(1s);  // the flood settles in
        const auto cpuFrom = bench::processCpuSeconds(::getpid()).value_or(0) - watcherCpu();
        const auto from = std::chrono::steady_clock::now();
        serveFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(floodSeconds)));
        int admitted = 0;
        double slowest = 0;
        for (int i = 0; i < 10; ++i) {
            serveFor(137ms * (1 + i % 3));
            const std::string source =
                f.fromThePhonesAddress ? phonesAddress : "127.0.9." + std::to_string(10 + freshPhone++ % 200);
            const auto took = phoneTry(phone, pairedMac, source, port);
            if (took && *took <= 2.0) ++admitted;
            slowest = std::max(slowest, took.value_or(99));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        const double share =
            (bench::processCpuSeconds(::getpid()).value_or(0) - watcherCpu() - cpuFrom) / seconds - idleShare;
        watcher.request_stop();
        watcher.join();
        FloodReport report;
        serveUntil([&] {
            pollfd p{reports->read.get(), POLLIN, 0};
            return ::poll(&p, 1, 0) == 1;
        });
        if (::read(reports->read.get(), &report, sizeof report) != static_cast<ssize_t>(sizeof report)) return 2;
        const double bare = (bareBefore + bareAnswer.cpuSeconds()) / 2;
        // What the flood cost a second, in the bare work of answering its
        // hellos.
        const double timesBare = share / (report.connections / report.seconds * bare);

        // The aims are for floods up to 200 connections a second; faster
        // ones only show what becomes of the phone.
        const bool aimed = rate <= 200;
        const auto verdict = [&](bool met) { return aimed ? bench::verdict(met) : "no aim at this rate"; };
        std::printf("flood %s: %.0f connections a second (%d answered, %d told busy)\n", f.what,
                    report.connections / report.seconds, report.answered, report.busy);
        std::printf(
            "  CPU spent on it: %.1f %% of a core (idle baseline %.1f %% apart), %.2f times the bare work of "
            "answering its hellos (%.0f us each); aim at most 5 times: %s\n",
            100 * share, 100 * idleShare, timesBare, 1e6 * bare, verdict(timesBare <= 5));
        std::printf("  descriptors held for it: at most %ld; aim at most 300: %s\n", fdsPeak.load() - fdsBefore,
                    verdict(fdsPeak.load() - fdsBefore <= 300));
        std::printf("  the phone, answering 0.3 s late: in %d of 10 within 2 s, slowest %.2f s; aim 9 of 10: %s\n",
                    admitted, slowest, verdict(admitted >= 9));
        serveFor(4s);  // the flood's last connections end
    }

    // 3. Strangers' garbage.
    {
        const auto stretch = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(strangersSeconds));
        const Beats quiet = beatFor(stretch);
        FloodOrder order;
        order.port = port;
        order.paceMicros = static_cast<int>(1e6 / strangersRate);
        order.seconds = strangersSeconds + 1;
        const ByteVector garbage = FrameCodec::encode(ByteVector(48, 0x5a));
        order.helloSize = static_cast<std::uint32_t>(garbage.size());
        std::memcpy(order.hello, garbage.data(), garbage.size());
        const long residentBefore = residentKiB();
        if (::write(orders->write.get(), &order, sizeof order) != static_cast<ssize_t>(sizeof order)) return 2;
        serveFor(500ms);  // the flood settles in
        const Beats flooded = beatFor(stretch);
        FloodReport report;
        serveUntil([&] {
            pollfd p{reports->read.get(), POLLIN, 0};
            return ::poll(&p, 1, 0) == 1;
        });
        if (::read(reports->read.get(), &report, sizeof report) != static_cast<ssize_t>(sizeof report)) return 2;
        const long residentAfter = residentKiB();
        serveFor(4s);  // the flood's last connections end
        std::printf("strangers' garbage from a fresh address each time: %.0f connections a second, %.0f of them a "
                    "second got a handshake (the rest told busy); %.0f s\n",
                    report.connections / report.seconds, (report.connections - report.busy) / report.seconds,
                    strangersSeconds);
        std::printf("  GUI thread: %.2f %% of a core (quiet %.2f %%); aim at most 5 %%: %s\n", 100 * flooded.guiShare,
                    100 * quiet.guiShare, bench::verdict(flooded.guiShare <= 0.05));
        std::printf("  its 50 ms beats late by p99 %.1f ms, worst %.1f ms (quiet %.1f, %.1f ms); aim worst at most 50 "
                    "ms: %s\n",
                    flooded.percentile(0.99), flooded.worst(), quiet.percentile(0.99), quiet.worst(),
                    bench::verdict(flooded.worst() <= 50));
        std::printf("  the process: %.1f %% of a core (quiet %.1f %%); resident %ld MiB before, %ld MiB after, %ld MiB "
                    "4 s later\n",
                    100 * flooded.processShare, 100 * quiet.processShare, residentBefore / 1024, residentAfter / 1024,
                    residentKiB() / 1024);
        serveFor(4s);  // what the garbage left is gone before the hellos
    }

    // 4. Hellos answered one after the other.
    {
        constexpr int kHellos = 200;
        constexpr int kRounds = 5;
        std::vector<double> listenerSeconds, bareSeconds;
        int unanswered = 0;
        for (int round = 0; round < kRounds; ++round) {
            bareSeconds.push_back(bareAnswer.wallSeconds(kHellos));
            const std::optional<double> took = whileServing([&]() -> std::optional<double> {
                std::vector<UniqueFd> open;
                for (int i = 0; i < kHellos; ++i) {
                    UniqueFd fd(test::connectFrom(("127.0.8." + std::to_string(1 + i % 250)).c_str(), port));
                    if (!fd) return std::nullopt;
                    open.push_back(std::move(fd));
                }
                // Each accepted and looked at, silent so far.
                std::this_thread::sleep_for(300ms);
                const auto from = std::chrono::steady_clock::now();
                for (const UniqueFd& fd : open)
                    if (::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(hello.size()))
                        return std::nullopt;
                std::vector<bool> heard(open.size(), false);
                std::size_t left = open.size();
                auto last = from;
                const auto until = from + 10s;
                while (left > 0 && std::chrono::steady_clock::now() < until) {
                    std::vector<pollfd> polled;
                    std::vector<std::size_t> which;
                    for (std::size_t i = 0; i < open.size(); ++i) {
                        if (heard[i]) continue;
                        polled.push_back({open[i].get(), POLLIN, 0});
                        which.push_back(i);
                    }
                    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
                    for (std::size_t k = 0; k < polled.size(); ++k) {
                        if (!polled[k].revents) continue;
                        std::uint8_t reply[4096];
                        const ssize_t got = ::recv(polled[k].fd, reply, sizeof reply, MSG_DONTWAIT);
                        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                        // Our reply, or busy: heard either way; a refusal
                        // is counted below.
                        if (got <= 0 || ::memmem(reply, static_cast<std::size_t>(got), "busy", 4)) ++unanswered;
                        heard[which[k]] = true;
                        --left;
                        last = std::chrono::steady_clock::now();
                    }
                }
                if (left > 0) return std::nullopt;
                return std::chrono::duration<double>(last - from).count();
            });
            if (!took) {
                ++unanswered;
            } else {
                listenerSeconds.push_back(*took);
            }
            // Their places go as they are closed.
            serveFor(500ms);
        }
        const double listener = bench::median(listenerSeconds), bare = bench::median(bareSeconds);
        const double times = bare > 0 ? listener / bare : 0;
        std::printf(
            "%d hellos sent at once on open connections: the last answered after %.1f ms, the bare work of as "
            "many answers on one thread %.1f ms (medians of %d; %d not answered)\n",
            kHellos, 1e3 * listener, 1e3 * bare, kRounds, unanswered);
        std::printf("  answered in %.2f times the bare work; aim at most 2 times, every hello answered: %s\n", times,
                    bench::verdict(listenerSeconds.size() == kRounds && unanswered == 0 && times <= 2));
    }

    orders->write.reset();
    int status = 0;
    ::waitpid(peer, &status, 0);
    return bench::exitStatus();
}
