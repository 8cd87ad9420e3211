#pragma once
// What another process (a display server, a compositing manager), or a
// process and the processes it started, has cost so far.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::bench {

// User and system CPU seconds from a line of /proc's stat of a process or a
// thread; with `reaped`, those of its children it has waited for too.
inline std::optional<double> cpuSecondsOfStat(const std::string& stat, bool reaped = false) {
    // The command name, in parentheses, may hold spaces: the fields after it count from its end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    const int last = reaped ? 17 : 15;
    for (int i = 3; i <= last && fields >> field; ++i) {
        if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds a process has used so far (every thread), from /proc; none when it is gone.
inline std::optional<double> processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (pid <= 0 || !std::getline(in, stat)) return std::nullopt;
    return cpuSecondsOfStat(stat);
}

// The processes any thread of `pid` started that have not been reaped yet.
inline std::vector<pid_t> childProcesses(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "children");
        for (long child = 0; in >> child;) children.push_back(static_cast<pid_t>(child));
    }
    return children;
}

// CPU seconds of a process and of every process under it so far: its own,
// its children's that it has reaped (the kernel adds them to the parent's
// once waited for), and those of the ones still there. A child that ends
// between two readings moves from the last to the second, so the difference
// of two readings loses nothing (but for one reaped while this very reading
// is taken). None when the process is gone.
inline std::optional<double> processTreeCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (pid <= 0 || !std::getline(in, stat)) return std::nullopt;
    auto total = cpuSecondsOfStat(stat, true);
    if (!total) return std::nullopt;
    for (const pid_t child : childProcesses(pid)) *total += processTreeCpuSeconds(child).value_or(0);
    return total;
}

}  // namespace tarnwick::bench
