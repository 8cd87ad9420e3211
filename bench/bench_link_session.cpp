// Message throughput of a secure session over loopback TCP, against a bare
// transport doing the same kind of work in the same run: the same envelope
// bytes sealed with ChaCha20-Poly1305 by a sending thread, framed with the
// same 4-byte length, written to a loopback TCP socket, read and opened on the
// receiving thread. What the ratio leaves is what the session adds: the
// envelope and link frame JSON (and the record's Base64) both ways, the hand-
// over through the transport's inbox, and the session's locks.
//
// Both run side by side for the whole program, each with its own sender
// thread, and are measured in turns, batch by batch, the order swapped every
// round, on the CPU time of the two threads that do each side's work: the
// sending thread (envelope, seal, frame, write) and the receiving thread
// (read and open; for ours, from the transport's inbox). Bytes per CPU second.
// The transport's reader thread in between is left out, and so are the
// idle side's threads: what it does per message (one read from the socket
// and the frame split) the bare side's receiving thread does in its own
// reads, and it also looks for the next bytes for a moment before it sleeps,
// CPU that follows how soon the sender's next frame comes, not the message:
// counted with the whole process, that share moved the figure twofold from a
// quiet machine to a loaded one. Real time is printed beside it but not
// judged: on a machine with more runnable threads than cores, a pipeline of
// three threads (ours) waits for the scheduler more often than one of two,
// and that share moves with the load from run to run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Aims.h"
#include "Companion/CompanionListener.h"
#include "Companion/CompanionNetwork.h"
#include "Companion/FrameCodec.h"
#include "Companion/MacLink.h"
#include "Companion/PhoneLink.h"
#include "Companion/ProtocolLabels.h"
#include "Crypto/ChaChaPoly.h"
#include "Envelope.h"
#include "UniqueFd.h"

using namespace tarnwick;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_link_session: %s (errno %d)\n", what, errno);
    std::abort();
}

Message messageOf(std::size_t envelopeBytes) {
    // Size the lock reason so that the whole envelope is about the asked size.
    const Envelope probe{1, Uuid::random(), std::chrono::system_clock::now(), Message(Lock{std::string()})};
    const std::size_t overhead = probe.encoded().size();
    return Message(Lock{std::string(envelopeBytes > overhead ? envelopeBytes - overhead : 0, 'm')});
}

// Messages carried from a sending thread to the measuring thread.
class Stream {
public:
    virtual ~Stream() = default;
    virtual void sendOne() = 0;     // on the sending thread
    virtual void receiveOne() = 0;  // on the measuring thread
};

// A stream's sender on a thread of its own, at most kInFlight messages ahead
// of the receiver (well inside the session inbox's 256 frames and 4 MiB), and
// idle between batches.
class Pump {
public:
    explicit Pump(Stream& stream) : stream_(stream), sender_([this] { sendLoop(); }) {
        if (::pthread_getcpuclockid(sender_.native_handle(), &senderClock_) != 0) fail("no clock of the sender");
    }
    ~Pump() {
        done_ = true;
        credits_.release();
    }
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    struct Took {
        double cpu = 0;   // seconds of CPU of the sending and the receiving thread
        double real = 0;  // seconds
    };
    // N messages from the first sent to the last received.
    Took run(int n) {
        const double cpuStart = threadSeconds() + senderSeconds();
        const auto start = Clock::now();
        requested_ += n;
        credits_.release(std::min(n, kInFlight));
        for (int i = 0; i < n; ++i) {
            stream_.receiveOne();
            if (i + kInFlight < n) credits_.release();
        }
        const auto end = Clock::now();
        const double receiverEnd = threadSeconds();
        // The last message is in, but its sender may not be back from sending
        // it yet (what it frees once it has written): wait for that, off the
        // clocks of this thread.
        while (sent_.load() < requested_) std::this_thread::yield();
        return {receiverEnd + senderSeconds() - cpuStart, std::chrono::duration<double>(end - start).count()};
    }

private:
    static constexpr int kInFlight = 64;

    static double secondsOf(clockid_t clock) {
        timespec now{};
        if (::clock_gettime(clock, &now) != 0) fail("no thread clock");
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }
    static double threadSeconds() { return secondsOf(CLOCK_THREAD_CPUTIME_ID); }
    double senderSeconds() const { return secondsOf(senderClock_); }

    void sendLoop() {
        for (;;) {
            credits_.acquire();
            if (done_) return;
            stream_.sendOne();
            ++sent_;
        }
    }

