// Message throughput of a secure session over loopback TCP, against a bare
// transport doing the same kind of work in the same run: the same envelope
// bytes sealed with ChaCha20-Poly1305, framed with the same 4-byte length,
// written to a loopback TCP socket, read and split by a reader thread of its
// own, handed to the receiving thread and opened. What the ratio leaves is
// what the session adds: the envelope and link frame JSON (and the record's
// Base64) both ways, its inbox over a bare queue, and the session's locks.
//
// One thread sends a message and takes it at the other end, then the next,
// ours and the bare transport in turns, batch by batch, on that thread's CPU
// time, as every other ratio here is measured (bench::interleavedRatio):
// bytes per CPU second. The reader threads in between are left out: each
// side's does the same (one read from the socket and the frame split).
//
// The bare side's thread once read the socket itself. Its receiving thread
// then paid for the read and its copy out of the socket where the session's
// paid for waiting to be handed the frame: work of another kind, whose costs
// the machine sets (a system call costs some 1.3 us on one virtual machine),
// so the share at 1 KiB read 49.6-51.0 % there and 44.2-44.7 % on another
// machine with the same code. Both now pay for the same hand-over.
//
// It was measured on the CPU time of the whole process, with a sender thread
// per side running up to 64 messages ahead of the receiver. Counted that way,
// how many frames a read finds, how often each thread sleeps and is woken, and
// how long the reader looks for the next bytes before it sleeps all follow how
// the scheduler interleaves three threads: the share at 16 KiB read 18-22 % in
// some runs and 40-42 % in others, quiet or at load 10; on the CPU of the two
// threads alone, 33-53 % from run to run at loads 22-33. One message at a
// time, the share at 16 KiB still read 43-51 % from one quiet run to the next:
// the session hands each message from its reader thread to the taker, and a
// thread woken on an idle processor costs its waker more than one woken where
// it runs, which only a quiet machine shows. So every thread runs on one
// processor, as the hook's trip is measured.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Aims.h"
#include "BenchRatio.h"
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
        reader_ = std::thread([this] { readLoop(); });
    }
    ~BareStream() override {
        ::shutdown(in_.get(), SHUT_RDWR);
        reader_.join();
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
        ByteVector record;
        {
            std::unique_lock lock(mutex_);
            arrived_.wait(lock, [this] { return !frames_.empty() || ended_; });
            if (frames_.empty()) fail("receive failed");
            record = std::move(frames_.front());
            frames_.pop_front();
        }
        const Header header = headerOf(received_++);
        if (record.size() < header.size() || !std::equal(header.begin(), header.end(), record.begin()))
            fail("a record out of order");
        const auto plaintext = opener_.open(key_, nonceOf(header), aadOf(header), std::span(record).subspan(header.size()));
        if (!plaintext) fail("a record that does not open");
        benchmark::DoNotOptimize(plaintext->data());
    }

private:
    // Reads the socket and splits its frames, as a transport's reader thread
    // does, and hands each to the receiving thread: the least a hand-over
    // between two threads costs.
    void readLoop() {
        for (;;) {
            const ssize_t n = ::recv(in_.get(), piece_.data(), piece_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            std::vector<ByteVector> frames;
            if (n > 0) frames = decoder_.append({piece_.data(), static_cast<std::size_t>(n)});
            {
                const std::lock_guard lock(mutex_);
                for (auto& f : frames) frames_.push_back(std::move(f));
                ended_ = n <= 0;
            }
            arrived_.notify_one();
            if (n <= 0) return;
        }
    }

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
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<ByteVector> frames_;
    bool ended_ = false;
    std::thread reader_;
};

// The session's throughput per CPU second as a share of the bare
// transport's, one message at a time sent and taken by this thread, the two
// in turns (bench::interleavedRatio); `aim` is the least share it must reach.
void compare(std::size_t bytes, double aim) {
    auto session = std::make_shared<SessionStream>(bytes);
    auto bare = std::make_shared<BareStream>(bytes);
    const auto oneMessage = [](const std::shared_ptr<Stream>& stream) {
        return bench::eachIteration([stream] {
            stream->sendOne();
            stream->receiveOne();
        });
    };
    bench::interleavedRatio({"Session/" + std::to_string(bytes), oneMessage(session)},
                            {"BareSealedFramesOverTcp/" + std::to_string(bytes), oneMessage(bare)}, aim, false);
    std::fflush(stdout);
}

}  // namespace

int main() {
    // Every thread on one processor (see above).
    const bench::OnOneProcessor oneProcessor;
    // With both sides handing each frame over (see above), in twelve runs at
    // load 13-21: 1 KiB 35.9-38.8 %, 16 KiB 41.8-47.9 %. Each aim is about a
    // tenth under the middle figure (37.5 %, 45 %): a session that spends an
    // eighth more CPU on each message it takes misses it (30.0 % and 40.0 %). The session's own cost is more than half
    // the message's: the envelope's JSON, the record's Base64 inside the link
    // frame's JSON and their reading again are six passes over the message,
    // on top of seal, open and the socket.
    compare(1024, 0.34);
    compare(16384, 0.40);
    return bench::exitStatus();
}
