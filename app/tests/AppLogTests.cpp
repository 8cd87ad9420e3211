#include <regex>
#include <thread>
#include <vector>

#include "Logging/AppLog.h"
#include "Storage/SupportFolder.h"
#include "TempDataHome.h"

namespace tarnwick {
namespace {

using AppLogTest = test::TempDataHome;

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

}  // namespace
}  // namespace tarnwick
