// TarnwickSleepHelper: holds system sleep off while a client of ours holds a
// live lease, and gives it back when the last lease ends, its client goes
// away or the helper is told to stop. Runs as root under systemd.
//
//   TarnwickSleepHelper [--socket PATH] [--config PATH]

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "HelperAdmission.h"
#include "HelperServer.h"
#include "LogindSleepSwitch.h"

namespace {

constexpr const char* kDefaultSocket = "/run/tarnwick-sleep-helper/helper.sock";
constexpr const char* kDefaultConfig = "/etc/tarnwick/sleep-helper.json";

void log(const std::string& message) {
    std::string line = "tarnwick-sleephelper: ";
    // Paths in messages come from the command line and the configuration;
    // none may forge a second line.
    for (unsigned char c : message) {
        if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            line += esc;
        } else {
            line += static_cast<char>(c);
        }
    }
    line += '\n';
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path socket = kDefaultSocket;
    std::filesystem::path config = kDefaultConfig;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if ((a == "--socket" || a == "--config") && i + 1 < argc) {
            (a == "--socket" ? socket : config) = argv[++i];
        } else {
            std::fprintf(stderr, "usage: TarnwickSleepHelper [--socket PATH] [--config PATH]\n");
            return 2;
        }
    }
    // Before any thread exists, so that the signal only ever reaches signalfd.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    int stopFd = ::signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopFd < 0) {
        log(std::string("signalfd: ") + std::strerror(errno));
        return 1;
    }

    std::string problem;
    auto admission = tarnwick::HelperAdmission::load(config, problem);

    tarnwick::LogindSleepSwitch sleepSwitch;
    try {
        tarnwick::HelperServer::Options options;
        options.socket = socket;
        options.admission = std::move(admission);
        options.log = log;
        options.stopFd = stopFd;
        tarnwick::HelperServer server(sleepSwitch, std::move(options));
        log("started as " + socket.string() + " for " + config.string());
        if (!problem.empty()) log(problem + "; refusing every connection");
        while (server.pollOnce(-1)) {
        }
    } catch (const std::exception& e) {
        log(std::string("cannot serve: ") + e.what());
        return 1;
    }
    return 0;
}
