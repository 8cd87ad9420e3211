#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Controls/ShortcutsRunner.h"
#include "Logging/AppLog.h"
#include "TempDataHome.h"
#include "memory/MemoryDefaults.h"

namespace tarnwick::test {
namespace {

using Shortcut = LauncherStatus::Shortcut;

// A stand-in for the shortcuts tool: for the arguments a b c it prints the
// files a_b_c.out and a_b_c.err of its folder and exits with a_b_c.status
// (0 when absent); every call is appended to "calls", one argument a line.
constexpr const char* kTool = R"(#!/bin/sh
d=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done >> "$d/calls"; echo -- >> "$d/calls"
k=$(printf '%s_' "$@")
[ -f "$d/$k.out" ] && cat "$d/$k.out"
[ -f "$d/$k.err" ] && cat "$d/$k.err" >&2
[ -f "$d/$k.status" ] && exit $(cat "$d/$k.status")
exit 0
)";

class ShortcutsRunnerTest : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        tool = root() / "tools" / "shortcuts";
        put(tool, kTool);
        ::chmod(tool.c_str(), 0755);
    }
    void answer(const std::string& key, const std::string& out, const std::string& err = "", int status = 0) {
        put(tool.parent_path() / (key + "_.out"), out);
        put(tool.parent_path() / (key + "_.err"), err);
        put(tool.parent_path() / (key + "_.status"), std::to_string(status));
    }
    std::string calls() { return contents(tool.parent_path() / "calls"); }

    std::optional<std::string> runAndWait(ShortcutsRunner& runner, const std::string& name) {
        bool finished = false;
        std::optional<std::string> result;
        runner.run(name, [&](std::optional<std::string> r) {
            finished = true;
            result = std::move(r);
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
        return result;
    }
    void refreshAndWait(ShortcutsRunner& runner) {
        bool finished = false;
        runner.refreshLibrary([&] { finished = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
    }
    static int logCount(const std::string& text) {
        std::ifstream in(AppLog::fileURL());
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.ends_with("] " + text);
        return n;
    }

    MemoryDefaults defaults;
    std::filesystem::path tool;
};

TEST_F(ShortcutsRunnerTest, WithoutTheToolNothingRunsAndNothingIsRecorded) {
    ::chmod(tool.c_str(), 0644);
    defaults.setValue(ShortcutsRunner::kExposedKey, nlohmann::json::array({{{"name", "Lights"}}}));
    ShortcutsRunner runner(defaults, tool.string());
    EXPECT_FALSE(runner.isAvailable());
    QSignalSpy changed(&runner, &ShortcutsRunner::changed);
    EXPECT_EQ(runAndWait(runner, "Lights"), "Shortcuts need the direct download of Tarnwick");
    refreshAndWait(runner);
    EXPECT_FALSE(runner.isLoadingLibrary());
    EXPECT_TRUE(runner.library().empty());
    EXPECT_EQ(runner.libraryError(), std::nullopt);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(calls(), "");
}

TEST_F(ShortcutsRunnerTest, RunsOnlyAnExposedNameAsOneArgument) {
    const std::string name = "Lights; rm -rf $HOME 'x'";
    ShortcutsRunner runner(defaults, tool.string());
    runner.setExposed({name, "Home"}, true);

    EXPECT_EQ(runAndWait(runner, "lights"), "Not on the list");
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(logCount("shortcuts: run requested from iPhone"), 0);

    EXPECT_EQ(runAndWait(runner, name), std::nullopt);
    EXPECT_EQ(calls(), "run\n" + name + "\n--\n");
    EXPECT_EQ(logCount("shortcuts: run requested from iPhone"), 1);

    answer("run_" + name, "", "\n  The shortcut failed.  \nmore\n", 4);
    EXPECT_EQ(runAndWait(runner, name), "The shortcut failed.");
    answer("run_" + name, "", "", 2);
    EXPECT_EQ(runAndWait(runner, name), "Stopped with an error (2)");
}

TEST_F(ShortcutsRunnerTest, RefreshListsTheLibraryWithTheFolderNamedLast) {
    answer("list", "Alpha\r\n\r\n  Beta \nGamma\nAlpha\n");
    answer("list_--folders", "Work\nHome\n");
    answer("list_--folder-name_Work", "Alpha\nBeta\n");
    answer("list_--folder-name_Home", "Beta\n", "", 1);  // its status is not looked at
    ShortcutsRunner runner(defaults, tool.string());
    refreshAndWait(runner);
    EXPECT_EQ(runner.library(),
              (std::vector<Shortcut>{{"Alpha", "Work"}, {"Beta", "Home"}, {"Gamma", std::nullopt}, {"Alpha", "Work"}}));
    EXPECT_EQ(runner.libraryError(), std::nullopt);
    EXPECT_FALSE(runner.isLoadingLibrary());

    // A failing full listing keeps the library and records its first line.
    answer("list", "", "  No access \nsecond\n", 1);
    refreshAndWait(runner);
    EXPECT_EQ(runner.libraryError(), "No access");
    EXPECT_EQ(runner.library().size(), 4u);

    // A failing folder listing still gives the library, without folders.
    answer("list", "Delta\n");
    answer("list_--folders", "", "", 1);
    refreshAndWait(runner);
    EXPECT_EQ(runner.library(), (std::vector<Shortcut>{{"Delta", std::nullopt}}));
    EXPECT_EQ(runner.libraryError(), std::nullopt);
}

TEST_F(ShortcutsRunnerTest, ASecondRefreshWhileOneRunsReturnsAtOnce) {
    put(tool.parent_path() / "list_.out", "A\n");
    ShortcutsRunner runner(defaults, tool.string());
    runner.refreshLibrary();
    EXPECT_TRUE(runner.isLoadingLibrary());
    bool second = false;
    runner.refreshLibrary([&] { second = true; });
    EXPECT_TRUE(second);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !runner.isLoadingLibrary(); }, 10000));
    const auto all = calls();
    EXPECT_EQ(all, "list\n--\nlist\n--folders\n--\n");  // each listing once
}

