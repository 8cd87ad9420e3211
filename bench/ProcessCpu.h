#pragma once
// What another process (a display server, a compositing manager), or some of its threads, has cost so far.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tarnwick::bench {

// User and system CPU seconds from a line of /proc's stat of a process or a thread.
inline std::optional<double> cpuSecondsOfStat(const std::string& stat) {
    // The command name, in parentheses, may hold spaces: the fields after it count from its end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::strtod(field.c_str(), nullptr);
        if (i == 15) system = std::strtod(field.c_str(), nullptr);
    }
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds a process has used so far (every thread), from /proc; none when it is gone.
inline std::optional<double> processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (pid <= 0 || !std::getline(in, stat)) return std::nullopt;
    return cpuSecondsOfStat(stat);
}

// CPU seconds the threads of a process named `name` (as /proc gives it,
// at most 15 bytes) have used so far; none when the process has no such thread.
inline std::optional<double> threadCpuSeconds(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::optional<double> total;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::string named;
        if (!std::getline(comm, named) || named != name) continue;
        std::ifstream in(task.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        if (const auto seconds = cpuSecondsOfStat(stat)) total = total.value_or(0) + *seconds;
    }
    return total;
}

}  // namespace tarnwick::bench
