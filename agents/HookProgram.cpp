#include "HookProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "AgentProcess.h"
#include "Base64.h"
#include "BridgeSocket.h"
#include "BridgeWire.h"
#include "ClaudeLocalData.h"
#include "HookInput.h"
#include "HookOutput.h"
#include "UniqueFd.h"
#include "Utf8.h"

namespace tarnwick::hook {

namespace {

constexpr std::size_t kHookInputCap = 262144;
constexpr std::size_t kStatusLineInputCap = 1048576;
constexpr std::size_t kReadChunk = 65536;
constexpr double kMaxWait = 600;
constexpr double kReplyMargin = 5;

// Reads standard input until end, an error, or `cap` bytes or more have
// gathered (tested before each read; the rest stays unread).
std::string readStandardInput(std::size_t cap) {
    std::string data;
    // Left uninitialised: only the pages a read fills are ever touched, which
    // in a process this short is a good part of its run.
    const auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
    while (data.size() < cap) {
        const ssize_t n = ::read(STDIN_FILENO, buf.get(), kReadChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf.get(), static_cast<std::size_t>(n));
    }
    return data;
}

void writeUnbuffered(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The whole text as one decimal or hexadecimal number, nothing around it.
std::optional<double> readNumber(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

// ---- the wrapped status-line command ---------------------------------------------

// The wrapped command's process group, for the signal handler: ending the
// hook ends the command and everything it started.
volatile sig_atomic_t gChildGroup = 0;

void endChildAndDie(int sig) {
    const pid_t group = gChildGroup;
    if (group > 0) ::kill(-group, SIGTERM);
    // Nothing useful is left to do if either fails: the handler is ending the process.
    (void)::signal(sig, SIG_DFL);
    (void)::raise(sig);  // delivered once this handler returns
}

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

int terminationStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return 1;
}

// Runs `/bin/sh -c command` in its own process group with `input` on its
// standard input. The input is fed without blocking while the command runs, so
// a command that reads nothing, or exits early, can neither hang nor kill us.
int runWrapped(const std::string& command, const std::string& input) {
    auto in = UniquePipe::open();
    auto report = UniquePipe::open();  // carries errno when exec fails
    if (!in || !report) return 1;

    struct sigaction action {};
    action.sa_handler = endChildAndDie;
    sigemptyset(&action.sa_mask);
    for (const int s : kEndingSignals) ::sigaction(s, &action, nullptr);

    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Child: restore what the hook changed before the command sees it.
        ::setpgid(0, 0);
        for (const int s : kEndingSignals) (void)::signal(s, SIG_DFL);
        (void)::signal(SIGPIPE, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(in->read.get(), STDIN_FILENO) < 0) ::_exit(127);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        const int e = errno;
        (void)!::write(report->write.get(), &e, sizeof e);
        ::_exit(127);
    }
    if (pid > 0) {
        ::setpgid(pid, pid);  // also here, so the group exists before we signal it
        gChildGroup = pid;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Our copies of the child's ends: the report pipe must see end of stream
    // when exec succeeds.
    in->read.reset();
    report->write.reset();
    if (pid < 0) return 1;

    int execError = 0;
    ssize_t got = 0;
    do got = ::read(report->read.get(), &execError, sizeof execError);
    while (got < 0 && errno == EINTR);
    report->read.reset();

    int status = 0;
    bool reaped = false;
    if (got > 0) {
        in->write.reset();
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        gChildGroup = 0;
        return 1;
    }

    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const int stdinFd = in->write.get();
    ::fcntl(stdinFd, F_SETFL, ::fcntl(stdinFd, F_GETFL) | O_NONBLOCK);
    std::size_t offset = 0;
    while (offset < input.size()) {
        pollfd fds[2] = {{stdinFd, POLLOUT, 0}, {pidfd.get(), POLLIN, 0}};
        // Without a process descriptor, look for the command's end every 50 ms.
        const int r = ::poll(fds, pidfd ? 2 : 1, pidfd ? -1 : 50);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pidfd && fds[1].revents) break;
        if (!pidfd && ::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            break;
        }
        if (fds[0].revents) {
            const ssize_t n = ::write(stdinFd, input.data() + offset, input.size() - offset);
            if (n > 0)
                offset += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;  // EPIPE: it stopped reading
        }
    }
    in->write.reset();  // end of input: a command that reads to the end may now finish
    if (!reaped) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    gChildGroup = 0;
    return terminationStatus(status);
}

}  // namespace

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    if (args.size() < 2) return o;
    o.mode = args[1];
    std::size_t i = 2;
    while (i < args.size()) {
        const std::string& flag = args[i];
        const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
        if (flag == "--socket") {
            o.socket = value ? std::optional<std::string>(*value) : std::nullopt;
            i += 2;
        } else if (flag == "--wait") {
            // A negative wait is clamped to none when sent; a non-finite one
            // has no meaning at all and leaves the wait as it was.
            if (value)
                if (auto v = readNumber(*value); v && std::isfinite(*v)) o.wait = *v;
            i += 2;
        } else if (flag == "--wrap") {
            o.wrap.reset();
            if (value)
                if (auto bytes = base64Decode(*value)) {
                    std::string text(bytes->begin(), bytes->end());
                    if (utf8::isValid(text)) o.wrap = std::move(text);
                }
            i += 2;
        } else {
            i += 1;
        }
    }
    return o;
}

