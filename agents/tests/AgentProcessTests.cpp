// Finding the agent's process from the hook program, and telling whether it
// still runs: over process trees written as the kernel shows them, and over
// real processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>

#include "AgentProcess.h"
#include "TestSupport.h"

using namespace tarnwick;
using test::TempFolder;

namespace {

// One process as the kernel's process folder shows it.
struct Proc {
    std::int32_t pid;
    std::string name;
    std::int32_t parent;
    std::uint64_t start;
    std::string commandLine = {};  // arguments separated by NULs
    char state = 'S';
};

void write(const TempFolder& root, const Proc& p) {
    const auto dir = root.path() / std::to_string(p.pid);
    std::filesystem::create_directories(dir);
    // Fields 1 to 52, as Linux 6 writes them; 22 is the start time.
    std::ofstream(dir / "stat") << p.pid << " (" << p.name << ") " << p.state << ' ' << p.parent
                                << " 4100 4100 34816 4100 4194560 1562 0 0 0 3 1 0 0 20 0 1 0 " << p.start
                                << " 8896512 890 18446744073709551615 1 1 0 0 0 0 65536 4 65538 1 0 0 17 3 0 0 0 0 0 "
                                   "0 0 0 0 0 0 0 0\n";
    std::ofstream(dir / "cmdline", std::ios::binary) << p.commandLine;
}

using namespace std::string_literals;

}  // namespace

// From the hook program's parent up: the nearest Codex, whatever stands
// between, and only Codex.
TEST(AgentProcess, FindsTheNearestCodexAmongTheHooksAncestors) {
    struct Case {
        const char* name;
        std::vector<Proc> tree;  // the hook's parent first
        std::optional<AgentProcess> found;
    };
    const Proc init{1, "systemd", 0, 1};
    const Proc terminal{900, "bash", 1, 5000};
    const auto chain = [](std::vector<Proc> procs) {
        // Each the parent of the one before it.
        for (std::size_t i = 0; i + 1 < procs.size(); ++i) procs[i].parent = procs[i + 1].pid;
        return procs;
    };
    const Proc native{1200, "codex", 0, 7100, "/usr/lib/node_modules/@openai/codex/vendor/codex/codex\0"s};
    const Proc node{1100, "node", 0, 7000, "node\0/usr/local/bin/codex\0resume\0"s};
    const Proc shell{1300, "sh", 0, 7200, "/bin/sh\0-c\0tarnwick-hook codex\0"s};
    std::vector<Proc> longWay;
    for (std::int32_t i = 0; i < AgentProcesses::kMaxHops; ++i) longWay.push_back({2000 + i, "bash", 0, 9000});
    longWay.push_back(native);
    const Case cases[] = {
        {"ThroughAShell", chain({shell, native, node, terminal, init}), AgentProcess{1200, 7100}},
        {"Directly", chain({native, terminal, init}), AgentProcess{1200, 7100}},
        {"ThroughALoginShellAndAWrapper",
         chain({shell, {1301, "bash", 0, 7201}, {1302, "hook-wrapper.sh", 0, 7202}, native, terminal, init}),
         AgentProcess{1200, 7100}},
        {"TheNodeScriptAlone", chain({shell, node, terminal, init}), AgentProcess{1100, 7000}},
        {"TheNodeScriptByItsFileName",
         chain({shell, {1100, "node", 0, 7000, "/usr/bin/node\0--no-warnings\0/opt/codex/bin/codex.js\0"s}, init}),
         AgentProcess{1100, 7000}},
        {"ThePlatformNamedProgram", chain({shell, {1200, "codex-x86_64-un", 0, 7100}, init}), AgentProcess{1200, 7100}},
        // Codex's sandbox ends with the command it runs.
        {"PastItsSandbox", chain({shell, {1250, "codex-linux-san", 0, 7150}, native, init}), AgentProcess{1200, 7100}},
        {"NotAnotherNodeProgram",
         chain({shell, {1100, "node", 0, 7000, "node\0/usr/bin/codex-review\0"s}, terminal, init}), std::nullopt},
        {"NotAProgramMerelyNamedLikeIt", chain({shell, {1100, "codexer", 0, 7000}, terminal, init}), std::nullopt},
        {"NoneUpToInit", chain({shell, terminal, init}), std::nullopt},
        {"NoneWithinTheBound", chain(longWay), std::nullopt},
        {"ANameWithParenthesesAndBlanks", chain({{1300, "a) 1 2 (b", 0, 7200}, native, init}),
         AgentProcess{1200, 7100}},
        {"AParentGoneMidWay", {{1300, "sh", 1200, 7200}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        for (const auto& p : c.tree) write(root, p);
        EXPECT_EQ(AgentProcesses::findCodex(c.tree.front().pid, root.path().string()), c.found);
    }
}

// A real process: running while it runs; gone once it ended, reaped or not,
// and under its id with another start time (the id reused).
TEST(AgentProcess, RunsUntilItEndsAndItsIdNamesItAlone) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto stat = AgentProcesses::readStat(child);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->parent, ::getpid());
    const auto self = AgentProcesses::readStat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_GE(stat->startTime, self->startTime) << "started after us";

    const AgentProcess process{child, stat->startTime};
    EXPECT_TRUE(AgentProcesses::isRunning(process));
    EXPECT_FALSE(AgentProcesses::isRunning({child, stat->startTime + 1})) << "another process under its id";
    ::kill(child, SIGKILL);
    // Ended, not yet reaped: a zombie until we wait for it.
    const auto state = [&] { return AgentProcesses::readStat(child).value_or(AgentProcesses::Stat{}).state; };
    for (int i = 0; i < 500 && state() != 'Z'; ++i) ::usleep(2000);
    ASSERT_EQ(state(), 'Z');
    EXPECT_FALSE(AgentProcesses::isRunning(process));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(AgentProcesses::isRunning(process));
    EXPECT_FALSE(AgentProcesses::readStat(child));
}

