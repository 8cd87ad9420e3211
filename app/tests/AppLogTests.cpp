#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "Logging/AppLog.h"
#include "StallingShare.h"
#include "Storage/SupportFolder.h"
#include "TempDataHome.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace tarnwick {
namespace {

// The bytes the process has allocated and not yet freed (what the address
// sanitizer keeps aside after a free does not count).
std::size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

using AppLogTest = test::TempDataHome;

// Reads a file of a megabyte in one call; a byte at a time takes a tenth of a
// second under the sanitizers.
std::string wholeFile(const std::filesystem::path& file) {
    std::error_code missing;
    const auto size = std::filesystem::file_size(file, missing);
    if (missing) return {};
    std::ifstream in(file, std::ios::binary);
    std::string out(size, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

TEST(AppLogLine, DateInBracketsThenMessageThenLineFeed) {
    const Date at = dateFromUnixSeconds(1767323045.75);  // 2026-01-02 03:04:05.75 UTC
    EXPECT_EQ(AppLog::line("hello", at), "[2026-01-02 03:04:05 +0000] hello\n");
    EXPECT_EQ(AppLog::line("", at), "[2026-01-02 03:04:05 +0000] \n");
}

TEST(AppLogLine, ControlCharactersCannotForgeLines) {
    struct Case {
        std::string message;
        std::string written;
    };
    const Case cases[] = {
        {"relaunch while marked locked \xE2\x86\x92 re-locking",
         "relaunch while marked locked \xE2\x86\x92 re-locking"},
        {"a\n[2026-01-01 00:00:00 +0000] forged", "a\\n[2026-01-01 00:00:00 +0000] forged"},
        {"cr\rlf\ntab\t", "cr\\rlf\\ntab\\t"},
        {std::string("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
        {"\x1B[31mred\x7F", "\\x1B[31mred\\x7F"},
        {"next line \xC2\x85 here", "next line \\u0085 here"},  // C1 NEL, valid UTF-8
        {"bad \xFF\xC3 utf8", "bad \\xFF\\xC3 utf8"},           // not UTF-8: escaped byte by byte
        {"overlong \xC0\x8A", "overlong \\xC0\\x8A"},           // an overlong LF stays escaped
        {"back\\slash and \xF0\x9F\x94\x92", "back\\slash and \xF0\x9F\x94\x92"},
    };
    for (const auto& c : cases) {
        const std::string line = AppLog::line(c.message, Date{});
        EXPECT_EQ(line, "[1970-01-01 00:00:00 +0000] " + c.written + "\n") << c.written;
    }
}

TEST_F(AppLogTest, CreatesFolderAndLogOwnerOnlyWhateverTheUmask) {
    ::umask(0);
    AppLog::write("first");
    const auto folder = SupportFolder::path();
    EXPECT_EQ(folder, dataHome() / "app.tarnwick.Tarnwick");
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(AppLog::fileURL()), 0600);
    EXPECT_TRUE(std::regex_match(contents(AppLog::fileURL()),
                                 std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] first\n)")));

    // Delete everything while running: the next line brings both back.
    std::filesystem::remove_all(folder);
    ::umask(0777);
    AppLog::write("after erase");
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(AppLog::fileURL()), 0600);
    EXPECT_NE(contents(AppLog::fileURL()).find("] after erase\n"), std::string::npos);
    EXPECT_EQ(contents(AppLog::fileURL()).find("first"), std::string::npos);

    // A mode the user chose is kept.
    std::filesystem::permissions(AppLog::fileURL(), std::filesystem::perms(0640));
    AppLog::write("again");
    EXPECT_EQ(modeOf(AppLog::fileURL()), 0640);
}

TEST_F(AppLogTest, RotatesOnceTheFileHasReachedOneMillionBytes) {
    struct Case {
        std::size_t size;
        bool rotates;
    };
    for (const Case c : {Case{999'999, false}, Case{1'000'000, true}, Case{1'000'123, true}}) {
        SCOPED_TRACE(c.size);
        const auto log = AppLog::fileURL();
        auto previous = log;
        previous += ".1";
        put(log, std::string(c.size, 'x'));
        put(previous, "older");
        AppLog::write("next");
        const std::string now = contents(log);
        if (c.rotates) {
            EXPECT_EQ(std::filesystem::file_size(previous), c.size);  // the older ".1" is replaced
            EXPECT_TRUE(now.starts_with("[") && now.ends_with("] next\n")) << now.substr(0, 40);
        } else {
            EXPECT_EQ(contents(previous), "older");
            EXPECT_EQ(now.size(), c.size + AppLog::line("next", Date{}).size());
            EXPECT_TRUE(now.ends_with("] next\n"));
        }
    }
}

TEST_F(AppLogTest, ConcurrentWritersAddWholeLines) {
    constexpr int kThreads = 4, kLines = 200;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    AppLog::write("writer " + std::to_string(t) + " line " + std::to_string(i));
            });
        }
    }
    std::istringstream in(contents(AppLog::fileURL()));
    const std::regex whole(R"(\[[^\]]+\] writer \d line \d+)");
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
    EXPECT_EQ(lines, kThreads * kLines);
}

// Programs started side by side (a second start beside the running app) each
// find the full log. However their steps interleave, the full log must end up
// whole as the previous file and every line in the new one, also when each
// program hands its lines to a Writer, as the running program does.
class AppLogProcessesTest : public AppLogTest {
protected:
    void writersAtTheThreshold(bool throughWriter);
};

TEST_F(AppLogProcessesTest, ProcessesWritingAtTheThresholdKeepThePreviousLogWhole) {
    writersAtTheThreshold(false);
}

TEST_F(AppLogProcessesTest, ProcessesHandingTheirLinesToAWriterKeepThePreviousLogWhole) {
    writersAtTheThreshold(true);
}

void AppLogProcessesTest::writersAtTheThreshold(bool throughWriter) {
    constexpr int kTries = 40, kWriters = 6;
    const auto log = AppLog::fileURL();
    auto previous = log;
    previous += ".1";

    // The writers live through every try: each waits for a byte on its own
    // pipe, writes one line and says so on the shared one. Closing its pipe
    // ends a writer, also when an assertion leaves the test early.
    struct Writers {
        std::vector<int> go;
        std::vector<pid_t> pids;
        int done[2] = {-1, -1};
        ~Writers() { stop(); }
        bool stop() {
            for (const int fd : go) ::close(fd);
            go.clear();
            for (const int fd : done)
                if (fd >= 0) ::close(fd);
            done[0] = done[1] = -1;
            bool clean = true;
            for (const pid_t pid : pids) {
                int status = 0;
                clean = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && clean;
            }
            pids.clear();
            return clean;
        }
    } writers;
    auto& go = writers.go;
    int* const done = writers.done;
    ASSERT_EQ(::pipe(done), 0);
    for (int w = 0; w < kWriters; ++w) {
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            for (const int earlier : go) ::close(earlier);
            std::optional<AppLog::Writer> writer;
            if (throughWriter) writer.emplace();
            char byte = 0;
            while (::read(gate[0], &byte, 1) == 1) {
                AppLog::write("writer " + std::to_string(w));
                if (!AppLog::flush(std::chrono::seconds(30))) ::_exit(1);
                if (::write(done[1], &byte, 1) != 1) ::_exit(1);
            }
            writer.reset();
            ::_exit(0);
        }
        ::close(gate[0]);
        go.push_back(gate[1]);
        writers.pids.push_back(pid);
    }
    ::close(done[1]);
    done[1] = -1;

