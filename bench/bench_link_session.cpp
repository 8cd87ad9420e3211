// Message throughput of a secure session over loopback TCP, against raw
// ChaCha20-Poly1305 seal and open of the same envelope bytes, at 1 KiB and
// 16 KiB. Prints the ratio (session / raw bytes per second) for each size.

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <semaphore>
#include <iostream>
#include <map>
#include <thread>

#include "Aims.h"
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
    // Steady state: one sender for the whole run, as a session's senders and
    // its receive loop run side by side. Credits keep the frames in flight
    // well inside the receiver's inbox (256 frames, 4 MiB).
    constexpr std::ptrdiff_t inFlight = 64;
    std::counting_semaphore<inFlight> credits(inFlight);
    std::atomic<bool> done{false};
    std::jthread sender([&] {
        for (;;) {
            credits.acquire();
            if (done) return;
            sessions.phone->send(message);
        }
    });
    for (auto _ : state) {
        benchmark::DoNotOptimize(sessions.mac->receive());
        credits.release();
    }
    done = true;
    credits.release();
    sender.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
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

BENCHMARK(BM_SessionOverTcp)->Arg(1024)->Arg(16384)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSealOpen)->Arg(1024)->Arg(16384)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps each run's bytes per second so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // The median of the repetitions: the ratio should not hang on one
            // run that the scheduler happened to disturb.
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            const auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates[r.run_name.function_name + "/" + r.run_name.args] = it->second.value;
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
        const auto session = reporter.rates.find(std::string("BM_SessionOverTcp/") + size);
        const auto raw = reporter.rates.find(std::string("BM_RawSealOpen/") + size);
        if (session == reporter.rates.end() || raw == reporter.rates.end() || raw->second == 0) continue;
        const double percent = session->second / raw->second * 100;
        std::cout << "throughput session / raw seal+open at " << size << " bytes = " << percent << "%";
        if (std::string(size) == "16384") std::cout << " (aim at least 40%): " << bench::verdict(percent >= 40);
        std::cout << "\n";
    }
    benchmark::Shutdown();
    return bench::exitStatus();
}
