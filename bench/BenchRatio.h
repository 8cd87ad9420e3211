#pragma once
// Side-by-side measurement helpers: "ours / baseline" ratios from the same
// run, with the target each must meet. Either from the medians of registered
// benchmarks run one after the other, or (interleavedRatio) from the two
// measured in turns, batch by batch, so that both see the same machine.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Aims.h"

namespace tarnwick::bench {

// Collects the real time per iteration of every benchmark run, by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            times[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] =
                r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// Prints one ratio line. `atMost`: ours/baseline must not exceed the target;
// otherwise ours must be at least the target fraction of the baseline's speed.
inline bool reportRatio(const RatioReporter& rep, const std::string& ours, const std::string& baseline,
                        double target, bool atMost) {
    const auto o = rep.times.find(ours), b = rep.times.find(baseline);
    if (o == rep.times.end() || b == rep.times.end()) {
        std::printf("ratio %s / %s: not measured: %s\n", ours.c_str(), baseline.c_str(), verdict(false));
        return false;
    }
    const double ratio = o->second / b->second;
    const bool ok = atMost ? ratio <= target : (1.0 / ratio) >= target;
    if (atMost)
        std::printf("ratio %s / %s = %.3f (target at most %.2f): %s\n", ours.c_str(), baseline.c_str(), ratio,
                    target, verdict(ok));
    else
        std::printf("throughput %s / %s = %.1f%% (target at least %.0f%%): %s\n", ours.c_str(), baseline.c_str(),
                    100.0 / ratio, target * 100, verdict(ok));
    return ok;
}

// Seconds of CPU this thread has used: what a batch of single-threaded work
// costs, whatever else the machine runs meanwhile.
inline double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One side of an interleaved ratio: does `n` iterations of its work and
// returns the CPU seconds they took (threadSeconds). Work it does between
// iterations only to have fresh inputs it leaves out of that count.
using Batch = std::function<double(int n)>;

// A batch that counts all of its iterations of `work`.
template <typename Work>
Batch eachIteration(Work work) {
    return [work](int n) mutable {
        const double start = threadSeconds();
        for (int i = 0; i < n; ++i) work();
        return threadSeconds() - start;
    };
}

struct Measured {
    std::string name;
    Batch run;
};

// Times ours and its baseline in turns, a batch of about 2 ms of CPU of each
// per round, the order swapped every round: what else the machine runs (its
// caches, its clock speed) weighs on both alike. The ratio is the median, over
// the rounds, of ours against the baseline of the same round. `atMost` as in
// reportRatio.
inline bool interleavedRatio(const Measured& ours, const Measured& baseline, double target, bool atMost,
                             int rounds = 301) {
    constexpr double kBatchSeconds = 0.002;
    // Iterations for one batch, found by growing the count (the first batches warm caches).
    const auto batchSize = [](const Batch& run) {
        int n = 1;
        for (;;) {
            const double took = run(n);
            if (took >= kBatchSeconds || n >= (1 << 24)) return n;
            n = took > kBatchSeconds / 20 ? static_cast<int>(n * kBatchSeconds / took) + 1 : n * 10;
        }
    };
    const int oursN = batchSize(ours.run), baseN = batchSize(baseline.run);
    std::vector<double> oursTimes, baseTimes, ratios;
    for (int round = 0; round < rounds; ++round) {
        double o = 0, b = 0;
        if (round % 2 == 0) {
            o = ours.run(oursN) / oursN;
            b = baseline.run(baseN) / baseN;
        } else {
            b = baseline.run(baseN) / baseN;
            o = ours.run(oursN) / oursN;
        }
        oursTimes.push_back(o);
        baseTimes.push_back(b);
        ratios.push_back(o / b);
    }
    const auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double ratio = median(ratios);
    const double oursUs = median(oursTimes) * 1e6, baseUs = median(baseTimes) * 1e6;
    const bool ok = atMost ? ratio <= target : (1.0 / ratio) >= target;
    if (atMost)
        std::printf("ratio %s / %s = %.3f (%.2f us vs %.2f us, CPU per iteration, medians of %d interleaved rounds; target at most %.2f): %s\n",
                    ours.name.c_str(), baseline.name.c_str(), ratio, oursUs, baseUs, rounds, target, verdict(ok));
    else
        std::printf("throughput %s / %s = %.1f%% (%.2f us vs %.2f us, CPU per iteration, medians of %d interleaved rounds; target at least "
                    "%.0f%%): %s\n",
                    ours.name.c_str(), baseline.name.c_str(), 100.0 / ratio, oursUs, baseUs, rounds, target * 100,
                    verdict(ok));
    return ok;
}

}  // namespace tarnwick::bench