    int previousLost = 0, linesLost = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const std::string full = std::string(AppLog::kRotationBytes - 8, 'x') + "try " + std::to_string(1000 + attempt);
        put(log, full);
        put(previous, "older");
        const char byte = 1;
        for (const int fd : go) ASSERT_EQ(::write(fd, &byte, 1), 1);
        for (int w = 0; w < kWriters; ++w) {
            char reply = 0;
            ASSERT_EQ(::read(done[0], &reply, 1), 1) << "a writer ended early";
        }

        const std::string started = wholeFile(log);
        std::set<std::string> lines;
        std::istringstream in(started);
        for (std::string line; std::getline(in, line);) lines.insert(line.substr(line.find("] ") + 2));
        if (wholeFile(previous) != full) ++previousLost;
        if (lines.size() != kWriters || started.size() != kWriters * AppLog::line("writer 0", Date{}).size())
            ++linesLost;
    }
    EXPECT_TRUE(writers.stop()) << "a writer failed";
    EXPECT_EQ(previousLost, 0) << "tries whose previous file is not the full log, of " << kTries;
    EXPECT_EQ(linesLost, 0) << "tries that lost a line, of " << kTries;
}

// When the full log cannot be moved aside, the line still goes into it.
TEST_F(AppLogTest, AFullLogThatCannotBeMovedStillTakesTheLine) {
    const auto log = AppLog::fileURL();
    auto previous = log;
    previous += ".1";
    const std::string full(AppLog::kRotationBytes, 'x');
    put(log, full);
    put(previous / "in the way", "a folder where the previous file goes cannot be replaced");
    AppLog::write("kept");
    const std::string now = wholeFile(log);
    EXPECT_TRUE(now.starts_with(full) && now.ends_with("] kept\n")) << now.size() << " bytes";
}

