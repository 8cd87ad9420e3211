// The hook program as the agents run it, beside a bare client of the same
// kind in the same run (in pairs, each pair in turns, so both see the same
// machine): a fire-and-forget event with the application listening, and a
// permission request answered at once, each by the median over the pairs of
// the hook's wall time from spawn to reap against the bare client's, and the
// hook's peak memory from wait4. The bare client (HookBareClient.h) is a
// static program started by exec with the same input; it sends its input as
// one line to a bare server and prints the answer. The bare server serves
// each connection on a thread of its own, as the bridge does (an approval may
// be held there for minutes), and that thread decodes nothing: it writes the
// answer back at once for a permission request. What the ratio leaves is the
// hook's own work (its larger image, the JSON it reads and writes, the
// socket's checks) and the bridge's (reading the request, watching for the
// hook's hang-up, answering). The application side of these runs is a process
// of its own, as it is in use: a server thread started in the process that
// spawns the hooks changes that process's memory map while it spawns, which
// slows every spawn.
//
// An exec costs most of either run, so one round trip more, or a slower
// reading of the input, moves these ratios by less than a machine's noise.
// The approval's trip is therefore also measured without the exec: the hook's
// own run (hook::runHook, as its main calls it) in this process, beside the
// bare client's in this process, each the CPU of this thread and of its
// server, all on one CPU. There the bare client reads its input, and its
// server the line, with nlohmann's parser into a tree and looks up the
// event's name, which is the least that either end of a trip must read. The
// bare trip was once all system calls (reads, a connection, a thread woken
// and back), and the hook's surplus in good part its JSON: a ratio of two kinds of
// work, which the machine sets. On a virtual machine where a system call
// costs some 1.3 us it read 1.44-1.55, on a machine of another kind
// 2.03-2.07, with the same code. Events are left out there: sent back to back
// without the exec between them, their connections would pile up in the
// server, which never happens in use.
//
// Then a burst of 200 hooks at once (50 held approvals, 150 events) that the
// server must serve without losing one. Last, a hook killed while its
// approval is held (as an agent does when it no longer needs the prompt):
// from the kill to the approval settled, beside /bin/true's spawn to reap in
// the same run.
//
// The two whole-run ratios were to /bin/true's spawn to reap. That is an exec
// alone, while the hook is an exec and a round trip to another process: quiet,
// both read 1.04-1.18 where their aims (event 1.12, approval 1.22) were set;
// on another machine the approval read 1.41-1.42 at load 0.6-0.8 and 1.43-1.45
// at load 5-6, the event 1.12-1.15. Against a bare server answering on its one
// thread, the approval read 1.45-1.58 quiet and 1.19-1.22 at load 9: the
// bridge's thread per connection waits for an idle processor to wake, which
// only a quiet machine has.
//
// Figures on this machine (8 processors), quiet, and at load 9 (eight busy
// loops): event 1.21-1.25 and 1.12-1.16, approval 1.21-1.28 and 1.11-1.14,
// trip without exec 1.44-1.55 and 1.37-1.45 (against the bare trip that
// read no JSON). An exec here costs some 2.3 ms quiet and 5 ms at load, while
// the hook's own work grows by only half, so the whole runs read lower at
// load. Each aim is about a tenth over the middle of its quiet figures (1.23,
// 1.25). One round trip more in the hook's approval reads 1.37-1.40 in the
// whole run. With the bare trip reading its JSON, the trip without exec read
// 1.18-1.35 in eleven runs at load 13-20, and once 1.69; with one round trip
// more in the hook's approval it read 1.98. Its aim sits above the common
// figures and well under that fault.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Aims.h"
#include "ApprovalBroker.h"
#include "BenchRatio.h"
#include "HookBareClient.h"
#include "HookProgram.h"
#include "BridgeSocket.h"
#include "TempFolder.h"
#include "UniqueFd.h"

extern char** environ;

