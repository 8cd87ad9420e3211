// Finding which Codex holds each rollout open, as a folder poll does when it
// meets open turns, on a machine with 1,000 processes: 50 of them Codex,
// each holding its own rollout among 40 other open files, 10 more Codex
// helpers holding none, the rest plain processes. All 50 rollouts are asked
// for at once (every turn open). Beside it, in turns, the least any look at
// every process costs: listing the process folder and reading each stat file
// (what `ps` does). Prints the ratio, the time per poll and its share of the
// application's 5 s poll period.
//
// TARNWICK_BENCH_PROCESSES sets the number of processes aimed at (default 1000).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "BenchRatio.h"
#include "TempFolder.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

constexpr int kCodexes = 50;
constexpr int kHelpers = 10;
constexpr int kOtherFiles = 40;

int processCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
        ::closedir(d);
    }
    return n;
}

// A child that waits to be killed, named `name`, holding `rollout` (when
// given) and `otherFiles` more files open.
pid_t start(const char* name, const fs::path* rollout, int otherFiles) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    const pid_t child = ::fork();
    if (child < 0) std::abort();
    if (child == 0) {
        if (name) ::prctl(PR_SET_NAME, name);
        if (rollout) (void)::open(rollout->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (int i = 0; i < otherFiles; ++i) (void)::open("/dev/null", O_RDONLY | O_CLOEXEC);
        (void)!::write(ready[1], "r", 1);
        for (;;) ::pause();
    }
    char c = 0;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return child;
}

// Lists the process folder and reads each stat file.
std::size_t bareWalk() {
    std::size_t seen = 0;
    DIR* d = ::opendir("/proc");
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[1024];
        if (::read(fd, buf, sizeof buf) > 0) ++seen;
        ::close(fd);
    }
    ::closedir(d);
    return seen;
}

}  // namespace

int main() {
    const char* aimed = std::getenv("TARNWICK_BENCH_PROCESSES");
    const int target = aimed ? std::atoi(aimed) : 1000;
    test::TempFolder folder;
    std::vector<fs::path> rollouts;
    for (int i = 0; i < kCodexes; ++i) {
        rollouts.push_back(folder.path() / ("rollout-2026-12-14T23-14-" + std::to_string(10 + i) + "-s.jsonl"));
        std::ofstream(rollouts.back()) << "{}\n";
    }
    std::vector<pid_t> children;
    for (const auto& r : rollouts) children.push_back(start("codex", &r, kOtherFiles));
    for (int i = 0; i < kHelpers; ++i) children.push_back(start("codex", nullptr, 0));
    while (processCount() < target) children.push_back(start(nullptr, nullptr, 0));

    const auto held = AgentProcesses::codexHolding(rollouts);
    int found = 0;
    for (const auto& h : held) found += h && h->size() == 1 ? 1 : 0;
    std::printf("processes: %d; rollouts held by exactly their own Codex: %d of %d\n", processCount(), found, kCodexes);
    const bool right = found == kCodexes;
    std::printf("every rollout tied to its Codex alone: %s\n", bench::verdict(right));

    bench::Measured ours{"codexHolding(50 rollouts)", bench::eachIteration([&] {
                             benchmark::DoNotOptimize(AgentProcesses::codexHolding(rollouts));
                         })};
    bench::Measured baseline{"list /proc and read every stat file",
                             bench::eachIteration([] { benchmark::DoNotOptimize(bareWalk()); })};
    // Measured at 1.9 on a loaded machine (8 processors, load 10): the open
    // files of 50 Codex processes cost about as much again as the walk
    // itself. The aim leaves half as much again.
    bench::interleavedRatio(ours, baseline, 3.0, true, 41);

    std::vector<double> polls;
    for (int i = 0; i < 41; ++i) {
        const double start = bench::threadSeconds();
        benchmark::DoNotOptimize(AgentProcesses::codexHolding(rollouts));
        polls.push_back(bench::threadSeconds() - start);
    }
    const double perPoll = bench::median(polls);
    std::printf("one look for 50 rollouts among %d processes: median %.2f ms CPU, %.2f%% of a 5 s poll period\n",
                processCount(), perPoll * 1e3, perPoll / 5 * 100);

    for (const pid_t c : children) ::kill(c, SIGKILL);
    for (const pid_t c : children) ::waitpid(c, nullptr, 0);
    return bench::exitStatus();
}
