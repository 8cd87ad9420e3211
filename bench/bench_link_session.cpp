// Message throughput of a secure session over loopback TCP, against raw
// ChaCha20-Poly1305 seal and open of the same envelope bytes, at 1 KiB and
// 16 KiB. Prints the ratio (session / raw bytes per second) for each size.

#include <benchmark/benchmark.h>

#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "Companion/CompanionListener.h"
#include "Companion/MacLink.h"
#include "Companion/PhoneLink.h"
#include "Crypto/ChaChaPoly.h"
#include "Envelope.h"

using namespace tarnwick;

namespace {

Message messageOf(std::size_t envelopeBytes) {
    // Size the lock reason so that the whole envelope is about the asked size.
    const Envelope probe{1, Uuid::random(), std::chrono::system_clock::now(), Message(Lock{std::string()})};
    const std::size_t overhead = probe.encoded().size();
    return Message(Lock{std::string(envelopeBytes > overhead ? envelopeBytes - overhead : 0, 'm')});
}

struct TcpSessions {
    std::shared_ptr<SecureSession> mac;
    std::shared_ptr<SecureSession> phone;
    std::unique_ptr<CompanionListener> listener;

    TcpSessions() {
        const Date now = std::chrono::system_clock::now();
        MacIdentity macID{Uuid::random(), "Bench", crypto::X25519PrivateKey::generate()};
        auto signing = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
        PhoneIdentity phoneID{Uuid::random(), "Phone", crypto::X25519PrivateKey::generate(), signing};
        PairedPhone paired{phoneID.deviceID, phoneID.name, phoneID.transportPublicKeyData(), signing->publicKeyData(),
                           now};
        PairedMac pairedMac{macID.deviceID, macID.name, macID.publicKeyData(), "Bench", now};

        std::promise<std::shared_ptr<NetworkFrameConnection>> accepted;
        listener = std::make_unique<CompanionListener>(
            std::nullopt, std::nullopt, [&](std::shared_ptr<NetworkFrameConnection> c) { accepted.set_value(c); });
        const auto port = listener->start();
        auto phoneEnd = NetworkFrameConnection::connect({"127.0.0.1", port});
        auto macEnd = accepted.get_future().get();
        auto macSide = std::async(std::launch::async, [&] {
            return MacLink::accept(macEnd, macID, [&](const Uuid&) { return std::optional(paired); }, nullptr);
        });
        phone = PhoneLink::open(phoneEnd, phoneID, pairedMac);
        mac = macSide.get();
    }
    ~TcpSessions() {
        phone->close();
        mac->close();
    }
};

void BM_SessionOverTcp(benchmark::State& state) {
    TcpSessions sessions;
    const Message message = messageOf(static_cast<std::size_t>(state.range(0)));
    // Sender and receiver run side by side, as a session's receive loop and
    // its senders do; a batch stays well inside the receiver's inbox.
    constexpr int batch = 32;
    for (auto _ : state) {
        std::jthread sender([&] {
            for (int i = 0; i < batch; ++i) sessions.phone->send(message);
        });
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(sessions.mac->receive());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch * state.range(0));
}

void BM_RawSealOpen(benchmark::State& state) {
    const Envelope envelope{1, Uuid::random(), std::chrono::system_clock::now(),
                            messageOf(static_cast<std::size_t>(state.range(0)))};
    const ByteVector plaintext = envelope.encoded();
    const ByteVector key(32, 7), nonce(12, 1), aad(26, 2);
    for (auto _ : state) {
        const ByteVector sealed = crypto::chachapoly::seal(key, nonce, aad, plaintext);
        benchmark::DoNotOptimize(crypto::chachapoly::open(key, nonce, aad, sealed));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_SessionOverTcp)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_RawSealOpen)->Arg(1024)->Arg(16384)->UseRealTime();

// Keeps each run's bytes per second so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* size : {"1024", "16384"}) {
        const auto session = reporter.rates.find(std::string("BM_SessionOverTcp/") + size + "/real_time");
        const auto raw = reporter.rates.find(std::string("BM_RawSealOpen/") + size + "/real_time");
        if (session == reporter.rates.end() || raw == reporter.rates.end() || raw->second == 0) continue;
        const double percent = session->second / raw->second * 100;
        std::cout << "throughput session / raw seal+open at " << size << " bytes = " << percent << "%";
        if (std::string(size) == "16384") std::cout << " (aim at least 25%): " << (percent >= 25 ? "met" : "MISSED");
        std::cout << "\n";
    }
    benchmark::Shutdown();
    return 0;
}
