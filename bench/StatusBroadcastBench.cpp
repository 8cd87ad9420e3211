// One status broadcast to the phone (50 agents, 100 launcher apps): the
// session's whole send path (envelope encoding with the companion JSON rules,
// the record seal, the link frame) against a plain JSON dump of the same
// envelope plus one raw ChaCha20-Poly1305 seal of those bytes.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "Companion/CompanionJson.h"
#include "Companion/SecureSession.h"
#include "Envelope.h"
#include "Status.h"

using namespace tarnwick;

namespace {

crypto::SecretBytes key32(std::uint8_t seed) {
    ByteVector k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
    return crypto::SecretBytes(k);
}

// A connection that takes every frame and keeps nothing, so that only the
// sending side is measured.
class SinkConnection final : public FrameConnection {
public:
    TransportKind transport() const override { return TransportKind::localNetwork; }
    void send(std::span<const std::uint8_t> payload) override { bytes += payload.size(); }
    ByteVector receive(std::stop_token, Deadline) override { return {}; }
    void close() override {}
    std::size_t bytes = 0;
};

Status broadcastStatus() {
    Status s;
    s.lockState = Status::LockState::locked;
    s.lockedSince = std::chrono::system_clock::now();
    s.metrics.cpuUsage = 0.37;
    s.metrics.memoryUsage = 0.61;
    s.metrics.memoryUsedBytes = 20'000'000'000;
    s.metrics.memoryTotalBytes = 32'000'000'000;
    s.metrics.thermal = StatusMetrics::Thermal::fair;
    s.metrics.temperatureC = 61.5;
    for (int i = 0; i < 50; ++i)
        s.agents.push_back({"claudeCode:" + Uuid::random().string(),
                            "Claude Code \xC2\xB7 project-" + std::to_string(i),
                            i % 3 == 0 ? Status::Agent::State::waitingForApproval : Status::Agent::State::running});
    s.keepAwake = KeepAwakeStatus{KeepAwakeMode::duration(3600), std::chrono::system_clock::now(), false, true};
    s.audio = AudioStatus{0.5, false, "alsa_output.pci", {{"alsa_output.pci", "Speakers"}, {"bluez", "Headphones"}}};
    s.display = DisplayStatus{false};
    LauncherStatus launcher;
    for (int i = 0; i < 100; ++i)
        launcher.apps.push_back({"org.example.App" + std::to_string(i) + ".desktop", "Application " + std::to_string(i),
                                 "0123456789abcdef0123456789abcdef"});
    launcher.shortcutsAvailable = false;
    s.launcher = launcher;
    s.input = RemoteInputStatus{true, true, true};
    return s;
}

bench::Measured sessionSendStatus() {
    auto sink = std::make_shared<SinkConnection>();
    auto session = std::make_shared<SecureSession>(sink, SessionKeys{key32(1), key32(2), ByteVector(32, 1)},
                                                   Uuid::random(), Uuid::random());
    return {"SessionSendStatus", bench::eachIteration([session, status = Message(broadcastStatus())] {
                session->send(status);
            })};
}

// The same envelope as a JSON value made once: each round only writes it out
// and seals the text with one reused context.
struct DumpAndRawSeal {
    const Envelope envelope{Envelope::currentVersion, Uuid::random(), std::chrono::system_clock::now(),
                            broadcastStatus()};
    const cjson::Json json = cjson::Codec<Envelope>::encode(envelope);
    std::uint8_t key[32] = {1}, nonce[12] = {0}, aad[26] = {0}, tag[16] = {};
    std::vector<std::uint8_t> sealed;
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    std::uint64_t seq = 0;

    DumpAndRawSeal() = default;
    DumpAndRawSeal(const DumpAndRawSeal&) = delete;
    DumpAndRawSeal& operator=(const DumpAndRawSeal&) = delete;
    ~DumpAndRawSeal() { EVP_CIPHER_CTX_free(enc); }

    void once() {
        const std::string text = json.dump();
        ++seq;
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
        sealed.resize(text.size());
        int len = 0;
        EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, nonce);
        EVP_EncryptUpdate(enc, nullptr, &len, aad, sizeof aad);
        EVP_EncryptUpdate(enc, sealed.data(), &len, reinterpret_cast<const std::uint8_t*>(text.data()),
                          static_cast<int>(text.size()));
        EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(sealed.data());
        benchmark::DoNotOptimize(tag);
    }
};

bench::Measured dumpAndRawSeal() {
    auto bare = std::make_shared<DumpAndRawSeal>();
    return {"DumpAndRawSeal", bench::eachIteration([bare] { bare->once(); })};
}

}  // namespace

int main() {
    bench::interleavedRatio(sessionSendStatus(), dumpAndRawSeal(), 2.0, true);
    return bench::exitStatus();
}
