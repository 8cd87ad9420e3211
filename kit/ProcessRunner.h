#pragma once
// Runs a command-line tool as a child process and turns the whole run into one
// value: its termination status and everything it wrote.
//
// The executable is a path (no search path) and the arguments an argument
// vector: no shell, no quoting. Standard input is the null device; standard
// output and standard error are drained at the same time, so a tool that fills
// one pipe while the other stays empty never stalls.
//
// The child runs in a process group of its own. At the deadline the group gets
// SIGTERM once; a group still holding the pipes `killGrace` later gets SIGKILL,
// so neither a child that ignores SIGTERM nor a grandchild that keeps a pipe
// open can hold the caller. Each stream keeps at most `maxCapture` bytes; the
// rest is read and dropped, so a chatty tool cannot exhaust memory.
//
// run() blocks the calling thread for the whole run and never throws: every
// problem is in the returned value. Calls are independent and may run on any
// number of threads at once.

#include <cstddef>
#include <string>
#include <vector>

namespace tarnwick {

struct ProcessOutput {
    // The exit status, or the number of the signal that ended the child;
    // 0 means success, -1 that the child could not be started.
    int status = 0;
    // UTF-8; bytes that are not valid UTF-8 became U+FFFD.
    std::string stdoutText{};
    std::string stderrText{};
    bool operator==(const ProcessOutput&) const = default;
};

namespace ProcessRunner {

inline constexpr const char* kLaunchFailed = "Couldn\u2019t start Shortcuts";

struct Limits {
    double killGrace = 5.0;                         // seconds from SIGTERM to SIGKILL
    std::size_t maxCapture = std::size_t{1} << 20;  // bytes kept per stream
    // Once this descriptor is readable (an eventfd, a pipe), the run ends as
    // at its deadline, but with at most one second of grace: the caller is
    // shutting down. The descriptor is polled, never read. -1: none.
    int stopFd = -1;
};

ProcessOutput run(const std::string& executable, const std::vector<std::string>& arguments, double timeout,
                  Limits limits = {});

// Starts argv[0] (looked up on PATH when it has no slash) with the arguments
// argv[1...] in a session of its own, standard input from the null device,
// and does not wait for it; a thread reaps it when it ends. False when it
// could not be started. Like run(), the child starts with no signal blocked
// or ignored, whatever the caller's thread holds back.
bool launchDetached(const std::vector<std::string>& argv);

}  // namespace ProcessRunner

// Decodes bytes as UTF-8, each maximal invalid subsequence becoming U+FFFD.
std::string repairUtf8(const std::string& bytes);

}  // namespace tarnwick