namespace {

// A process folder that shows the kernel's own entries of `pids` and of no
// other process: the look sees this test's stand-ins, not those of another
// copy of it running at the same time, nor a real Codex of the user's.
// Readable by anyone, for a look made as another user.
class ProcView {
public:
    explicit ProcView(const std::vector<pid_t>& pids) {
        for (const pid_t pid : pids)
            std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid),
                                                      folder_.path() / std::to_string(pid));
        using P = std::filesystem::perms;
        std::filesystem::permissions(folder_.path(),
                                     P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
    }
    std::string path() const { return folder_.path().string(); }

private:
    TempFolder folder_;
};

// The file's modification time.
void setWritten(const std::filesystem::path& file, Date when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// `p` with its open files, each a descriptor's link to `files[k]`.
void writeHolding(const TempFolder& root, const Proc& p, const std::vector<std::filesystem::path>& files) {
    write(root, p);
    const auto fds = root.path() / std::to_string(p.pid) / "fd";
    std::filesystem::create_directories(fds);
    int fd = 0;
    for (const auto& f : files) std::filesystem::create_symlink(f, fds / std::to_string(fd++));
}

}  // namespace

// Which Codex holds which rollout, over process folders written as the
// kernel shows them: Codex's own process only, whatever path leads to the
// file, and not its helpers, a zombie, or another program reading it.
TEST(AgentProcess, FindsTheCodexThatHoldsEachRolloutOpen) {
    TempFolder files;
    const auto sessions = files.path() / "sessions";
    const auto one = sessions / "rollout-2026-12-14T23-14-10-one.jsonl";
    const auto two = sessions / "rollout-2026-12-14T23-15-10-two.jsonl";
    const auto log = files.path() / "codex-tui.log";
    for (const auto& f : {one, two, log}) {
        std::filesystem::create_directories(f.parent_path());
        std::ofstream(f) << "{}\n";
    }
    // CODEX_HOME behind a link.
    std::filesystem::create_directory_symlink(sessions, files.path() / "linked");
    const auto oneLinked = files.path() / "linked" / one.filename();

    const Proc codex{1200, "codex", 1, 7100};
    const Proc resumed{1210, "codex-x86_64-un", 1, 7110};
    const Proc helper{1220, "codex", 1200, 7120};
    const Proc pager{1230, "less", 900, 7130};
    const Proc gone{1240, "codex", 1, 7140, "", 'Z'};
    const Proc node{1250, "node", 1, 7150, "node\0/usr/local/bin/codex\0"s};
    struct Case {
        const char* name;
        std::vector<std::pair<Proc, std::vector<std::filesystem::path>>> procs;
        std::vector<std::vector<AgentProcess>> held;  // of `one`, then `two`
    };
    const Case cases[] = {
        {"ItsCodex", {{codex, {"/dev/null", log, one}}, {helper, {"/dev/null"}}}, {{{1200, 7100}}, {}}},
        {"EachItsOwn", {{codex, {one}}, {resumed, {two}}}, {{{1200, 7100}}, {{1210, 7110}}}},
        {"OneSessionInTwoCodexes", {{codex, {one}}, {resumed, {one}}}, {{{1200, 7100}, {1210, 7110}}, {}}},
        {"ByAnotherPath", {{codex, {oneLinked}}}, {{{1200, 7100}}, {}}},
        {"NotByAPagerReadingIt", {{pager, {one}}, {helper, {}}}, {{}, {}}},
        {"NotByOneThatEnded", {{gone, {one}}}, {{}, {}}},
        // Its descriptor folder gone by the time it is looked into.
        {"NotByOneThatEndedMeanwhile", {{codex, {one}}, {resumed, {}}}, {{{1200, 7100}}, {}}},
        // The node script starts the native program, which holds the file;
        // an older Codex ran in node itself.
        {"TheNodeScript", {{node, {two}}}, {{}, {{1250, 7150}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        for (const auto& [p, open] : c.procs) writeHolding(root, p, open);
        write(root, {1, "systemd", 0, 1});
        if (std::string(c.name) == "NotByOneThatEndedMeanwhile")
            std::filesystem::remove_all(root.path() / std::to_string(resumed.pid) / "fd");
        auto held = AgentProcesses::codexHolding({one, two}, root.path().string());
        for (auto& h : held)
            if (h) std::sort(h->begin(), h->end());
        EXPECT_EQ(held, std::vector<AgentProcesses::Holders>(c.held.begin(), c.held.end()));
    }
    EXPECT_EQ(AgentProcesses::codexHolding({one}, (files.path() / "no-proc").string()),
              std::vector<AgentProcesses::Holders>{std::nullopt})
        << "nothing known, never \"held by none\"";
}

// Real processes: a child named as Codex is holds the rollout while it has it
// open and runs; a helper of the same name that does not hold it is not it.
TEST(AgentProcess, ARealCodexHoldsItsRolloutUntilItEnds) {
    TempFolder files;
    const auto rollout = files.path() / "rollout-2026-12-14T23-14-10-one.jsonl";
    std::ofstream(rollout) << "{}\n";
    const auto start = [&](bool holds) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_NAME, "codex");
            if (holds) (void)::open(rollout.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            (void)::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        return child;
    };
    const pid_t codex = start(true);
    const pid_t helper = start(false);
    const ProcView view({codex, helper});
    const auto startOf = [](pid_t pid) {
        return AgentProcesses::readStat(pid).value_or(AgentProcesses::Stat{}).startTime;
    };
    const AgentProcess expected{codex, startOf(codex)};
    EXPECT_EQ(AgentProcesses::codexHolding({rollout}, view.path()),
              (std::vector<AgentProcesses::Holders>{std::vector<AgentProcess>{expected}}));

    ::kill(codex, SIGKILL);
    ::waitpid(codex, nullptr, 0);
    EXPECT_EQ(AgentProcesses::codexHolding({rollout}, view.path()),
              (std::vector<AgentProcesses::Holders>{std::vector<AgentProcess>{}}));
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
}

// A Codex that will not show its open files (one that made itself
// non-dumpable) may hold any rollout written since it started: what holds
// such a one is unknown, never "nothing". One last written before it started
// is not its own. Looked at as a user is, without the privilege to look
// anyway: run as root, the processes and the look drop to unprivileged users.
TEST(AgentProcess, ACodexThatHidesItsOpenFilesLeavesTheHoldersUnknown) {
    TempFolder files;
    const auto rollout = files.path() / "rollout-2026-12-14T23-14-10-one.jsonl";
    std::filesystem::permissions(files.path(), std::filesystem::perms::owner_all |
                                                   std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_exec);
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? 65534 : ::getuid();
    // `uid`: whose it is (when run as root).
    const auto startCodex = [&](bool holds, bool hidden, uid_t uid) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_NAME, "codex");
            if (holds) (void)::open(rollout.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (root && ::setresgid(uid, uid, uid) != 0) ::_exit(1);
            if (root && ::setresuid(uid, uid, uid) != 0) ::_exit(1);
            // A change of user makes a process non-dumpable by itself.
            ::prctl(PR_SET_DUMPABLE, hidden ? 0 : 1);
            (void)::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        return child;
    };
    // The look at `view`, as `user`: "?" when unknown, else the pids that
    // hold it.
    const auto look = [&](const ProcView& view) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (root && (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)) ::_exit(1);
            const auto held = AgentProcesses::codexHolding({rollout}, view.path());
            std::string text = "?";
            if (held.size() == 1 && held[0]) {
                text.clear();
                for (const auto& p : *held[0]) text += std::to_string(p.pid) + " ";
            }
            (void)::write(out[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string text;
        char buf[256];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return text;
    };
    struct Case {
        const char* name;
        bool holds, hidden, anotherUser;
        // Codex writes its rollout after it started; else the rollout was
        // last written a minute before.
        bool writtenSince;
        // "self": held by the stand-in alone; "none"; "?": unknown.
        std::string expected;
    };
    const Case cases[] = {
        {"ShownAndHeld", true, false, false, true, "self"},
        {"ShownAndNotHeld", false, false, false, true, "none"},
        {"HiddenAndHeld", true, true, false, true, "?"},
        {"HiddenAndNotHeld", false, true, false, true, "?"},
        {"HiddenAndStartedAfterItsLastWrite", true, true, false, false, "none"},
        // Another user's Codex cannot write this user's rollout.
        {"AnotherUsersHidden", true, true, true, true, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.anotherUser && !root) continue;  // only root can start one
        std::ofstream(rollout, std::ios::trunc) << "{}\n";
        if (!c.writtenSince) setWritten(rollout, std::chrono::system_clock::now() - std::chrono::minutes(1));
        const pid_t codex = startCodex(c.holds, c.hidden, c.anotherUser ? user - 1 : user);
        if (c.writtenSince) std::ofstream(rollout, std::ios::app) << "{}\n";
        const std::string expected = c.expected == "self"   ? std::to_string(codex) + " "
                                     : c.expected == "none" ? ""
                                                            : c.expected;
        EXPECT_EQ(look(ProcView({codex})), expected);
        ::kill(codex, SIGKILL);
        ::waitpid(codex, nullptr, 0);
    }
}

// Over process folders written as the kernel shows them, a Codex of this
// user that hides its open files beside one that shows them: which rollouts
// it leaves unknown, by when each was last written against when it started.
TEST(AgentProcess, AHiddenCodexLeavesUnknownOnlyWhatItMayBeRunning) {
    const Proc shown{1200, "codex", 1, 7100};
    // Counted as started 73 s after boot.
    const Proc hidden{1300, "codex", 1, 7300};
    const Date hiddenStart = AgentProcesses::startedAt({hidden.pid, hidden.start}, AgentProcesses::bootedAt());
    struct Case {
        const char* name;
        // When the rollout was last written, against the hidden one's start.
        double writtenAfter;
        bool heldByTheShownOne;
        bool hiddenIsAnotherUsers;
        std::optional<std::vector<AgentProcess>> held;
    };
    const std::vector<AgentProcess> none;
    const Case cases[] = {
        {"WrittenBeforeItStarted", -10, false, false, none},
        {"WrittenMoreThanATickBeforeItsCountedStart", -0.015, false, false, none},
        // Its start is counted in ticks, rounded down, and a file's time
        // lags by up to a tick: this may be its own write.
        {"WrittenWithinATickBeforeItsCountedStart", -0.005, false, false, std::nullopt},
        {"WrittenSinceItStarted", 10, false, false, std::nullopt},
        {"WrittenSinceButHeldByOneThatShowsItsFiles", 10, true, false, std::vector<AgentProcess>{{1200, 7100}}},
        {"WrittenSinceByAnotherUsersOne", 10, false, true, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder files, root;
        const auto rollout = files.path() / "rollout-2026-12-14T23-14-10-one.jsonl";
        std::ofstream(rollout) << "{}\n";
        const auto written =
            hiddenStart + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(c.writtenAfter));
        setWritten(rollout, written);
        writeHolding(root, shown, c.heldByTheShownOne ? std::vector{rollout} : std::vector<std::filesystem::path>{});
        // Its descriptor folder cannot be listed.
        write(root, hidden);
        std::ofstream(root.path() / std::to_string(hidden.pid) / "fd") << "";
        std::ofstream(root.path() / std::to_string(hidden.pid) / "status")
            << "Name:\tcodex\nUid:\t" << (c.hiddenIsAnotherUsers ? ::getuid() + 1 : ::getuid()) << "\t0\t0\t0\n";
        EXPECT_EQ(AgentProcesses::codexHolding({rollout}, root.path().string()),
                  std::vector<AgentProcesses::Holders>{c.held});
    }
}
