#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ProcessRunner.h"
#include "ShortcutsLogic.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

class ProcessRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarnwick-runner-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string script(const std::string& name, const std::string& body) {
        auto path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    }

    static double secondsSince(steady_clock::time_point t) {
        return std::chrono::duration<double>(steady_clock::now() - t).count();
    }

    fs::path dir_;
};

TEST_F(ProcessRunnerTest, CollectsBothStreamsAndTheExitStatus) {
    struct Case {
        std::string body;
        ProcessOutput expected;
    } cases[] = {
        {"exit 3", {3, "", ""}},
        {"printf 'out\\n'; printf 'err' >&2", {0, "out\n", "err"}},
        // Bytes that are not UTF-8 come back replaced, in either stream.
        {"printf 'a\\377b\\342\\202'; printf '\\300x' >&2; exit 1",
         {1,
          "a\xEF\xBF\xBD"
          "b\xEF\xBF\xBD",
          "\xEF\xBF\xBDx"}},
        // Standard input is the null device: a reader gets end of file at once.
        {"cat; echo $?", {0, "0\n", ""}},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto path = script("tool" + std::to_string(i++), c.body);
        EXPECT_EQ(ProcessRunner::run(path, {}, 10), c.expected) << c.body;
    }
}

TEST_F(ProcessRunnerTest, PassesArgumentsAsTheyAreWithoutAShell) {
    auto path = script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
    auto out = ProcessRunner::run(path, {"two words", "$(touch pwned)", "'q'", ""}, 10);
    EXPECT_EQ(out.stdoutText, "[two words][$(touch pwned)]['q'][]");
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(ProcessRunnerTest, AMissingOrNonExecutableToolFailsToStart) {
    std::ofstream(dir_ / "plain") << "#!/bin/sh\n";
    for (auto path : {(dir_ / "absent").string(), (dir_ / "plain").string()}) {
        EXPECT_EQ(ProcessRunner::run(path, {}, 10), (ProcessOutput{-1, "", "Couldn\u2019t start Shortcuts"})) << path;
    }
}

TEST_F(ProcessRunnerTest, DrainsALargeStderrWhileStdoutStaysEmptyAndCapsWhatItKeeps) {
    // 50 MB on standard error: the pipe must be drained while nothing comes
    // on standard output, and only the cap is kept.
    auto path = script("flood", "head -c 50000000 /dev/zero | tr '\\0' 'e' >&2; echo end");
    auto out = ProcessRunner::run(path, {}, 60);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.stdoutText, "end\n");
    EXPECT_EQ(out.stderrText.size(), std::size_t{1} << 20);
    EXPECT_EQ(out.stderrText.find_first_not_of('e'), std::string::npos);
}

TEST_F(ProcessRunnerTest, EndsAToolAtItsDeadline) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* stdoutText;
    } cases[] = {
        {"slow", "echo started; sleep 30", SIGTERM, "started\n"},
        // Ignores the polite request: forced after the grace period.
        {"stubborn", "trap '' TERM; echo started; while :; do sleep 0.05; done", SIGKILL, "started\n"},
    };
    for (const auto& c : cases) {
        auto path = script(c.name, c.body);
        auto t0 = steady_clock::now();
        auto out = ProcessRunner::run(path, {}, 0.5, {.killGrace = 0.3});
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.stdoutText, c.stdoutText) << c.name;
        EXPECT_LT(secondsSince(t0), 5.0) << c.name;
    }
}

TEST_F(ProcessRunnerTest, AGrandchildHoldingAPipeDoesNotHoldTheRun) {
    // The tool exits at once but leaves a background child with its pipes;
    // the deadline ends the whole group, and the tool's own status stands.
    auto marker = dir_ / "grandchild-alive";
    auto path = script("forks", "(trap '' TERM; sleep 30; touch '" + marker.string() + "') & echo parent; exit 0");
    auto t0 = steady_clock::now();
    auto out = ProcessRunner::run(path, {}, 0.5, {.killGrace = 0.3});
    EXPECT_LT(secondsSince(t0), 5.0);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.stdoutText, "parent\n");
}

TEST_F(ProcessRunnerTest, TenRunsAtOnceEachGetTheirOwnOutput) {
    auto path = script("echo", "sleep 0.2; echo \"$1\"; echo \"e$1\" >&2; exit $1");
    std::vector<std::future<ProcessOutput>> runs;
    for (int i = 0; i < 10; ++i) {
        runs.push_back(
            std::async(std::launch::async, [&path, i] { return ProcessRunner::run(path, {std::to_string(i)}, 20); }));
    }
    for (int i = 0; i < 10; ++i) {
        auto n = std::to_string(i);
        EXPECT_EQ(runs[i].get(), (ProcessOutput{i, n + "\n", "e" + n + "\n"}));
    }
}

// The application holds its termination signals back in every thread and
// ignores SIGPIPE; what it starts must not inherit either.
TEST_F(ProcessRunnerTest, ChildrenStartWithNoSignalBlockedOrIgnored) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    auto oldPipe = std::signal(SIGPIPE, SIG_IGN);

    const auto report = dir_ / "launched";
    auto path = script("signals", "grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"");
    auto out = ProcessRunner::run(path, {(dir_ / "run").string()}, 10);
    EXPECT_TRUE(ProcessRunner::launchDetached({path, report.string()}));
    EXPECT_FALSE(ProcessRunner::launchDetached({(dir_ / "absent").string()}));
    EXPECT_FALSE(ProcessRunner::launchDetached({}));

    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::signal(SIGPIPE, oldPipe);

    auto t0 = steady_clock::now();
    while (!fs::exists(report) && secondsSince(t0) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& file : {dir_ / "run", report}) {
        std::ifstream in(file);
        std::string blk, ign;
        std::getline(in, blk);
        std::getline(in, ign);
        EXPECT_EQ(blk, "SigBlk:\t0000000000000000") << file;
        ASSERT_TRUE(ign.starts_with("SigIgn:\t")) << file;
        EXPECT_EQ(std::stoull(ign.substr(8), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << file;
    }
    EXPECT_EQ(out.status, 0);
}

TEST(Utf8Repair, ReplacesEachMaximalInvalidSubsequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(repairUtf8(c.in), c.out);
}

TEST(ShortcutsLogic, NamesAreTheTrimmedNonEmptyLines) {
    EXPECT_EQ(ShortcutsLogic::names(" One \r\n\r\n\tTwo\t\n  \nOne\vThree\xC2\x85"
                                    "Four\xE2\x80\xA8"
                                    "Five\rSix"),
              (std::vector<std::string>{"One", "Two", "One", "Three", "Four", "Five", "Six"}));
    EXPECT_TRUE(ShortcutsLogic::names("\n \n").empty());
}

TEST(ShortcutsLogic, FailureLineIsTheFirstStderrLineOrTheStatus) {
    const std::string long121(121, 'x');
    const std::string accents(130, 'a');
    std::string e130;
    for (int i = 0; i < 130; ++i) e130 += "\xC3\xA9";
    struct Case {
        int code;
        std::string err, line;
    } cases[] = {
        {1, "", "Stopped with an error (1)"},
        {2, "  \n second", "Stopped with an error (2)"},
        {1, "\n  first line  \nsecond\n", "first line"},
        {1, long121, std::string(120, 'x')},
        {1, e130, e130.substr(0, 240)},  // 120 characters, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(ShortcutsLogic::failureLine(c.code, c.err), c.line) << c.err;
}

}  // namespace
}  // namespace tarnwick
