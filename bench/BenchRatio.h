#pragma once
// Side-by-side measurement helpers: "ours / baseline" ratios from the same
// run, with the target each must meet, from the two measured in turns, batch
// by batch, so that both see the same machine (interleavedRatio). The
// reporter keeps the medians of registered benchmarks for figures printed
// without an aim.

#include <benchmark/benchmark.h>
#include <sched.h>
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

// Seconds of CPU this thread has used: what a batch of single-threaded work
// costs, whatever else the machine runs meanwhile.
inline double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds of CPU the whole process has used: for work that the libraries
// under it spread over threads of their own.
inline double processSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds on the wall clock: for work that waits on another process.
inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Keeps the calling thread, and every thread and process it starts from now
// on, on the first processor it may use, until the object goes: where a
// measured thread wakes another, a thread woken on an idle processor costs
// its waker more than one woken where it runs, and only a quiet machine has
// idle processors.
class OnOneProcessor {
public:
    OnOneProcessor() {
        ::sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one{};
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &before_)) ++cpu;
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    ~OnOneProcessor() { ::sched_setaffinity(0, sizeof before_, &before_); }
    OnOneProcessor(const OnOneProcessor&) = delete;
    OnOneProcessor& operator=(const OnOneProcessor&) = delete;

private:
    cpu_set_t before_{};
};

// One side of an interleaved ratio: does `n` iterations of its work and
// returns the CPU seconds they took (threadSeconds). Work it does between
// iterations only to have fresh inputs it leaves out of that count.
using Batch = std::function<double(int n)>;

// A batch that counts all of its iterations of `work`, on `clock`.
template <typename Work>
Batch eachIteration(Work work, double (*clock)() = threadSeconds) {
    return [work, clock](int n) mutable {
        const double start = clock();
        for (int i = 0; i < n; ++i) work();
        return clock() - start;
    };
}

struct Measured {
    std::string name;
    Batch run;
    const char* per = "CPU per iteration";  // what the batch's seconds are
};

// Times ours and its baseline in turns, a batch of at least 2 ms of each per
// round, the order swapped every round: what else the machine runs (its
// caches, its clock speed) weighs on both alike. The ratio is the median, over
// the rounds, of ours against the baseline of the same round. `atMost`: ours/baseline must not exceed the target; otherwise ours must be
// at least the target fraction of the baseline's speed.
inline bool interleavedRatio(const Measured& ours, const Measured& baseline, double target, bool atMost,
                             int rounds = 301) {
    constexpr double kBatchSeconds = 0.002;
    // Iterations for one batch, found by growing the count. The first call
    // pays for what is made once (contexts, lazy set-up) and is left out: a
    // batch sized on it would be one iteration long, with the clock's own cost
    // counted in every sample.
    const auto batchSize = [](const Batch& run) {
        run(1);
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
        std::printf("ratio %s / %s = %.3f (%.2f us vs %.2f us, %s, medians of %d interleaved rounds; target at most %.2f): %s\n",
                    ours.name.c_str(), baseline.name.c_str(), ratio, oursUs, baseUs, ours.per, rounds, target, verdict(ok));
    else
        std::printf("throughput %s / %s = %.1f%% (%.2f us vs %.2f us, %s, medians of %d interleaved rounds; target at least "
                    "%.0f%%): %s\n",
                    ours.name.c_str(), baseline.name.c_str(), 100.0 / ratio, oursUs, baseUs, ours.per, rounds, target * 100,
                    verdict(ok));
    return ok;
}

}  // namespace tarnwick::bench
