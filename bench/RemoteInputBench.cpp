// The receive path of a full 64-event pointer batch (envelope decode, the
// gate's cleaning, the stale filter, playout add) against the envelope decode
// alone: what the input pipeline adds on top of reading the message. One
// display frame (playout due + both smoothers) is reported beside it.

#include <memory>

#include "BenchRatio.h"
#include "Envelope.h"
#include "PointerPlayout.h"
#include "RemoteInputGate.h"

using namespace tarnwick;

namespace {

ByteVector pointerEnvelope() {
    PointerInput input{1000, {}};
    for (int i = 0; i < 64; ++i) {
        if (i % 16 == 15)
            input.events.push_back({PointerEvent::Button{PointerButton::left, i % 32 == 15, 1}});
        else
            input.events.push_back({PointerEvent::Move{1.25 * i, -0.5 * i}});
    }
    return Envelope{1, Uuid::random(), dateFromUnixSeconds(1781028691), Message(input)}.encoded();
}

bench::Measured decodeOnly() {
    return {"PointerDecodeOnly",
            bench::eachIteration([bytes = pointerEnvelope()] { benchmark::DoNotOptimize(Envelope::decode(bytes)); })};
}

struct Receiver {
    const ByteVector bytes = pointerEnvelope();
    StaleInputFilter stale{0.25};
    PointerPlayout playout{0.008, 0.07};
    double now = 100;

    void once() {
        const Envelope e = Envelope::decode(bytes);
        const auto* input = e.message.as<PointerInput>();
        auto cleaned = RemoteInputGate::sanitized(*input, 2000);
        auto events = stale.filter(*cleaned, now);
        playout.add(events, double(cleaned->sentAtMillis) / 1000.0, now);
        // Emptied each time so the queue stays at one batch, as when frames run.
        benchmark::DoNotOptimize(playout.drain());
    }
};

bench::Measured receivePath() {
    auto receiver = std::make_shared<Receiver>();
    return {"PointerReceivePath", bench::eachIteration([receiver] { receiver->once(); })};
}

void Frame(benchmark::State& state) {
    PointerPlayout playout(0.008, 0.07);
    PointerSmoother moves(1.0 / 120, 0.05), scrolls(1.0 / 120, 0.05);
    const std::vector<PointerEvent> batch{
        {PointerEvent::Move{3, 1}}, {PointerEvent::Move{2, 2}}, {PointerEvent::Scroll{0, 4, ScrollPhase::changed}}};
    double now = 100;
    for (auto _ : state) {
        playout.add(batch, now - 0.02, now);
        now += 1.0 / 60;
        for (const auto& e : playout.due(now)) {
            if (const auto* m = std::get_if<PointerEvent::Move>(&e.value)) moves.add(m->dx, m->dy, now);
            if (const auto* s = std::get_if<PointerEvent::Scroll>(&e.value)) scrolls.add(s->dx, s->dy, now);
        }
        benchmark::DoNotOptimize(moves.tick(now));
        benchmark::DoNotOptimize(scrolls.tick(now));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The frame has no baseline: printed for reading only.
    benchmark::RegisterBenchmark("PointerFrame", Frame)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::interleavedRatio(receivePath(), decodeOnly(), 1.5, true);
    return bench::exitStatus();
}