using namespace tarnwick;

namespace {

using Clock = std::chrono::steady_clock;

// The hook's run against the bare client's (see above).
constexpr double kEventAim = 1.35;
constexpr double kApprovalAim = 1.37;
constexpr double kTripAim = 1.45;

const std::string kAllow =
    R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Spawned {
    pid_t pid = -1;
    UniqueFd in;   // writing end of its standard input
    UniqueFd out;  // reading end of its standard output
};

// Starts argv with pipes on standard input and output; standard error goes
// to /dev/null.
Spawned spawn(const std::vector<std::string>& args) {
    auto in = UniquePipe::open(), out = UniquePipe::open();
    if (!in || !out) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in->read.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, out->write.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Spawned s;
    if (::posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends close with the pipes here.
    s.in = std::move(in->write);
    s.out = std::move(out->read);
    return s;
}

void writeAndClose(UniqueFd fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
}

std::string readAllAndClose(UniqueFd fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

struct Reaped {
    int status = -1;
    std::string out;
};

Reaped reap(Spawned& s) {
    Reaped r;
    r.out = readAllAndClose(std::move(s.out));
    int status = 0;
    if (::waitpid(s.pid, &status, 0) == s.pid) r.status = status;
    return r;
}

struct Sample {
    double seconds;
    Reaped result;
};

// Peak memory of one run, in KiB. A process's peak includes the memory it
// had before exec, and posix_spawn's child shares ours until then; a forked
// child holds only our private pages, so the reading is close to the
// program's own (an upper bound of it: /bin/true shows the floor).
long peakOf(const std::vector<std::string>& args, const std::string& input) {
    auto in = UniquePipe::open();
    if (!in) return -1;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in->read.get(), 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    in->read.reset();  // the child's end
    writeAndClose(std::move(in->write), input);
    rusage ru{};
    int status = 0;
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return -1;
    return ru.ru_maxrss;
}

// One whole run: spawn, feed the input, gather the output, reap.
Sample runOnce(const std::vector<std::string>& args, const std::string& input) {
    const auto start = Clock::now();
    Spawned s = spawn(args);
    writeAndClose(std::move(s.in), input);
    Reaped r = reap(s);
    return {std::chrono::duration<double>(Clock::now() - start).count(), std::move(r)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// `ratio`: the median of the pairs' ratios, each pair run back to back.
bool reportRatio(const char* what, double ratio, double oursMs, double baseMs, double aim) {
    const bool ok = ratio <= aim;
    std::printf("ratio %s = %.3f (%.3f ms vs %.3f ms, medians of pairs in turns; target at most %.2f): %s\n", what,
                ratio, oursMs, baseMs, aim, bench::verdict(ok));
    return ok;
}

// The application side of the timing runs: events are taken, approvals are
// allowed at once.
BridgeServer::Handler answerAtOnce() {
    return [](const BridgeRequest& r, std::stop_token) -> std::optional<BridgeReply> {
        if (r.kind == BridgeRequest::Kind::approval) return BridgeReply{ApprovalOutcome::allow, std::nullopt};
        return std::nullopt;
    };
}

// A server in a child process forked before this process has any thread;
// it serves until this process lets it go, or ends. `serve` runs in the
// child: it calls `ready` once it takes connections, then serves until
// `hold` reads its end.
class ServerProcess {
public:
    using Serve = std::function<void(const std::function<void()>& ready, int hold)>;
    explicit ServerProcess(const Serve& serve) {
        auto ready = UniquePipe::open(), hold = UniquePipe::open();
        if (!ready || !hold) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ready->read.reset();
            hold->write.reset();
            try {
                serve(
                    [&] {
                        const char c = 1;
                        (void)!::write(ready->write.get(), &c, 1);
                        ready->write.reset();
                    },
                    hold->read.get());
            } catch (const std::exception&) {
            }
            ::_exit(0);
        }
        ready->write.reset();
        hold_ = std::move(hold->write);
        char c = 0;
        started_ = pid_ > 0 && ::read(ready->read.get(), &c, 1) == 1;
    }
    ~ServerProcess() {
        hold_.reset();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    bool started() const { return started_; }
    // CPU seconds the server process has used so far, all its threads.
    double cpuSeconds() const {
        clockid_t clock{};
        timespec t{};
        if (::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }

private:
    pid_t pid_ = -1;
    UniqueFd hold_;
    bool started_ = false;
};

void waitForEnd(int fd) {
    char b;
    while (::read(fd, &b, 1) > 0) {
    }
}

// The application's side: a BridgeServer answering at once.
ServerProcess::Serve bridgeServer(const std::string& sock) {
    return [sock](const std::function<void()>& ready, int hold) {
        BridgeServer server(sock, answerAtOnce());
        server.start();
        ready();
        waitForEnd(hold);
        server.stop();
    };
}

// Whether `data` is a JSON object whose "hook_event_name" is
// "PermissionRequest", read with nlohmann's parser into a tree: the least
// reading of the JSON that either end of a hook's trip does.
bool isPermissionRequest(const char* data, std::size_t size) {
    const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!document.is_object()) return false;
    const auto event = document.find("hook_event_name");
    return event != document.end() && event->is_string() && event->get_ref<const std::string&>() == "PermissionRequest";
}

void readInput(const char* data, std::size_t size) {
    benchmark::DoNotOptimize(isPermissionRequest(data, size));
}

// The baseline's side: a thread that accepts, and each connection on a
// thread of its own, as the bridge serves it (an approval may be held there
// for minutes). That thread reads the one line and, for a permission request,
// writes one line back (the answer the hook prints), with nothing decoded or
// checked.
ServerProcess::Serve bareServer(const std::string& sock, bool readJson = false) {
    return [sock, readJson](const std::function<void()>& ready, int hold) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, sock.c_str(), sizeof address.sun_path - 1);
        const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), 16) != 0)
            return;
        ready();
        std::atomic<int> serving{0};
        for (;;) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {hold, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents) break;
            if (!fds[0].revents) continue;
            UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            ++serving;
            std::thread([c = std::move(connection), &serving, readJson] {
                std::string line;
                char buf[4096];
                for (;;) {
                    const ssize_t n = ::read(c.get(), buf, sizeof buf);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    line.append(buf, static_cast<std::size_t>(n));
                    if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) break;
                }
                if (readJson ? isPermissionRequest(line.data(), line.size())
                             : line.find("\"PermissionRequest\"") != std::string::npos) {
                    const std::string answer = kAllow + "\n";
                    (void)::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
                }
                --serving;
            }).detach();
        }
        while (serving > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
}