    Stream& stream_;
    std::counting_semaphore<> credits_{0};
    std::atomic<bool> done_{false};
    std::atomic<long> sent_{0};
    long requested_ = 0;
    clockid_t senderClock_{};
    std::jthread sender_;  // last: starts once the rest is made, joins first
};

// Ours: a phone's session to the Mac's, over a TCP connection the listener accepted.
class SessionStream : public Stream {
public:
    explicit SessionStream(std::size_t bytes) : message_(messageOf(bytes)) {
        const Date now = std::chrono::system_clock::now();
        MacIdentity macID{Uuid::random(), "Bench", crypto::X25519PrivateKey::generate()};
        auto signing = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
        PhoneIdentity phoneID{Uuid::random(), "Phone", crypto::X25519PrivateKey::generate(), signing};
        PairedPhone paired{phoneID.deviceID, phoneID.name, phoneID.transportPublicKeyData(), signing->publicKeyData(),
                           now};
        PairedMac pairedMac{macID.deviceID, macID.name, macID.publicKeyData(), "Bench", now};

        std::promise<std::shared_ptr<NetworkFrameConnection>> accepted;
        listener_ = std::make_unique<CompanionListener>(
            std::nullopt, std::nullopt, [&](std::shared_ptr<NetworkFrameConnection> c) { accepted.set_value(c); });
        const auto port = listener_->start();
        auto phoneEnd = NetworkFrameConnection::connect({"127.0.0.1", port});
        auto macEnd = accepted.get_future().get();
        auto macSide = std::async(std::launch::async, [&] {
            return MacLink::accept(macEnd, macID, [&](const Uuid&) { return std::optional(paired); }, nullptr);
        });
        phone_ = PhoneLink::open(phoneEnd, phoneID, pairedMac);
        mac_ = macSide.get();
    }
    ~SessionStream() override {
        phone_->close();
        mac_->close();
    }

    void sendOne() override { phone_->send(message_); }
    void receiveOne() override { benchmark::DoNotOptimize(mac_->receive()); }

private:
    Message message_;
    std::unique_ptr<CompanionListener> listener_;
    std::shared_ptr<SecureSession> phone_, mac_;
};