// A writer stopped while it holds the lock (in a debugger, say) must not
// stall every other caller, the GUI thread among them: the line goes out
// without the lock, and the full file is left for a later line to move.
TEST_F(AppLogTest, AHeldLockDelaysALineButNeverLosesOrBlocksIt) {
    const auto log = AppLog::fileURL();
    auto previous = log;
    previous += ".1";
    const std::string full(AppLog::kRotationBytes, 'x');
    put(log, full);
    put(previous, "older");
    const int holder = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    auto written = std::async(std::launch::async, [] { AppLog::write("while held"); });
    const bool returned = written.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ::close(holder);  // lets a writer that waits without end finish, so the test can end
    written.wait();
    EXPECT_TRUE(returned) << "the line waited for the lock without end";
    const std::string now = wholeFile(log);
    EXPECT_TRUE(now.starts_with(full) && now.ends_with("] while held\n")) << now.size() << " bytes";
    EXPECT_EQ(wholeFile(previous), "older");
}

// Another process that took the log's lock and was stopped inside it (a
// second start held in a debugger). Continuing it lets it end, which drops
// the lock.
class StoppedHolder {
public:
    explicit StoppedHolder(const std::filesystem::path& log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // Without waiting for a writer, should the log be a FIFO.
            const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            ::raise(SIGSTOP);
            ::_exit(0);
        }
        int status = 0;
        stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    ~StoppedHolder() { release(); }
    bool stopped() const { return stopped_; }
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool stopped_ = false;
};

std::vector<std::string> messagesIn(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] ") + 2));
    return out;
}

// The running program hands its lines to a Writer: with another process
// stopped while it holds the log's lock, the GUI thread and a worker each log
// and neither is held. Their lines wait for the lock rather than slip past a
// rotation, and land whole, each thread's in its order, once it is free; the
// lines logged right after it is free go behind those still waiting.
TEST_F(AppLogTest, AStoppedHolderOfTheLockHoldsNoCallerAndLosesNoLine) {
    constexpr int kLines = 20;
    const auto log = AppLog::fileURL();
    put(log, "");
    StoppedHolder holder(log);
    ASSERT_TRUE(holder.stopped());
    AppLog::Writer writer;

    const auto logBoth = [](int from, int to) {
        std::jthread worker([from, to] {
            for (int i = from; i < to; ++i) AppLog::write("worker " + std::to_string(i));
        });
        for (int i = from; i < to; ++i) AppLog::write("gui " + std::to_string(i));
    };
    const auto start = std::chrono::steady_clock::now();
    logBoth(0, kLines);
    const auto took = std::chrono::steady_clock::now() - start;
    // A caller that waited for the lock would take a second a line.
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms for " << kLines << " lines";
    EXPECT_EQ(contents(log), "") << "a line went past the held lock";

    holder.release();
    logBoth(kLines, 2 * kLines);
    ASSERT_TRUE(AppLog::flush(std::chrono::seconds(30)));
    std::vector<std::string> gui, work;
    for (const auto& m : messagesIn(contents(log))) (m.starts_with("gui ") ? gui : work).push_back(m);
    ASSERT_EQ(gui.size(), std::size_t{2 * kLines});
    ASSERT_EQ(work.size(), std::size_t{2 * kLines});
    for (int i = 0; i < 2 * kLines; ++i) {
        EXPECT_EQ(gui[i], "gui " + std::to_string(i));
        EXPECT_EQ(work[i], "worker " + std::to_string(i));
    }
}

// Whether the thread `tid` of this process is asleep (in the kernel, waiting).
bool asleep(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && (stat[end + 2] == 'S' || stat[end + 2] == 'D');
}

