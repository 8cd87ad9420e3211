#pragma once
// Side-by-side measurement helper: runs the registered benchmarks, then prints
// "ours / baseline" ratios from the same run, with the target each must meet.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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
        std::printf("ratio %s / %s: not measured\n", ours.c_str(), baseline.c_str());
        return false;
    }
    const double ratio = o->second / b->second;
    const bool ok = atMost ? ratio <= target : (1.0 / ratio) >= target;
    if (atMost)
        std::printf("ratio %s / %s = %.3f (target at most %.2f): %s\n", ours.c_str(), baseline.c_str(), ratio,
                    target, ok ? "met" : "MISSED");
    else
        std::printf("throughput %s / %s = %.1f%% (target at least %.0f%%): %s\n", ours.c_str(), baseline.c_str(),
                    100.0 / ratio, target * 100, ok ? "met" : "MISSED");
    return ok;
}

}  // namespace tarnwick::bench
