// A largest-possible (64 KiB) frame through the Bluetooth LE path: cut into
// notification-sized chunks as the sending side does, then fed chunk by
// chunk to the frame decoder as the receiving side does, against one plain
// copy of the same bytes. Reported only: the chunk count, not the copying,
// is what the radio pays for.

#include <cstdint>
#include <cstdio>
#include <random>

#include "BenchRatio.h"
#include "Companion/CompanionBluetooth.h"
#include "Companion/FrameCodec.h"

using namespace tarnwick;

namespace {

const ByteVector& frame() {
    static const ByteVector bytes = [] {
        ByteVector b(CompanionBluetooth::maxFrameSize);
        std::minstd_rand random(7);
        for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
        return b;
    }();
    return bytes;
}

// Chunk sizes: the least a central allows, a common iPhone one, the most ATT allows.
void ChunkAndReassemble(benchmark::State& state) {
    const auto& payload = frame();
    const auto size = state.range(0);
    std::size_t chunkCount = 0;
    for (auto _ : state) {
        const auto chunks = CompanionBluetooth::chunks(payload, size);
        FrameDecoder decoder(CompanionBluetooth::maxFrameSize);
        std::vector<ByteVector> frames;
        for (const auto& chunk : chunks)
            for (auto& f : decoder.append(chunk)) frames.push_back(std::move(f));
        if (frames.size() != 1 || frames[0].size() != payload.size()) state.SkipWithError("not reassembled");
        chunkCount = chunks.size();
        benchmark::DoNotOptimize(frames);
    }
    state.counters["chunks"] = static_cast<double>(chunkCount);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(ChunkAndReassemble)->Arg(20)->Arg(182)->Arg(512)->Repetitions(5)->ReportAggregatesOnly(true);

void Chunk(benchmark::State& state) {
    const auto& payload = frame();
    for (auto _ : state) {
        auto chunks = CompanionBluetooth::chunks(payload, state.range(0));
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(Chunk)->Arg(182)->Repetitions(5)->ReportAggregatesOnly(true);

void Reassemble(benchmark::State& state) {
    const auto chunks = CompanionBluetooth::chunks(frame(), state.range(0));
    for (auto _ : state) {
        FrameDecoder decoder(CompanionBluetooth::maxFrameSize);
        std::size_t got = 0;
        for (const auto& chunk : chunks) got += decoder.append(chunk).size();
        if (got != 1) state.SkipWithError("not reassembled");
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
}
BENCHMARK(Reassemble)->Arg(182)->Repetitions(5)->ReportAggregatesOnly(true);

// The baseline: the same bytes copied once.
void OneCopy(benchmark::State& state) {
    const auto& payload = frame();
    for (auto _ : state) {
        ByteVector copy(payload.begin(), payload.end());
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(OneCopy)->Repetitions(5)->ReportAggregatesOnly(true);

void report(const bench::RatioReporter& rep, const std::string& ours) {
    const auto o = rep.times.find(ours), b = rep.times.find("OneCopy");
    if (o == rep.times.end() || b == rep.times.end()) {
        std::printf("ratio %s / OneCopy: not measured\n", ours.c_str());
        return;
    }
    std::printf("ratio %s / OneCopy = %.1f (reported; no target)\n", ours.c_str(), o->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name :
         {"ChunkAndReassemble/20", "ChunkAndReassemble/182", "ChunkAndReassemble/512", "Chunk/182", "Reassemble/182"})
        report(reporter, name);
    benchmark::Shutdown();
    return 0;
}