// The log's folder on a share that stops answering one thread: a worker is
// stopped inside its call while the GUI thread (the one that made the Writer)
// logs: opening the log to write its line, or moving the full log aside,
// before and after it has the file's lock to itself. Each of the GUI thread's
// calls returns while the worker is still stopped, with its line in the file
// (in the full log, the one being moved aside). A second worker that logs
// meanwhile also has its line in the file when its call returns, whether it
// went in beside the stopped one or waited for its move.
TEST_F(AppLogTest, TheGuiThreadNeverWaitsForAnotherThread) {
    using Call = test::StallingShare::Call;
    struct Case {
        const char* what;
        Call call;
        bool full;
    };
    constexpr int kLines = 5;
    const Case cases[] = {
        {"a worker stopped opening the log", Call::openForWriting, false},
        {"a worker stopped as it starts to move the full log aside", Call::openForReading, true},
        {"a worker stopped moving the full log aside, its lock taken", Call::statAfterOpenForReading, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto backing = root() / ("share " + std::to_string(++n));
        std::filesystem::create_directories(backing);
        std::filesystem::create_directories(dataHome());
        test::StallingShare share(backing, dataHome());
        if (!share.mounted()) GTEST_SKIP() << "no FUSE file system could be mounted";
        const auto log = AppLog::fileURL();
        auto previous = log;
        previous += ".1";
        const std::string full = c.full ? std::string(AppLog::kRotationBytes, 'x') : "";
        put(log, full);
        const auto inTheFiles = [&](const std::string& message) {
            const std::string line = "] " + message + "\n";
            return wholeFile(log).find(line) != std::string::npos ||
                   wholeFile(previous).find(line) != std::string::npos;
        };

        AppLog::Writer writer;
        std::promise<void> go;
        std::atomic<pid_t> workerTid{0};
        std::jthread worker([&workerTid, started = go.get_future()] {
            workerTid = static_cast<pid_t>(::gettid());
            started.wait();
            AppLog::write("worker");
        });
        while (workerTid == 0) std::this_thread::yield();
        share.stall(c.call, workerTid);
        go.set_value();
        ASSERT_TRUE(share.waitForStalled(std::chrono::seconds(30))) << "the worker's call never reached the share";

        std::vector<std::string> notFound;
        for (int i = 0; i < kLines; ++i) {
            const std::string message = "gui " + std::to_string(i);
            AppLog::write(message);
            if (!inTheFiles(message)) notFound.push_back(message);
        }
        const bool stillStopped = share.stalling();

        std::atomic<pid_t> otherTid{0};
        std::atomic<bool> otherReturned{false}, otherFound{false};
        std::jthread other([&] {
            otherTid = static_cast<pid_t>(::gettid());
            AppLog::write("other worker");
            otherFound = inTheFiles("other worker");
            otherReturned = true;
        });
        // Until it waits (or has returned), so that it meets the stopped worker.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!otherReturned && !(otherTid != 0 && asleep(otherTid)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        share.release();
        worker.join();
        other.join();
        EXPECT_TRUE(stillStopped) << "the GUI thread waited for the stopped worker";
        EXPECT_TRUE(notFound.empty()) << "the GUI thread's call returned before its line was in the file: "
                                      << notFound.front();
        EXPECT_TRUE(otherFound) << "another worker's call returned before its line was in the file";

        ASSERT_TRUE(AppLog::flush(std::chrono::seconds(30)));
        std::vector<std::string> gui;
        for (int i = 0; i < kLines; ++i) gui.push_back("gui " + std::to_string(i));
        const auto lines = messagesIn(wholeFile(log));
        if (c.full) {
            // Moved aside with the GUI thread's lines at its end; the workers'
            // lines start the new file.
            const std::string before = wholeFile(previous);
            EXPECT_TRUE(before.starts_with(full)) << before.size() << " bytes";
            EXPECT_EQ(messagesIn(before.substr(std::min(before.size(), full.size()))), gui);
            EXPECT_EQ(std::multiset(lines.begin(), lines.end()),
                      (std::multiset<std::string>{"worker", "other worker"}));
        } else {
            ASSERT_EQ(lines.size(), gui.size() + 2) << wholeFile(log);
            EXPECT_EQ(std::vector(lines.begin(), lines.begin() + kLines), gui);
            EXPECT_EQ(std::multiset(lines.begin() + kLines, lines.end()),
                      (std::multiset<std::string>{"worker", "other worker"}));
        }
    }
}

// A quit while the lock is still held: the Writer goes within its bound, and
// the lines it held are in the file, in order, without the lock.
TEST_F(AppLogTest, AQuitWhileTheLockIsHeldWritesTheWaitingLinesInTime) {
    const auto log = AppLog::fileURL();
    put(log, "");
    StoppedHolder holder(log);
    ASSERT_TRUE(holder.stopped());
    auto writer = std::make_unique<AppLog::Writer>();
    for (int i = 0; i < 5; ++i) AppLog::write("before quit " + std::to_string(i));

    const auto start = std::chrono::steady_clock::now();
    auto quit = std::async(std::launch::async, [&writer] { writer.reset(); });
    const bool ended = quit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - start;
    holder.release();  // lets a quit that waits without end finish, so the test can end
    quit.wait();
    EXPECT_TRUE(ended) << "the quit waited for the lock without end";
    EXPECT_LT(took, AppLog::Writer::kQuitBound + std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto lines = messagesIn(contents(log));
    ASSERT_EQ(lines.size(), 5u) << contents(log);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i], "before quit " + std::to_string(i));

    // With the Writer gone, lines go out on the caller's thread again.
    AppLog::write("after quit");
    EXPECT_TRUE(contents(log).ends_with("] after quit\n"));
}

