// How long the GUI thread (the one that made the log's Writer) waits for its
// own log line, one line a millisecond, beside three threads logging back to
// back (the log reaches its million bytes and is moved aside many times a
// second here), against the raw primitive in the same scene: four threads
// that each open the file for appending, write the line, move the file aside
// when it is full and close it, with no lock at all. The kernel lets one write
// into a file at a time, so even the raw GUI thread can queue behind another
// write under way; what the log adds on top is what the aim is on: its 99th
// percentile over the raw one's. The two scenes are measured in turns, round
// by round, so that both see the same machine; the GUI thread's wait with
// nobody else logging is printed beside them.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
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
// What the log's p99 beside the others may be against the raw primitive's: a
// line that waited for another thread's turn or lines would wait a scheduler's
// slice whenever that thread is descheduled holding it, and its p99 with it.
constexpr double kAim = 3.0;

enum class Scene { alone, beside, rawBeside };

// The raw primitive: the line appended with no lock, the file moved aside by
// whoever finds it full after its write.
void rawLine(const std::filesystem::path& file, const std::string& message) {
    const std::string bytes = AppLog::line(message, std::chrono::system_clock::now());
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::write(fd, bytes.data(), bytes.size()) < 0) std::perror("write");
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= AppLog::kRotationBytes) {
        auto previous = file;
        previous += ".1";
        ::unlink(previous.c_str());
        ::rename(file.c_str(), previous.c_str());
    }
    ::close(fd);
}

// A line of the usual length, as the agents' bridge writes them.
std::string message(const char* who, long n) {
    return std::string(who) + " " + std::to_string(n) +
           ": session 3F2504E0-4F89-11D3-9A0C-0305E82C3301 is running (Bash, 12 s)";
}

// The bytes the other threads logged through the log, over every round.
std::atomic<std::uint64_t> othersBytes{0};

// The GUI thread's waits, in milliseconds, for one round of `scene`.
std::vector<double> guiRound(Scene scene, const std::filesystem::path& rawFile, int round) {
    std::atomic<bool> stop{false};
    std::vector<std::jthread> others;
    if (scene != Scene::alone) {
        for (int t = 0; t < kOthers; ++t) {
            others.emplace_back([&stop, &rawFile, scene, t] {
                for (long n = 0; !stop; ++n) {
                    const std::string m = message(t == 0 ? "bridge" : "worker", n);
                    if (scene == Scene::rawBeside) {
                        rawLine(rawFile, m);
                        continue;
                    }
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
        const std::string m = message("gui", round * kLinesPerRound + i);
        const auto start = Clock::now();
        if (scene == Scene::rawBeside) {
            rawLine(rawFile, m);
        } else {
            AppLog::write(m);
        }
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

    // The raw scene's file lies beside the log's, on the same file system.
    const auto rawFile = home.path() / "raw.log";
    std::vector<double> alone, beside, raw;
    for (int round = 0; round < kRounds; ++round) {
        const auto a = guiRound(Scene::alone, rawFile, 3 * round);
        const auto b = guiRound(Scene::beside, rawFile, 3 * round + 1);
        const auto r = guiRound(Scene::rawBeside, rawFile, 3 * round + 2);
        alone.insert(alone.end(), a.begin(), a.end());
        beside.insert(beside.end(), b.begin(), b.end());
        raw.insert(raw.end(), r.begin(), r.end());
    }
    const auto show = [](const char* what, const std::vector<double>& w) {
        std::printf("GUI thread's line %s: median %.3f ms, p99 %.3f ms, worst %.3f ms (%zu lines)\n", what,
                    percentile(w, 0.5), percentile(w, 0.99), percentile(w, 1.0), w.size());
    };
    show("through the log, alone", alone);
    show("through the log, beside three threads logging back to back", beside);
    show("raw, beside three threads appending back to back", raw);
    std::printf("the three wrote %.1f MB a second through the log (the log moved aside about %.0f times a second)\n",
                static_cast<double>(othersBytes) / 1e6 / (kRounds * kLinesPerRound / 1000.0),
                static_cast<double>(othersBytes) / static_cast<double>(AppLog::kRotationBytes) /
                    (kRounds * kLinesPerRound / 1000.0));
    const double ratio = percentile(beside, 0.99) / std::max(1e-6, percentile(raw, 0.99));
    std::printf("p99 through the log / p99 raw, beside three = %.2f (aim at most %.1f): %s\n", ratio, kAim,
                bench::verdict(ratio <= kAim));
    return bench::exitStatus();
}
