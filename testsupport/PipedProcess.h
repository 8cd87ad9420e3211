#pragma once
// A program a test runs as its users do: pipes on its standard input, output
// and error, the test's environment with some variables replaced, and a
// clock started at launch. The child ends with the test process (it gets
// SIGKILL when the test dies) and is killed and reaped when the object goes.
// One thread at a time.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::test {

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct ProcessResult {
    int exitCode = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string out;
    std::string err;
    double seconds = 0;  // from launch to the end
};

class PipedProcess {
public:
    // args[0] is the program's path; each "NAME=value" of `extraEnv` replaces
    // (or adds) that variable. pid() is -1 when the program could not start.
    explicit PipedProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});
    ~PipedProcess();
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The reading end of its standard output, for tests that read it as it comes.
    int stdoutFD() const;

    // Feeds `input`, closes standard input, gathers output and waits, all at
    // once so that neither side can block the other; gives up gathering after
    // `timeout` seconds.
    ProcessResult finish(const std::string& input = {}, double timeout = 30);
    // Waits for the end; `r` carries output gathered before.
    ProcessResult waitFor(ProcessResult r = {});
    // Writes `s` and closes standard input.
    void writeInput(const std::string& s);

private:
    struct Pipes;
    std::unique_ptr<Pipes> pipes_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    Clock::time_point start_;
};

}  // namespace tarnwick::test