// A copy of this process running `body`, which may report on the pipe whose
// writing end it is given; it ends when the body returns. Killed and reaped
// when the object goes, so a child that hangs never outlives its test.
class Forked {
public:
    explicit Forked(const std::function<void(int report)>& body) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            body(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        report_ = fds[0];
    }
    ~Forked() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) ::close(report_);
    }
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The report, read until the child closes the pipe (its end) or `atMost`
    // bytes came; nothing when that takes longer than `limit`.
    std::optional<std::string> report(std::chrono::milliseconds limit, std::size_t atMost = std::string::npos) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string out;
        while (out.size() < atMost) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{report_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[256];
            const ssize_t n = ::read(report_, buf, std::min(sizeof buf, atMost - out.size()));
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // How it ended (a wait status).
    int wait() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

// The program crashes (an abort) or is killed (a watchdog's SIGKILL) right
// after it logged, with nothing else holding the file: every line it logged
// is in the file, from one thread or from several at once.
TEST_F(AppLogTest, ACrashRightAfterTheCallsKeepsEveryLine) {
    enum class End { abort, kill };
    struct Case {
        End end;
        int threads, lines;
    };
    const Case cases[] = {{End::abort, 1, 1}, {End::abort, 1, 20}, {End::abort, 4, 50},
                          {End::kill, 1, 1},  {End::kill, 1, 20},  {End::kill, 4, 50}};
    constexpr int kTries = 10;
    const auto log = AppLog::fileURL();
    for (const Case& c : cases) {
        SCOPED_TRACE((c.end == End::abort ? "abort after " : "SIGKILL after ") + std::to_string(c.threads) + " x " +
                     std::to_string(c.lines) + " lines");
        int lost = 0;
        for (int attempt = 0; attempt < kTries; ++attempt) {
            std::filesystem::remove(log);
            Forked program([&c](int logged) {
                ::prctl(PR_SET_DUMPABLE, 0);  // no core to write
                AppLog::Writer writer;        // as the program runs
                {
                    std::vector<std::jthread> threads;
                    for (int t = 0; t < c.threads; ++t) {
                        threads.emplace_back([&c, t] {
                            for (int i = 0; i < c.lines; ++i)
                                AppLog::write("thread " + std::to_string(t) + " line " + std::to_string(i));
                        });
                    }
                }
                if (c.end == End::abort) std::abort();
                const char byte = 1;
                if (::write(logged, &byte, 1) != 1) ::_exit(1);
                for (;;) ::pause();
            });
            ASSERT_TRUE(program.started());
            if (c.end == End::kill) {
                ASSERT_TRUE(program.report(std::chrono::seconds(60), 1)) << "the program never said it logged";
                ::kill(program.pid(), SIGKILL);
            }
            const int status = program.wait();
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (c.end == End::abort ? SIGABRT : SIGKILL))
                << "wait status " << status;

            const auto found = messagesIn(contents(log));
            const std::set<std::string> distinct(found.begin(), found.end());
            bool whole = found.size() == distinct.size() && found.size() == std::size_t(c.threads * c.lines);
            for (int t = 0; t < c.threads && whole; ++t)
                for (int i = 0; i < c.lines && whole; ++i)
                    whole = distinct.contains("thread " + std::to_string(t) + " line " + std::to_string(i));
            lost += !whole;
        }
        EXPECT_EQ(lost, 0) << "tries that lost a line, of " << kTries;
    }
}

