// How long the GUI thread (the one that made the log's Writer) waits for its
// own log line, one line a millisecond, as the running program logs:
//   - beside three threads logging back to back (the log reaches its
//     million bytes and is moved aside many times a second here);
//   - alone, with nobody else logging: the baseline.
// The two are measured in turns, round by round, so that both see the same
// machine. Printed: the median, the 99th percentile and the worst wait of
// each; the aim is on the 99th percentile beside the others over the one
// alone, as a line that waited for the others' lines would show there.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Aims.h"
#include "Logging/AppLog.h"
#include "TempFolder.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kLinesPerRound = 1000;
constexpr int kOthers = 3;
// What a p99 beside the others may be against the one alone: a line that
// waited for another thread's write would take a write's time at least, and
// on a loaded machine a scheduler's slice.
constexpr double kAim = 3.0;

// A line of the usual length, as the agents' bridge writes them.
std::string message(const char* who, long n) {
    return std::string(who) + " " + std::to_string(n) +
           ": session 3F2504E0-4F89-11D3-9A0C-0305E82C3301 is running (Bash, 12 s)";
}

// The bytes the other threads logged, over every round.
std::atomic<std::uint64_t> othersBytes{0};

// The GUI thread's waits, in milliseconds, for one round.
std::vector<double> guiRound(bool beside, int round) {
    std::atomic<bool> stop{false};
    std::vector<std::jthread> others;
    if (beside) {
        for (int t = 0; t < kOthers; ++t) {
            others.emplace_back([&stop, t] {
                for (long n = 0; !stop; ++n) {
                    const std::string m = message(t == 0 ? "bridge" : "worker", n);
                    AppLog::write(m);
                    othersBytes += AppLog::line(m, {}).size();
                }
            });
        }
    }
    std::vector<double> waits;
    waits.reserve(kLinesPerRound);
    auto next = Clock::now();
    for (int i = 0; i < kLinesPerRound; ++i) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        const auto start = Clock::now();
        AppLog::write(message("gui", round * kLinesPerRound + i));
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    stop = true;
    return waits;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace
}  // namespace tarnwick

int main() {
    using namespace tarnwick;
    const test::TempFolder home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    AppLog::Writer writer;  // made here, so this thread is the GUI thread

    std::vector<double> alone, beside;
    for (int round = 0; round < kRounds; ++round) {
        const auto a = guiRound(false, 2 * round);
        const auto b = guiRound(true, 2 * round + 1);
        alone.insert(alone.end(), a.begin(), a.end());
        beside.insert(beside.end(), b.begin(), b.end());
    }
    const auto show = [](const char* what, const std::vector<double>& w) {
        std::printf("GUI thread's log line %s: median %.3f ms, p99 %.3f ms, worst %.3f ms (%zu lines)\n", what,
                    percentile(w, 0.5), percentile(w, 0.99), percentile(w, 1.0), w.size());
    };
    show("alone", alone);
    show("beside three threads logging back to back", beside);
    std::printf("the three wrote %.1f MB a second beside it (the log moved aside about %.0f times a second)\n",
                static_cast<double>(othersBytes) / 1e6 / (kRounds * kLinesPerRound / 1000.0),
                static_cast<double>(othersBytes) / static_cast<double>(AppLog::kRotationBytes) /
                    (kRounds * kLinesPerRound / 1000.0));
    const double ratio = percentile(beside, 0.99) / std::max(1e-6, percentile(alone, 0.99));
    std::printf("p99 beside / p99 alone = %.2f (aim at most %.1f): %s\n", ratio, kAim, bench::verdict(ratio <= kAim));
    return bench::exitStatus();
}