// Runs `trip` with `input` on standard input and standard output caught;
// returns what it printed and adds the CPU this thread spent in `trip` to
// `cpu`. The pipes are made and read outside that count.
template <typename Trip>
std::string withStdio(const std::string& input, double& cpu, Trip trip) {
    auto in = UniquePipe::open(), out = UniquePipe::open();
    if (!in || !out) return {};
    writeAndClose(std::move(in->write), input);  // it fits in the pipe
    const UniqueFd savedIn(::dup(STDIN_FILENO)), savedOut(::dup(STDOUT_FILENO));
    ::dup2(in->read.get(), STDIN_FILENO);
    ::dup2(out->write.get(), STDOUT_FILENO);
    in->read.reset();
    out->write.reset();
    const double start = bench::threadSeconds();
    trip();
    cpu += bench::threadSeconds() - start;
    ::dup2(savedIn.get(), STDIN_FILENO);
    ::dup2(savedOut.get(), STDOUT_FILENO);
    return readAllAndClose(std::move(out->read));
}

// The approval's trip without the exec: the hook's own run (hook::runHook,
// as its main calls it, reading standard input and printing the answer) in
// this process against the application's side, beside the bare client's run
// against the bare server, each the CPU of this thread in the run plus its
// server's over the batch, in turns. This process and both servers run on one
// processor meanwhile: a thread woken on an idle processor costs its waker
// more than one woken where it runs, and only a quiet machine has idle ones.
bool tripsWithoutExec(const std::string& dir, const std::string& permission) {
    const bench::OnOneProcessor oneProcessor;
    const std::string sock = dir + "/trip.sock", bareSock = dir + "/trip-bare.sock";
    const ServerProcess server(bridgeServer(sock));
    const ServerProcess bare(bareServer(bareSock, true));
    hook::Options options;
    options.mode = "claude";
    options.socket = sock;
    int wrong = 0;
    const auto batch = [&](const ServerProcess& side, auto trip) -> bench::Batch {
        return [&side, &permission, &wrong, trip](int n) {
            double cpu = 0;
            const double serverStart = side.cpuSeconds();
            for (int i = 0; i < n; ++i)
                if (withStdio(permission, cpu, trip) != kAllow) ++wrong;
            return cpu + side.cpuSeconds() - serverStart;
        };
    };
    std::fflush(stdout);
    const bool met = bench::interleavedRatio(
        {"hook approval's trip without exec", batch(server, [&] { (void)hook::runHook(AgentTool::claudeCode, options); }),
         "CPU of the client and its server per trip"},
        {"bare client's", batch(bare, [&] { (void)bench::bare::runClient(bareSock.c_str(), true, readInput); })},
        kTripAim, true);
    if (wrong) std::printf("trips without the allow printed: %d: %s\n", wrong, bench::verdict(false));
    return met && wrong == 0;
}