// The program is killed (a watchdog's SIGKILL) at a random moment while its
// GUI thread (the one that made the Writer) and three others log back to
// back, the log reaching its size limit and moving aside on the way: every
// line whose call had returned is in the log or the previous one, the GUI
// thread's included. Each thread counts its returned calls in memory the test
// shares with the program, and the kill comes once a number of them drawn at
// random have returned.
TEST_F(AppLogTest, AKillDuringBurstsKeepsEveryReturnedLine) {
    constexpr int kTries = 200, kThreads = 4, kLines = 200;  // thread 0 is the GUI thread
    struct Returned {
        std::atomic<int> lines[kThreads];
    };
    void* shared = ::mmap(nullptr, sizeof(Returned), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    struct Unmap {
        void* at;
        ~Unmap() { ::munmap(at, sizeof(Returned)); }
    } unmap{shared};
    auto* returned = new (shared) Returned{};
    const auto log = AppLog::fileURL();
    auto previous = log;
    previous += ".1";
    // A hundred lines or so short of the limit: a file with a hole, so that a
    // try writes no megabyte of its own.
    const auto fillNearlyFull = [&log] {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool filled = fd >= 0 && ::pwrite(fd, "\n", 1, AppLog::kRotationBytes - 4'000) == 1;
        if (fd >= 0) ::close(fd);
        return filled;
    };
    ASSERT_TRUE(SupportFolder::ensureExists());
    const auto message = [](int t, int i) { return "thread " + std::to_string(t) + " line " + std::to_string(i); };
    std::mt19937 random(20261217);
    int guiLost = 0, othersLost = 0, guiLinesBeforeKills = 0, moved = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::filesystem::remove(previous);
        ASSERT_TRUE(fillNearlyFull());
        for (auto& n : returned->lines) n = 0;
        Forked program([&](int) {
            ::prctl(PR_SET_DUMPABLE, 0);  // no core to write
            AppLog::Writer writer;        // as the program runs
            const auto burst = [&](int t) {
                for (int i = 0; i < kLines; ++i) {
                    AppLog::write(message(t, i));
                    returned->lines[t] = i + 1;
                }
            };
            std::vector<std::jthread> threads;
            for (int t = 1; t < kThreads; ++t) threads.emplace_back(burst, t);
            burst(0);
            for (;;) ::pause();
        });
        ASSERT_TRUE(program.started());
        const int killAfter = std::uniform_int_distribution<int>(1, kThreads * kLines - 1)(random);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const auto total = [&] {
            int sum = 0;
            for (const auto& n : returned->lines) sum += n;
            return sum;
        };
        while (total() < killAfter && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        ::kill(program.pid(), SIGKILL);
        const int status = program.wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
        ASSERT_GE(total(), killAfter) << "the program did not log";

        auto found = messagesIn(wholeFile(previous));
        for (auto& m : messagesIn(wholeFile(log))) found.push_back(std::move(m));
        const std::set<std::string> distinct(found.begin(), found.end());
        EXPECT_EQ(found.size(), distinct.size()) << "a line went in twice";
        guiLinesBeforeKills += returned->lines[0];
        moved += std::filesystem::exists(previous);
        for (int t = 0; t < kThreads; ++t) {
            bool whole = true;
            for (int i = 0; i < returned->lines[t] && whole; ++i) whole = distinct.contains(message(t, i));
            if (!whole) ++(t == 0 ? guiLost : othersLost);
        }
    }
    EXPECT_EQ(guiLost, 0) << "tries that lost a returned line of the GUI thread, of " << kTries;
    EXPECT_EQ(othersLost, 0) << "lines of other threads lost, counted per thread and try, of " << kTries;
    EXPECT_GT(guiLinesBeforeKills, 0) << "no kill came while the GUI thread logged";
    EXPECT_GT(moved, kTries / 2) << "tries whose log was moved aside before the kill";
}

std::string floodLine(int i) {
    return "flood " + std::to_string(i) + " " + std::string(180, 'p');
}

// A flood while another process holds the file: what waits stays within its
// bound, so the first lines land once the lock is free, in order, followed by
// one line that counts the ones dropped; after that, lines go straight in.
TEST_F(AppLogTest, AFloodWhileTheFileIsHeldKeepsTheFirstLinesAndCountsTheRest) {
    constexpr int kLines = 10'000;  // 2 MB of lines, more than the bound holds
    const auto log = AppLog::fileURL();
    put(log, "");
    StoppedHolder holder(log);
    ASSERT_TRUE(holder.stopped());
    AppLog::Writer writer;
    for (int i = 0; i < kLines; ++i) AppLog::write(floodLine(i));
    holder.release();
    ASSERT_TRUE(AppLog::flush(std::chrono::seconds(30)));

    const auto lines = messagesIn(contents(log));
    ASSERT_GE(lines.size(), 2u);
    const std::size_t kept = lines.size() - 1;
    std::size_t waited = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        ASSERT_EQ(lines[i], floodLine(static_cast<int>(i)));
        waited += AppLog::line(lines[i], Date{}).size() + AppLog::kWaitingCostPerLine;
    }
    EXPECT_LE(waited, AppLog::kMaxWaitingBytes);
    EXPECT_GT(waited + AppLog::line(floodLine(static_cast<int>(kept)), Date{}).size() + AppLog::kWaitingCostPerLine,
              AppLog::kMaxWaitingBytes)
        << "lines were dropped while there was room";
    EXPECT_EQ(lines.back(),
              "log: " + std::to_string(kLines - kept) + " lines dropped while the log file was not taking lines");

    AppLog::write("after");
    EXPECT_TRUE(contents(log).ends_with("] after\n"));
}

// The log's path is a FIFO that takes no lines: nobody opens it, or a reader
// that holds the file's lock (a second start stopped in a debugger) never
// reads (a stand-in for a hung network home). A program that logs a flood
// of lines is held by none of them, grows by no more than the bound on what
// waits, and its Writer ends within its bound.
TEST_F(AppLogTest, AFileThatTakesNoLinesHoldsNoCallerAndNoMoreMemoryThanTheBound) {
    constexpr int kLines = 30'000;  // 6 MB, six times the bound
    struct Case {
        const char* what;
        bool heldByReader;
    };
    for (const Case c : {Case{"nobody reads", false}, Case{"a stopped reader holds its lock", true}}) {
        SCOPED_TRACE(c.what);
        const auto log = AppLog::fileURL();
        std::filesystem::remove(log);
        ASSERT_TRUE(SupportFolder::ensureExists());
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        std::optional<StoppedHolder> holder;
        if (c.heldByReader) {
            holder.emplace(log);
            ASSERT_TRUE(holder->stopped());
        }
        Forked program([](int report) {
            auto writer = std::make_unique<AppLog::Writer>();
            const std::size_t before = allocatedBytes();
            std::size_t peak = before;
            for (int i = 0; i < kLines; ++i) {
                AppLog::write(floodLine(i));
                if (i % 128 == 0) peak = std::max(peak, allocatedBytes());
            }
            peak = std::max(peak, allocatedBytes());
            const auto start = std::chrono::steady_clock::now();
            writer.reset();
            const auto took = std::chrono::steady_clock::now() - start;
            ::dprintf(report, "%zu %lld", peak - before,
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        });
        ASSERT_TRUE(program.started());
        const auto report = program.report(std::chrono::seconds(120));
        ASSERT_TRUE(report) << "a call or the Writer's end was held by the FIFO";
        std::size_t grew = 0;
        long long endMs = 0;
        ASSERT_EQ(std::sscanf(report->c_str(), "%zu %lld", &grew, &endMs), 2) << *report;
        const int status = program.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        // Beside what waits: the line being built, the count of dropped ones.
        EXPECT_LE(grew, AppLog::kMaxWaitingBytes + 256 * 1024) << "bytes";
        EXPECT_LT(endMs, (AppLog::Writer::kQuitBound + std::chrono::milliseconds(500)).count()) << "ms";
        std::printf("[ %s: grew by %zu bytes, the Writer ended in %lld ms ]\n", c.what, grew, endMs);
    }
}

}  // namespace
}  // namespace tarnwick