TEST_F(ShortcutsRunnerTest, ExposureIsStoredAndReplacedByName) {
    int changes = 0;
    {
        ShortcutsRunner runner(defaults, tool.string());
        runner.onChange = [&] { ++changes; };
        runner.setExposed({"A", "F1"}, true);
        runner.setExposed({"B"}, true);
        runner.setExposed({"A", "F2"}, true);
        runner.setExposed({"Z"}, false);
        EXPECT_TRUE(runner.isExposed("A"));
        EXPECT_FALSE(runner.isExposed("a"));
    }
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(*defaults.value(ShortcutsRunner::kExposedKey),
              nlohmann::json::parse(R"([{"name":"B"},{"folder":"F2","name":"A"}])"));
    ShortcutsRunner reloaded(defaults, tool.string());
    EXPECT_EQ(reloaded.exposed(), (std::vector<Shortcut>{{"B"}, {"A", "F2"}}));

    for (auto bad : {nlohmann::json("text"), nlohmann::json::array({{{"folder", "x"}}})}) {
        defaults.setValue(ShortcutsRunner::kExposedKey, bad);
        EXPECT_TRUE(ShortcutsRunner(defaults, tool.string()).exposed().empty()) << bad;
    }
}

// A shortcut that ignores SIGTERM and leaves a grandchild doing the same.
constexpr const char* kStubbornTool = R"(#!/bin/sh
d=$(dirname "$0")
trap '' TERM
sleep 300 &
echo $$ $! > "$d/pids.tmp"
mv "$d/pids.tmp" "$d/pids"
wait
)";

bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The state follows the command's closing parenthesis; a zombie has ended.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST_F(ShortcutsRunnerTest, QuittingEndsARunningShortcutAndItsThread) {
    put(tool, kStubbornTool);
    std::size_t threadsWhileRunning = 0;
    bool answered = false;
    pid_t shell = 0, grandchild = 0;
    {
        ShortcutsRunner runner(defaults, tool.string());
        runner.setExposed({"Slow"}, true);
        runner.run("Slow", [&](std::optional<std::string>) { answered = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(tool.parent_path() / "pids"); }, 10000));
        std::istringstream(contents(tool.parent_path() / "pids")) >> shell >> grandchild;
        ASSERT_GT(shell, 0);
        ASSERT_GT(grandchild, 0);
        threadsWhileRunning = threadCount();
    }
    // Gone with the runner: the tool, what it started, and the thread.
    EXPECT_TRUE(processEnded(shell));
    EXPECT_TRUE(QTest::qWaitFor([&] { return processEnded(grandchild); }, 5000));
    EXPECT_EQ(threadCount(), threadsWhileRunning - 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace tarnwick::test