bool timingRuns(const std::string& dir, const std::string& event, const std::string& permission) {
    const std::string sock = dir + "/timing.sock", bareSock = dir + "/bare.sock";
    const ServerProcess server(bridgeServer(sock));
    const ServerProcess bare(bareServer(bareSock));
    if (!server.started() || !bare.started()) {
        std::printf("the bridge server or the bare server did not start: %s\n", bench::verdict(false));
        return false;
    }

    const std::vector<std::string> hook{TARNWICK_HOOK_BINARY, "claude", "--socket", sock};
    const std::vector<std::string> bareEvent{TARNWICK_HOOK_BARE_CLIENT, bareSock};
    const std::vector<std::string> bareApproval{TARNWICK_HOOK_BARE_CLIENT, bareSock, "--reply"};
    constexpr int kWarmUp = 20;
    constexpr int kSamples = 300;
    std::vector<double> bareEventTimes, eventTimes, bareApprovalTimes, approvalTimes, eventRatios, approvalRatios;
    long eventPeak = 0, approvalPeak = 0, truePeak = 0;
    int failures = 0;
    for (int i = 0; i < kWarmUp + kSamples; ++i) {
        // Each pair in turns, the order swapped every round.
        const bool oursFirst = i % 2 == 0;
        Sample b = oursFirst ? Sample{} : runOnce(bareEvent, event);
        const Sample e = runOnce(hook, event);
        if (oursFirst) b = runOnce(bareEvent, event);
        Sample ba = oursFirst ? Sample{} : runOnce(bareApproval, permission);
        const Sample a = runOnce(hook, permission);
        if (oursFirst) ba = runOnce(bareApproval, permission);
        if (e.result.status != 0 || !e.result.out.empty() || a.result.status != 0 || a.result.out != kAllow ||
            b.result.status != 0 || ba.result.status != 0 || ba.result.out != kAllow)
            ++failures;
        if (i < kWarmUp) continue;
        bareEventTimes.push_back(b.seconds * 1000);
        eventTimes.push_back(e.seconds * 1000);
        bareApprovalTimes.push_back(ba.seconds * 1000);
        approvalTimes.push_back(a.seconds * 1000);
        eventRatios.push_back(e.seconds / b.seconds);
        approvalRatios.push_back(a.seconds / ba.seconds);
    }
    const std::vector<std::string> baseline{"/bin/true"};
    for (int i = 0; i < 20; ++i) {
        truePeak = std::max(truePeak, peakOf(baseline, event));
        eventPeak = std::max(eventPeak, peakOf(hook, event));
        approvalPeak = std::max(approvalPeak, peakOf(hook, permission));
    }
    bool ok = failures == 0;
    if (failures) std::printf("runs with a wrong exit status or output: %d: %s\n", failures, bench::verdict(false));
    ok &= reportRatio("hook event / bare client sending the same input", median(eventRatios), median(eventTimes),
                      median(bareEventTimes), kEventAim);
    ok &= reportRatio("hook approval answered at once / bare client's round trip", median(approvalRatios),
                      median(approvalTimes), median(bareApprovalTimes), kApprovalAim);
    const double peakMiB = static_cast<double>(eventPeak) / 1024;
    const bool memOk = peakMiB <= 4.0;
    std::printf(
        "peak memory of the hook (event) = %.2f MiB (approval %.2f MiB, /bin/true %.2f MiB; target at most "
        "4.00 MiB): %s\n",
        peakMiB, static_cast<double>(approvalPeak) / 1024, static_cast<double>(truePeak) / 1024, bench::verdict(memOk));
    return ok && memOk;
}