// The baseline: the envelope's bytes as one record (sequence number,
// ciphertext, tag; the nonce and associated data made as a session makes
// them), in a length-prefixed frame on a loopback TCP socket with no delay,
// read straight from the socket by the receiving thread.
class BareStream : public Stream {
public:
    explicit BareStream(std::size_t bytes)
        : plaintext_(Envelope{1, Uuid::random(), std::chrono::system_clock::now(), messageOf(bytes)}.encoded()),
          piece_(65'536) {
        UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener.get(), 1) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("no loopback listener");
        out_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!out_ || ::connect(out_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
            fail("no loopback connection");
        in_ = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!in_) fail("no accepted connection");
        CompanionNetwork::applyTo(out_.get(), CompanionNetwork::parameters(true));
        CompanionNetwork::applyTo(in_.get(), CompanionNetwork::parameters(true));
    }

    void sendOne() override {
        const Header header = headerOf(sent_++);
        ByteVector record(header.size() + plaintext_.size() + crypto::chachapoly::kTagSize);
        std::copy(header.begin(), header.end(), record.begin());
        sealer_.sealInto(key_, nonceOf(header), aadOf(header), plaintext_, std::span(record).subspan(header.size()));
        auto length = FrameCodec::header(record.size());
        iovec parts[2] = {{length.data(), length.size()}, {record.data(), record.size()}};
        std::size_t index = 0;
        while (index < 2) {
            msghdr msg{};
            msg.msg_iov = parts + index;
            msg.msg_iovlen = 2 - index;
            const ssize_t n = ::sendmsg(out_.get(), &msg, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("send failed");
            auto left = static_cast<std::size_t>(n);
            while (index < 2 && left >= parts[index].iov_len) left -= parts[index++].iov_len;
            if (index < 2) {
                parts[index].iov_base = static_cast<std::uint8_t*>(parts[index].iov_base) + left;
                parts[index].iov_len -= left;
            }
        }
    }

    void receiveOne() override {
        while (frames_.empty()) {
            const ssize_t n = ::recv(in_.get(), piece_.data(), piece_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("receive failed");
            for (auto& f : decoder_.append({piece_.data(), static_cast<std::size_t>(n)}))
                frames_.push_back(std::move(f));
        }
        const ByteVector record = std::move(frames_.front());
        frames_.pop_front();
        const Header header = headerOf(received_++);
        if (record.size() < header.size() || !std::equal(header.begin(), header.end(), record.begin()))
            fail("a record out of order");
        const auto plaintext = opener_.open(key_, nonceOf(header), aadOf(header), std::span(record).subspan(header.size()));
        if (!plaintext) fail("a record that does not open");
        benchmark::DoNotOptimize(plaintext->data());
    }

private:
    using Header = std::array<std::uint8_t, 8>;
    static Header headerOf(std::uint64_t sequence) {
        Header h{};
        for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
        return h;
    }
    static std::array<std::uint8_t, 12> nonceOf(const Header& header) {
        std::array<std::uint8_t, 12> nonce{};
        std::copy(header.begin(), header.end(), nonce.begin() + 4);
        return nonce;
    }
    static std::array<std::uint8_t, labels::record.size() + sizeof(Header)> aadOf(const Header& header) {
        std::array<std::uint8_t, labels::record.size() + sizeof(Header)> aad{};
        std::copy(header.begin(), header.end(), std::copy(labels::record.begin(), labels::record.end(), aad.begin()));
        return aad;
    }

    const ByteVector plaintext_;
    const ByteVector key_ = ByteVector(crypto::chachapoly::kKeySize, 7);
    UniqueFd out_, in_;
    crypto::chachapoly::Context sealer_, opener_;  // one per thread, as a session's channel keeps
    std::uint64_t sent_ = 0, received_ = 0;
    std::vector<std::uint8_t> piece_;
    FrameDecoder decoder_{FrameCodec::maxFrameSize};
    std::deque<ByteVector> frames_;
};

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Messages per batch, the same for both sides: four times as many as may be
// in flight, so that filling and draining the pipeline is a small part of a batch.
constexpr int kBatch = 256;

// Prints the session's throughput per CPU second as a share of the bare
// transport's, the median over rounds of the two measured in turns; `aim` is
// the least share it must reach, or none.
void compare(std::size_t bytes, std::optional<double> aim, int rounds = 101) {
    SessionStream session(bytes);
    BareStream bare(bytes);
    Pump ours(session), baseline(bare);
    // The first batches warm the caches and the connections.
    for (int i = 0; i < 4; ++i) {
        ours.run(kBatch);
        baseline.run(kBatch);
    }
    const int oursN = kBatch, baseN = kBatch;
    std::vector<double> oursCpu, baseCpu, oursReal, baseReal, shares;
    for (int round = 0; round < rounds; ++round) {
        Pump::Took o, b;
        if (round % 2 == 0) {
            o = ours.run(oursN);
            b = baseline.run(baseN);
        } else {
            b = baseline.run(baseN);
            o = ours.run(oursN);
        }
        oursCpu.push_back(o.cpu / oursN);
        baseCpu.push_back(b.cpu / baseN);
        oursReal.push_back(o.real / oursN);
        baseReal.push_back(b.real / baseN);
        shares.push_back((b.cpu / baseN) / (o.cpu / oursN));
    }
    const double share = median(shares);
    const auto mbPerSecond = [bytes](double seconds) { return static_cast<double>(bytes) / seconds / 1e6; };
    std::printf("throughput session / bare sealed frames over TCP at %zu bytes = %.1f%% (%.2f us vs %.2f us of CPU "
                "per message, sending and receiving threads; medians of %d interleaved rounds",
                bytes, share * 100, median(oursCpu) * 1e6, median(baseCpu) * 1e6, rounds);
    if (aim)
        std::printf("; target at least %.0f%%): %s\n", *aim * 100, bench::verdict(share >= *aim));
    else
        std::printf(")\n");
    std::printf("  real time, not judged: %.0f vs %.0f MB/s\n", mbPerSecond(median(oursReal)),
                mbPerSecond(median(baseReal)));
    std::fflush(stdout);
}

}  // namespace

int main() {
    // Small messages are printed only: their share swings with the load by
    // more than a tenth either way, as the reader's wake-ups dominate them.
    compare(1024, std::nullopt);
    // At 16 KiB a correct session does 18-22 % of the bare transport's bytes
    // per CPU second: the envelope's JSON, the record's Base64 inside the link
    // frame's JSON and their reading again are six passes over the message,
    // on top of seal, open and the socket, and the transport's reader looks
    // for the next bytes a moment before it sleeps. 15 % leaves room for the
    // run-to-run spread, and fails a session that spends half as much CPU
    // again on each message.
    compare(16384, 0.15);
    return bench::exitStatus();
}
