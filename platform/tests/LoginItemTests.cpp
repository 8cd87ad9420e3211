#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ChildProcesses.h"
#include "TempFolder.h"
#include "UniqueFd.h"
#include "linux/SystemdUserUnitLoginItem.h"
#include "linux/XdgAutostartLoginItem.h"

namespace tarnwick {
namespace {

TEST(XdgAutostartLoginItem, RegisterWritesAnEntryAndUnregisterRemovesIt) {
    test::TempFolder tmp;
    auto entry = tmp.path() / "autostart" / "app.tarnwick.Tarnwick.desktop";
    XdgAutostartLoginItem item(entry, "/opt/tarnwick/Tarnwick");
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    std::ifstream in(entry);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find("\nExec=\"/opt/tarnwick/Tarnwick\"\n"), std::string::npos) << text;
    item.unregisterItem();
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
}

TEST(XdgAutostartLoginItem, ExecQuotingKeepsShellCharactersLiteral) {
    struct Case {
        const char* path;
        const char* exec;
    };
    for (auto c :
         {Case{"/a b/T", R"("/a b/T")"}, Case{"/x$y/T", R"("/x\\$y/T")"}, Case{"/x`y/T", R"("/x\\`y/T")"},
          Case{"/x\"y/T", R"("/x\\"y/T")"}, Case{"/x\\y/T", R"("/x\\\\y/T")"}, Case{"/50%/T", R"("/50%%/T")"}}) {
        EXPECT_EQ(XdgAutostartLoginItem::execValue(c.path), c.exec) << c.path;
    }
    EXPECT_THROW(XdgAutostartLoginItem::execValue("/a\nExec=evil"), std::invalid_argument);
}

TEST(XdgAutostartLoginItem, AnUnknownProgramLocationIsRefused) {
    test::TempFolder tmp;
    XdgAutostartLoginItem item(tmp.path() / "a.desktop", "Tarnwick");
    EXPECT_THROW(item.registerItem(), std::runtime_error);
}

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SystemdUserUnitLoginItem, RegisterWritesAnEnabledRestartingUnitAndUnregisterRemovesIt) {
    test::TempFolder tmp;
    int reloads = 0;
    SystemdUserUnitLoginItem item(tmp.path(), "/opt/tarnwick/Tarnwick", [&] { ++reloads; });
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    EXPECT_EQ(reloads, 1);

    const std::string unit = readAll(tmp.path() / "systemd/user/app.tarnwick.Tarnwick.service");
    for (const char* line : {"\nExecStart=:\"/opt/tarnwick/Tarnwick\"\n", "\nRestart=on-failure\n", "\nRestartSec=0\n",
                             "\nWantedBy=graphical-session.target\n", "\nPartOf=graphical-session.target\n",
                             "\nWatchdogSec=2\n", "\nWatchdogSignal=SIGKILL\n", "\nNotifyAccess=main\n",
                             // The watchdog runs from the program's "ready", and a hung start or
                             // stop ends in seconds, not in systemd's default 90.
                             "\nType=notify\n", "\nTimeoutStartSec=20\n", "\nTimeoutStopSec=5\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << "\n" << unit;
    // A lock killed over and over is restarted every time: the start limit is
    // off, and it belongs to [Unit] (systemd ignores it in [Service]).
    const auto service = unit.find("\n[Service]\n");
    const auto noLimit = unit.find("\nStartLimitIntervalSec=0\n");
    EXPECT_LT(noLimit, service) << unit;
    EXPECT_EQ(unit.find("StartLimitBurst"), std::string::npos) << unit;
    // What `systemctl --user enable` would have made.
    // Only a start that can never succeed is not retried; a cut display
    // connection ends with 1 and must bring the lock back.
    EXPECT_NE(unit.find("\nRestartPreventExitStatus=" + std::to_string(kExitStatusStartRefused) + "\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(kExitStatusStartRefused, 1);
    EXPECT_EQ(std::filesystem::read_symlink(
                  tmp.path() / "systemd/user/graphical-session.target.wants/app.tarnwick.Tarnwick.service"),
              "../app.tarnwick.Tarnwick.service");
    const std::string entry = readAll(tmp.path() / "autostart/app.tarnwick.Tarnwick.desktop");
    EXPECT_NE(entry.find("\nExec=systemctl --user start app.tarnwick.Tarnwick.service\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nX-systemd-skip=true\n"), std::string::npos) << entry;

    item.registerItem();  // again: replaces, does not fail on the existing link
    item.unregisterItem();
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_FALSE(std::filesystem::exists(item.unitFile()));
    EXPECT_FALSE(std::filesystem::exists(item.autostartEntry()));
    EXPECT_FALSE(std::filesystem::is_symlink(item.startLink()));
    EXPECT_EQ(reloads, 3);
}

TEST(SystemdUserUnitLoginItem, ExecStartNamesExactlyTheProgramOrIsRefused) {
    struct Case {
        const char* path;
        const char* exec;  // nullptr: refused
    };
    for (auto c :
         {Case{"/a b/T", R"(:"/a b/T")"}, Case{"/50%h/T", R"(:"/50%%h/T")"}, Case{"/x$HOME/T", R"(:"/x$HOME/T")"},
          Case{"/a;b/T", R"(:"/a;b/T")"}, Case{"/T\u00e4rn/T", ":\"/T\u00e4rn/T\""},
          Case{"/a\nExecStart=/evil", nullptr}, Case{"/a\"b/T", nullptr}, Case{"/a'b/T", nullptr},
          Case{"/a\\b/T", nullptr}, Case{"/a\xff/T", nullptr}, Case{"T", nullptr}}) {
        if (c.exec) {
            EXPECT_EQ(SystemdUserUnitLoginItem::execStartValue(c.path), c.exec) << c.path;
        } else {
            EXPECT_THROW(SystemdUserUnitLoginItem::execStartValue(c.path), std::invalid_argument) << c.path;
        }
    }
    test::TempFolder tmp;
    SystemdUserUnitLoginItem item(tmp.path(), "/a\nb", {});
    EXPECT_THROW(item.registerItem(), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(item.startLink())) << "nothing half-written";
}

// systemd's own parser reads the unit we write, resolves its specifiers and
// checks that the program it names exists: a wrong quote would name another
// file. The program's folder holds a space, "$", "%", ";" and a non-ASCII letter.
TEST(SystemdUserUnitLoginItem, SystemdAcceptsTheUnitAndFindsTheProgram) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    test::TempFolder tmp;
    auto folder = tmp.path() / "Pro gram $HOME %h ; T\u00e4rnwick";
    std::filesystem::create_directories(folder);
    auto program = folder / "Tarnwick";
    std::filesystem::copy_file("/bin/true", program);
    std::filesystem::create_directories(tmp.path() / "runtime");
    std::filesystem::permissions(tmp.path() / "runtime", std::filesystem::perms::owner_all);

    SystemdUserUnitLoginItem item(tmp.path() / "config", program, {});
    item.registerItem();

    auto out = UniquePipe::open();
    ASSERT_TRUE(out);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out->write.get(), 1);
        ::dup2(out->write.get(), 2);
        ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "runtime").c_str(), 1);
        ::execl("/usr/bin/systemd-analyze", "systemd-analyze", "verify", "--user", item.unitFile().c_str(), nullptr);
        ::_exit(127);
    }
    out->write.reset();
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(out->read.get(), buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_EQ(said, "") << "systemd found fault with the unit";
}

}  // namespace
}  // namespace tarnwick