// 200 hooks held at their standard input, then released together: every
// connection is open at the same moment, because each event's handler waits
// until all events are in and the approvals wait in the broker.
bool burst(const std::string& sock, const std::string& event, const std::string& permission) {
    constexpr int kApprovals = 50;
    constexpr int kEvents = 150;
    ApprovalBroker broker(90);
    std::mutex m;
    std::condition_variable allIn;
    int events = 0;
    std::atomic<int> approvalsAnswered{0};
    BridgeServer server(sock, [&](const BridgeRequest& r, std::stop_token stop) -> std::optional<BridgeReply> {
        if (r.kind == BridgeRequest::Kind::approval) {
            const auto card = r.hook->approvalRequest(r.tool, Uuid::random(), r.sentAt);
            const auto outcome = broker.submit(card, r.waitSeconds.value_or(0), stop);
            if (outcome == ApprovalOutcome::allow) ++approvalsAnswered;
            return BridgeReply{outcome, std::nullopt};
        }
        std::unique_lock l(m);
        ++events;
        allIn.notify_all();
        allIn.wait_for(l, std::chrono::seconds(20), [&] { return events >= kEvents; });
        return std::nullopt;
    });
    server.start();

    std::vector<Spawned> hooks;
    for (int i = 0; i < kApprovals + kEvents; ++i)
        hooks.push_back(spawn({TARNWICK_HOOK_BINARY, "claude", "--socket", sock}));
    const auto start = Clock::now();
    for (int i = 0; i < kApprovals + kEvents; ++i) writeAndClose(std::move(hooks[i].in), i % 4 == 0 ? permission : event);

    // Every approval held and every event in, or 20 s.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::size_t held = 0;
    int eventsIn = 0;
    for (;;) {
        held = broker.pendingRequests().size();
        {
            std::unique_lock l(m);
            eventsIn = events;
        }
        if ((held >= kApprovals && eventsIn >= kEvents) || Clock::now() > deadline) break;
        std::unique_lock l(m);
        allIn.wait_for(l, std::chrono::milliseconds(5));
    }
    const double allInMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (const auto& request : broker.pendingRequests())
        broker.decide(AgentDecision{request.id, AgentDecision::Decision::approve});

    int allowPrinted = 0, badExits = 0;
    for (int i = 0; i < kApprovals + kEvents; ++i) {
        const Reaped r = reap(hooks[i]);
        if (r.status != 0) ++badExits;
        if (i % 4 == 0 && r.out == kAllow) ++allowPrinted;
    }
    const double doneMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    broker.releaseAll();
    const bool ok = held == kApprovals && eventsIn == kEvents && allowPrinted == kApprovals &&
                    approvalsAnswered == kApprovals && badExits == 0;
    std::printf(
        "burst of %d hooks: %zu/%d approvals held and %d/%d events in after %.1f ms; %d/%d allow printed, "
        "%d bad exits, all done in %.1f ms (target none dropped): %s\n",
        kApprovals + kEvents, held, kApprovals, eventsIn, kEvents, allInMs, allowPrinted, kApprovals, badExits, doneMs, bench::verdict(ok));
    return ok;
}