std::string socketPath(const Options& options, const Environment& env) {
    if (options.socket && !options.socket->empty()) return *options.socket;
    if (auto v = env(BridgePaths::socketEnvironmentKey)) return *v;
    return BridgePaths::defaultSocketPath(env);
}

int runHook(AgentTool tool, const Options& options) {
    const std::string data = readStandardInput(kHookInputCap);
    HookInput input;
    try {
        input = HookInput::parse(data);
    } catch (const HookInput::ParseError&) {
        return 0;
    }
    // Codex sends no end of its own when it is killed mid-turn: the
    // application watches the process instead.
    if (tool == AgentTool::codex) input.agentProcess = AgentProcesses::findCodex(::getppid());
    const std::string path = socketPath(options);
    const Date now = std::chrono::system_clock::now();

    if (HookInput::eventFromRawValue(input.eventName) == HookInput::Event::permissionRequest) {
        const double wait = std::clamp(options.wait, 0.0, kMaxWait);
        const BridgeRequest request(BridgeRequest::Kind::approval, tool, input, std::nullopt, wait, now);
        if (const auto reply = BridgeClient::send(request, path, wait + kReplyMargin))
            if (const auto bytes = HookOutput::permissionRequest(reply->outcome, reply->message))
                writeUnbuffered(*bytes);
        return 0;
    }
    const BridgeRequest request(BridgeRequest::Kind::event, tool, input, std::nullopt, std::nullopt, now);
    (void)BridgeClient::send(request, path, 0);
    return 0;
}

int runStatusLine(const Options& options) {
    const std::string data = readStandardInput(kStatusLineInputCap);
    const Date now = std::chrono::system_clock::now();
    const auto limits = ClaudeLocalData::usageFromStatusLine(data, now);
    if (!limits.empty()) {
        const BridgeRequest request(BridgeRequest::Kind::usage, AgentTool::claudeCode, std::nullopt, limits,
                                    std::nullopt, now);
        (void)BridgeClient::send(request, socketPath(options), 0);
    }
    if (options.wrap) return runWrapped(*options.wrap, data);

    std::string name;
    try {
        const auto root = cjson::read(data, 512);
        if (root.is_object())
            if (const auto m = root.find("model"); m != root.end() && m->is_object())
                if (const auto d = m->find("display_name"); d != m->end() && d->is_string())
                    name = d->get<std::string>();
    } catch (const cjson::DecodingError&) {
    }
    std::string five;
    for (const auto& l : limits) {
        if (l.window == UsageLimit::Window::fiveHour()) {
            five = "5h " + std::to_string(static_cast<long long>(std::round(l.usedPercent))) + "%";
            break;
        }
    }
    std::string line = name;
    if (!five.empty()) line += (line.empty() ? "" : " \xC2\xB7 ") + five;
    line += '\n';
    // A short write shows as a shorter line; there is no one else to tell.
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}

int hookMain(int argc, char** argv) {
    // Unbuffered output still works, only slower.
    (void)std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    // A reader that went away must be an ordinary write error, never our death.
    (void)::signal(SIGPIPE, SIG_IGN);
    const Options options = parseOptions(std::vector<std::string>(argv, argv + argc));
    int status = 0;
    if (options.mode == "claude")
        status = runHook(AgentTool::claudeCode, options);
    else if (options.mode == "codex")
        status = runHook(AgentTool::codex, options);
    else if (options.mode == "statusline")
        status = runStatusLine(options);
    else
        (void)std::fputs(kUsage, stderr);
    // The agent reads a missing or cut answer as no decision, so a failed
    // flush needs no report of its own.
    (void)std::fflush(stdout);
    return status;
}

}  // namespace tarnwick::hook
