#include "ChildProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "UniqueFd.h"

namespace tarnwick::test {

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string ChildProcess::startAndReadLine(std::vector<std::string> argv) {
    auto pipe = UniquePipe::open();
    if (!pipe) return {};
    const int writeEnd = pipe->write.get();
    for (auto& a : argv) {
        if (auto pos = a.find("{fd}"); pos != std::string::npos) a.replace(pos, 4, std::to_string(writeEnd));
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // The helper ends with the test process even when the test never gets
        // to stop it (a static fixture, a crash): no display or bus is left behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Keep the write end open across exec by clearing close-on-exec.
        ::fcntl(writeEnd, F_SETFD, 0);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // Only the child writes: our copy would keep the pipe from ever ending.
    pipe->write.reset();
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{pipe->read.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        auto n = ::read(pipe->read.get(), buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    return line;
}

bool VirtualDisplay::start() {
    return launch({"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
}

bool VirtualDisplay::start(int width, int height) {
    return launch({"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-noreset", "-screen", "0",
                   std::to_string(width) + "x" + std::to_string(height) + "x24"});
}

bool VirtualDisplay::launch(std::vector<std::string> argv) {
    const auto number = startAndReadLine(std::move(argv));
    if (number.empty()) return false;
    name_ = ":" + number;
    return true;
}

bool CompositingManager::start(const std::string& name, const std::string& display) {
    const std::string command = name == "picom" ? "picom --backend xrender --config /dev/null" : name;
    // Through /dev/fd: the shell's own ">&N" takes one digit only.
    return !startAndReadLine({"sh", "-c", "echo started >/dev/fd/{fd}; export DISPLAY=" + display + "; exec " + command})
                .empty();
}

bool PrivateBus::start() {
    auto config = folder_ / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)" << (kind_ == Kind::system ? "system" : "session")
                          << R"(</type>
  <listen>unix:dir=)" << folder_.string()
                          << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    address_ =
        startAndReadLine({"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address={fd}"});
    return !address_.empty();
}

}  // namespace tarnwick::test
