#pragma once
// What another process (a display server, a compositing manager) has cost so far.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tarnwick::bench {

// CPU seconds a process has used so far (every thread), from /proc; none when it is gone.
inline std::optional<double> processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (pid <= 0 || !std::getline(in, stat)) return std::nullopt;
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

}  // namespace tarnwick::bench
