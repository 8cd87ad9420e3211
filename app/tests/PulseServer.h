#pragma once
// A private PulseAudio server for one test: two null sinks ("one", "two",
// described "One" and "Two") and a native-protocol socket in a temporary
// runtime folder, so the user's own sound server is never touched. Stopped
// and removed with the object.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ProcessRunner.h"

extern char** environ;

namespace tarnwick::test {

class PulseServer {
public:
    PulseServer() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-pulse-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        socket_ = dir_ / "native";
    }
    ~PulseServer() {
        stop();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // True once the server accepts connections.
    bool start() {
        if (dir_.empty()) return false;
        std::vector<std::string> args = {
            "pulseaudio",
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--log-target=stderr",
            "--log-level=error",
            "-L",
            "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1",
            "-L",
            "module-null-sink sink_name=one sink_properties=device.description=One",
            "-L",
            "module-null-sink sink_name=two sink_properties=device.description=Two",
        };
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string(),
                                        "PATH=/usr/bin:/bin"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
            return false;
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (std::filesystem::exists(socket_) && pactl({"info"}).status == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string address() const { return "unix:" + socket_.string(); }

    // pactl against this server; its output, trimmed of the final newline.
    ProcessOutput pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--server", address()});
        auto out = ProcessRunner::run("/usr/bin/pactl", args, 10);
        while (!out.stdoutText.empty() && out.stdoutText.back() == '\n') out.stdoutText.pop_back();
        return out;
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

}  // namespace tarnwick::test