// The agent kills a hook whose approval is held: how soon the desktop lets it go.
bool killedWhileHeld(const std::string& sock, const std::string& event, const std::string& permission) {
    constexpr int kSamples = 50;
    // Settled no later than /bin/true takes from spawn to reap.
    constexpr double kAim = 1.0;
    ApprovalBroker broker(90);
    std::mutex m;
    std::condition_variable settled;
    std::optional<Clock::time_point> settledAt;
    BridgeServer server(sock, [&](const BridgeRequest& r, std::stop_token stop) -> std::optional<BridgeReply> {
        if (r.kind != BridgeRequest::Kind::approval) return std::nullopt;
        const auto outcome = broker.submit(r.hook->approvalRequest(r.tool, Uuid::random(), r.sentAt),
                                           r.waitSeconds.value_or(0), stop);
        const std::lock_guard l(m);
        settledAt = Clock::now();
        settled.notify_all();
        return BridgeReply{outcome, std::nullopt};
    });
    server.start();
    std::vector<double> released, baseline;
    for (int i = 0; i < kSamples; ++i) {
        baseline.push_back(runOnce({"/bin/true"}, event).seconds * 1000);
        {
            const std::lock_guard l(m);
            settledAt.reset();
        }
        Spawned hook = spawn({TARNWICK_HOOK_BINARY, "claude", "--socket", sock});
        writeAndClose(std::move(hook.in), permission);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (broker.pendingRequests().empty() && Clock::now() < deadline) std::this_thread::yield();
        const auto killed = Clock::now();
        ::kill(hook.pid, SIGKILL);
        std::unique_lock l(m);
        const bool ok = settled.wait_until(l, killed + std::chrono::seconds(10), [&] { return settledAt.has_value(); });
        l.unlock();
        reap(hook);
        if (!ok) {
            std::printf("killed while held: the approval was never settled: %s\n", bench::verdict(false));
            return false;
        }
        released.push_back(std::chrono::duration<double, std::milli>(*settledAt - killed).count());
    }
    const double ours = median(released), base = median(baseline);
    const bool ok = ours / base <= kAim;
    std::printf("ratio held approval settled after its hook was killed / /bin/true = %.3f (%.3f ms vs %.3f ms, "
                "median; target at most %.2f): %s\n",
                ours / base, ours, base, kAim, bench::verdict(ok));
    return ok;
}

}  // namespace

int main() {
    // /bin/true exits without reading its input: our write must fail, not kill us.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string event = readFile(std::string(TARNWICK_AGENT_FIXTURES) + "/claude-code/PreToolUse.json");
    const std::string permission =
        readFile(std::string(TARNWICK_AGENT_FIXTURES) + "/claude-code/PermissionRequest.json");
    if (event.empty() || permission.empty()) {
        std::printf("hook samples not found in %s\n", TARNWICK_AGENT_FIXTURES);
        return 1;
    }
    const test::TempFolder dir;
    // A missed target is printed, not an error: the other benchmarks still run.
    (void)timingRuns(dir.path().string(), event, permission);
    (void)tripsWithoutExec(dir.path().string(), permission);
    (void)burst(dir / "burst.sock", event, permission);
    (void)killedWhileHeld(dir / "killed.sock", event, permission);
    return bench::exitStatus();
}
