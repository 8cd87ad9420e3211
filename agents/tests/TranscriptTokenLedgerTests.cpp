#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "ClaudeUsageEstimate.h"
#include "TestSupport.h"
#include "TranscriptTokenLedger.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

Date utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

std::string usageLine(const std::string& id, double in, double write, double read, double out, const std::string& ts) {
    std::string idPart = id.empty() ? "" : R"("id":")" + id + R"(",)";
    return R"({"type":"assistant","timestamp":")" + ts + R"(","message":{)" + idPart + R"("usage":{"input_tokens":)" +
           std::to_string(in) + R"(,"cache_creation_input_tokens":)" + std::to_string(write) +
           R"(,"cache_read_input_tokens":)" + std::to_string(read) + R"(,"output_tokens":)" + std::to_string(out) +
           "}}}\n";
}

void writeFile(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

void appendFile(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary | std::ios::app) << s;
}

double total(const TranscriptTokenLedger& l) {
    double sum = 0;
    for (const auto& [k, v] : l.buckets) sum += v;
    return sum;
}

const Date kNow = utc(2026, 12, 12, 18);
const Date kSince{};

TEST(TranscriptTokenLedger, WeightsAndLineRules) {
    TranscriptTokenLedger l;
    l.ingest(usageLine("a", 1000, 2000, 10000, 500, "2026-12-12T17:54:07.341Z"));
    EXPECT_EQ(l.buckets.at(TranscriptTokenLedger::bucketIndex(utc(2026, 12, 12, 17, 50))), 7000);

    TranscriptTokenLedger none;
    none.ingest(R"({"type":"assistant","timestamp":"2026-12-12T17:54:07Z","message":{"usage":{"input_tokens":500}}})"
                "\n");
    none.ingest(usageLine("", 1, 0, 0, 0, "2026-12-12T17:54:07"));  // no zone
    none.ingest(R"({"type":"user","timestamp":"2026-12-12T17:54:07Z","message":{"usage":{"output_tokens":5}}})"
                "\n");
    none.ingest(usageLine("zero", 0, 0, 0, 0, "2026-12-12T17:54:07Z"));
    EXPECT_EQ(total(none), 0);

    // A zone offset lands in the bucket of its UTC time; true counts as 1.
    TranscriptTokenLedger zoned;
    zoned.ingest(
        R"({"type":"assistant","timestamp":"2026-12-12T19:54:07+02:00","message":{"usage":{"output_tokens":true}}})");
    EXPECT_EQ(zoned.buckets.at(TranscriptTokenLedger::bucketIndex(utc(2026, 12, 12, 17, 50))), 5);
}

// Claude Code streams a message as several lines with one id and growing
// output; the message counts once, at its largest, in its first line's bucket.
TEST(TranscriptTokenLedger, StreamingCopiesCountAtTheirLargest) {
    TranscriptTokenLedger l;
    l.ingest(test::readFixture("claude-code/transcript-streaming.jsonl"));
    const auto first = TranscriptTokenLedger::bucketIndex(utc(2026, 12, 12, 17, 50));
    const auto second = TranscriptTokenLedger::bucketIndex(utc(2026, 12, 12, 17, 55));
    // 1200 input + 300 × 1.25 + 400 × 0.1, and 40 (resp. 12) output × 5.
    EXPECT_DOUBLE_EQ(l.buckets.at(first), 1200 + 375 + 40 + 200);
    EXPECT_DOUBLE_EQ(l.buckets.at(second), 1200 + 375 + 40 + 60);
    // Read again (a copy), nothing is added.
    l.ingest(test::readFixture("claude-code/transcript-streaming.jsonl"));
    EXPECT_DOUBLE_EQ(total(l), 1815 + 1675);
    // A zero first copy is remembered, and its later copies still count.
    TranscriptTokenLedger z;
    z.ingest(usageLine("m", 0, 0, 0, 0, "2026-12-12T17:51:00Z") + usageLine("m", 0, 0, 0, 3, "2026-12-12T17:56:00Z"));
    EXPECT_EQ(z.buckets.at(TranscriptTokenLedger::bucketIndex(utc(2026, 12, 12, 17, 50))), 15);
}

TEST(TranscriptTokenLedger, ForgottenIdsCountAgain) {
    TranscriptTokenLedger l;
    std::string lines;
    for (int i = 0; i <= 2048; ++i) lines += usageLine("id" + std::to_string(i), 1, 0, 0, 0, "2026-12-12T17:51:00Z");
    l.ingest(lines);
    EXPECT_EQ(total(l), 2049);
    l.ingest(usageLine("id0", 1, 0, 0, 0, "2026-12-12T17:51:00Z") +
             usageLine("id2000", 1, 0, 0, 0, "2026-12-12T17:51:00Z"));
    EXPECT_EQ(total(l), 2050);
}

// The owner hands copies to the estimate while it keeps reading.
TEST(TranscriptTokenLedger, CopiesAndMovesCountOnTheirOwn) {
    TranscriptTokenLedger l;
    l.ingest(usageLine("a", 1, 0, 0, 0, "2026-12-12T17:51:00Z"));
    TranscriptTokenLedger copy = l;
    copy.ingest(usageLine("a", 3, 0, 0, 0, "2026-12-12T17:51:00Z") + usageLine("b", 1, 0, 0, 0, "2026-12-12T17:51:00Z"));
    EXPECT_EQ(total(copy), 4);
    EXPECT_EQ(total(l), 1);
    TranscriptTokenLedger moved = std::move(copy);
    moved.ingest(usageLine("c", 1, 0, 0, 0, "2026-12-12T17:51:00Z"));
    EXPECT_EQ(total(moved), 5);
}

TEST(TranscriptTokenLedger, TokensSpan) {
    TranscriptTokenLedger l;
    l.buckets = {{TranscriptTokenLedger::bucketIndex(utc(2026, 1, 1, 10)), 5},
                 {TranscriptTokenLedger::bucketIndex(utc(2026, 1, 1, 10, 5)), 7}};
    const Date t = utc(2026, 1, 1, 10, 2);
    EXPECT_EQ(l.tokens(t, t), 0);
    EXPECT_EQ(l.tokens(utc(2026, 1, 1, 11), t), 0);
    EXPECT_EQ(l.tokens(t, utc(2026, 1, 1, 10, 9)), 5);
    EXPECT_EQ(l.tokens(t, utc(2026, 1, 1, 10, 10)), 12);
}

class LedgerFiles : public ::testing::Test {
protected:
    test::TempFolder dir;
    fs::path conf = dir.path();
    fs::path projects = conf / "projects";
    TranscriptTokenLedger ledger;
};

TEST_F(LedgerFiles, ReadsOnlyNewCompleteLines) {
    const fs::path t = projects / "-w-app" / "s.jsonl";
    writeFile(t,
              usageLine("a", 1, 0, 0, 0, "2026-12-12T17:51:00Z") + usageLine("b", 2, 0, 0, 0, "2026-12-12T17:51:00Z"));
    appendFile(
        t, R"({"type":"assistant","timestamp":"2026-12-12T17:51:00Z","message":{"id":"c","usage":{"output_tokens")");
    EXPECT_TRUE(ledger.update(conf, kSince, kNow, 1 << 20));
    EXPECT_EQ(total(ledger), 3);
    appendFile(t, ":1}}}\n");
    EXPECT_TRUE(ledger.update(conf, kSince, kNow, 1 << 20));
    EXPECT_EQ(total(ledger), 8);
    EXPECT_TRUE(ledger.update(conf, kSince, kNow, 1 << 20));
    EXPECT_EQ(total(ledger), 8);

    // Ignored: hidden files and folders, other extensions, files older than
    // `since`; read: any sub-folder.
    writeFile(projects / ".hidden.jsonl", usageLine("h1", 100, 0, 0, 0, "2026-12-12T17:51:00Z"));
    writeFile(projects / ".git" / "x.jsonl", usageLine("h2", 100, 0, 0, 0, "2026-12-12T17:51:00Z"));
    writeFile(projects / "a.json", usageLine("h3", 100, 0, 0, 0, "2026-12-12T17:51:00Z"));
    writeFile(projects / "x" / "y" / "deep.jsonl", usageLine("d", 1000, 0, 0, 0, "2026-12-12T17:51:00Z"));
    EXPECT_TRUE(ledger.update(conf, kSince, kNow, 1 << 20));
    EXPECT_EQ(total(ledger), 1008);
    writeFile(projects / "old.jsonl", usageLine("o", 50, 0, 0, 0, "2026-12-12T17:51:00Z"));
    EXPECT_TRUE(ledger.update(conf, utc(2100, 1, 1), kNow, 1 << 20));
    EXPECT_EQ(total(ledger), 1008);
}

// The budget cuts a line: it is read whole, and counted, by the next pass.
TEST_F(LedgerFiles, ALineCutByTheBudgetCountsOnTheNextPass) {
    const std::string a = usageLine("a", 1, 0, 0, 0, "2026-12-12T17:51:00Z");
    const std::string b = usageLine("b", 2, 0, 0, 0, "2026-12-12T17:51:00Z");
    writeFile(projects / "p" / "s.jsonl", a + b);
    const std::uint64_t budget = a.size() + b.size() / 2;
    EXPECT_FALSE(ledger.update(conf, kSince, kNow, budget));
    EXPECT_EQ(total(ledger), 1);
    EXPECT_TRUE(ledger.update(conf, kSince, kNow, budget));
    EXPECT_EQ(total(ledger), 3);

    // A later file is not nibbled at by what a cut left over: it waits for a
    // pass with room for its line.
    TranscriptTokenLedger two;
    const fs::path older = projects / "p" / "s.jsonl", newer = projects / "q" / "t.jsonl";
    writeFile(newer, usageLine("t", 2, 0, 0, 0, "2026-12-12T17:51:00Z"));
    const auto touch = [](const fs::path& p, Date d) {
        const timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unixSeconds(d)), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    };
    touch(older, utc(2026, 1, 1));
    touch(newer, utc(2026, 2, 1));
    EXPECT_FALSE(two.update(conf, kSince, kNow, budget));
    EXPECT_FALSE(two.update(conf, kSince, kNow, budget));
    EXPECT_EQ(total(two), 3);
    EXPECT_TRUE(two.update(conf, kSince, kNow, budget));
    EXPECT_EQ(total(two), 5);

    // A budget of 0 reads nothing and is never caught up.
    TranscriptTokenLedger zero;
    EXPECT_FALSE(zero.update(conf, kSince, kNow, 0));
    EXPECT_EQ(total(zero), 0);
}

// A line longer than a whole budget can never be read whole: it is passed
// over, and the line after it still counts.
TEST_F(LedgerFiles, ALineLongerThanTheBudgetIsPassedOver) {
    const std::string huge = R"({"type":"user","output_tokens":")" + std::string(5000, 'x') + "\"}\n";
    writeFile(projects / "s.jsonl", huge + usageLine("a", 1, 0, 0, 0, "2026-12-12T17:51:00Z"));
    int passes = 0;
    while (!ledger.update(conf, kSince, kNow, 1000) && passes < 20) ++passes;
    EXPECT_LT(passes, 20);
    EXPECT_EQ(total(ledger), 1);
}

TEST_F(LedgerFiles, HostileFilesNeitherHangNorCrash) {
    fs::create_directories(projects);
    ASSERT_EQ(::mkfifo((projects / "fifo.jsonl").c_str(), 0600), 0);
    fs::create_symlink("loop.jsonl", projects / "loop.jsonl");
    fs::create_symlink("/dev/zero", projects / "zero.jsonl");
    fs::create_symlink("..", projects / "up");  // a folder loop is not followed
    const fs::path t = projects / "s.jsonl";
    writeFile(t,
              usageLine("a", 1, 0, 0, 0, "2026-12-12T17:51:00Z") + usageLine("b", 1, 0, 0, 0, "2026-12-12T17:51:00Z"));
    EXPECT_TRUE(ledger.update(conf, kSince, kNow, 1 << 20));
    EXPECT_EQ(total(ledger), 2);
    // Shrunk below its position: new content, read from its start.
    writeFile(t, usageLine("c", 1, 0, 0, 0, "2026-12-12T17:51:00Z"));
    EXPECT_TRUE(ledger.update(conf, kSince, kNow, 1 << 20));
    EXPECT_EQ(total(ledger), 3);
    // Deleted, then a new file of that name: read from its start.
    fs::remove(t);
    EXPECT_TRUE(ledger.update(conf, kSince, kNow, 1 << 20));
    writeFile(t, usageLine("d", 1, 0, 0, 0, "2026-12-12T17:51:00Z"));
    EXPECT_TRUE(ledger.update(conf, kSince, kNow, 1 << 20));
    EXPECT_EQ(total(ledger), 4);
    // No projects folder: caught up, nothing pruned.
    TranscriptTokenLedger empty;
    empty.buckets[1] = 1;
    EXPECT_TRUE(empty.update(conf / "missing", kSince, kNow, 10));
    EXPECT_EQ(empty.buckets.size(), 1u);
    // Old buckets go.
    fs::create_directories(conf / "other" / "projects");
    EXPECT_TRUE(empty.update(conf / "other", kSince, kNow, 10));
    EXPECT_FALSE(empty.buckets.count(1));
}

// More lines with distinct ids than the ledger remembers, so that any line
// read twice is counted twice.
std::string manyLines(const std::string& prefix, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += usageLine(prefix + std::to_string(i), 1, 0, 0, 0, "2026-12-12T17:51:00Z");
    return s;
}

// A project folder that vanishes, or is renamed away and back, while a pass
// walks the tree: no position is forgotten, nothing is counted twice.
TEST_F(LedgerFiles, AFolderChangedDuringAWalkForgetsNoPosition) {
    const int kFolders = 6, kLines = 500;
    for (int f = 0; f < kFolders; ++f)
        writeFile(projects / ("-w-p" + std::to_string(f)) / "s.jsonl", manyLines("f" + std::to_string(f) + "-", kLines));
    ASSERT_TRUE(ledger.update(conf, kSince, kNow, 64 << 20));
    ASSERT_EQ(total(ledger), kFolders * kLines);

    struct Case {
        const char* name;
        // Done to the folder the walk is about to list.
        std::function<void(const fs::path&)> act;
        // Undone after the pass; nothing when absent.
        std::function<void(const fs::path&)> undo;
    };
    const Case cases[] = {
        {"renamed away and back", [](const fs::path& p) { fs::rename(p, p.string() + "-away"); },
         [](const fs::path& p) { fs::rename(p.string() + "-away", p); }},
        {"removed", [](const fs::path& p) { fs::remove_all(p); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 4; ++trial) {
            const fs::path target = projects / ("-w-p" + std::to_string(trial % kFolders));
            if (!fs::exists(target)) continue;
            bool done = false;
            ledger.beforeListing = [&](const fs::path& folder) {
                if (!done && folder == target) {
                    done = true;
                    c.act(folder);
                }
            };
            EXPECT_TRUE(ledger.update(conf, kSince, kNow, 64 << 20));
            ledger.beforeListing = nullptr;
            EXPECT_TRUE(done);
            if (c.undo) c.undo(target);
            EXPECT_TRUE(ledger.update(conf, kSince, kNow, 64 << 20));
            EXPECT_EQ(total(ledger), kFolders * kLines);
        }
    }
    // New lines still count, once.
    appendFile(projects / "-w-p5" / "s.jsonl", usageLine("late", 7, 0, 0, 0, "2026-12-12T17:51:00Z"));
    EXPECT_TRUE(ledger.update(conf, kSince, kNow, 64 << 20));
    EXPECT_EQ(total(ledger), kFolders * kLines + 7);
    // The removed folders' positions go once walks stop finding their files.
    EXPECT_TRUE(ledger.update(conf, kSince, kNow, 64 << 20));
    EXPECT_EQ(ledger.positionCount(), static_cast<std::size_t>(kFolders - 4));
}

// A position belongs to the file: one moved keeps it, one truncated and
// written again or replaced under its name is read from its start.
TEST_F(LedgerFiles, TruncatedReplacedAndMovedTranscripts) {
    const int kOld = 3000;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        double added;  // what the pass after the change adds
    };
    const Case cases[] = {
        {"truncated and written again, longer",
         [](const fs::path& t) { writeFile(t, manyLines("new-", kOld + 250)); }, kOld + 250},
        {"truncated and written again, shorter", [](const fs::path& t) { writeFile(t, manyLines("new-", 100)); },
         100},
        {"written again to the same length",
         [](const fs::path& t) {
             writeFile(t, manyLines("new-", kOld));
             // Clock ticks are coarse: make the change visible for sure.
             const timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unixSeconds(kNow)) + 60, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, t.c_str(), ts, 0), 0);
         },
         kOld},
        {"replaced by a new file",
         [](const fs::path& t) {
             writeFile(t.string() + ".tmp", manyLines("new-", kOld + 10));
             fs::rename(t.string() + ".tmp", t);
         },
         kOld + 10},
        {"moved to another project folder",
         [](const fs::path& t) {
             fs::create_directories(t.parent_path().parent_path() / "-w-moved");
             fs::rename(t, t.parent_path().parent_path() / "-w-moved" / "s.jsonl");
         },
         0},
        {"moved, and appended to", [](const fs::path& t) {
             const fs::path to = t.parent_path().parent_path() / "-w-moved" / "s.jsonl";
             fs::create_directories(to.parent_path());
             fs::rename(t, to);
             appendFile(to, manyLines("more-", 5));
         },
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(projects);
        TranscriptTokenLedger l;
        const fs::path t = projects / "-w-app" / "s.jsonl";
        writeFile(t, manyLines("old-", kOld));
        ASSERT_TRUE(l.update(conf, kSince, kNow, 64 << 20));
        ASSERT_EQ(total(l), kOld);
        c.change(t);
        EXPECT_TRUE(l.update(conf, kSince, kNow, 64 << 20));
        EXPECT_EQ(total(l), kOld + c.added);
        // And nothing more on a pass with nothing new.
        const double after = total(l);
        EXPECT_TRUE(l.update(conf, kSince, kNow, 64 << 20));
        EXPECT_EQ(total(l), after);
    }
}

TEST(ClaudeUsageEstimate, WorkedExample) {
    TranscriptTokenLedger l;
    const auto at = [](int h, int m) { return TranscriptTokenLedger::bucketIndex(utc(2026, 1, 1, h, m)); };
    l.buckets = {{at(7, 55), 999},    {at(8, 0), 150'000},  {at(9, 55), 50'000},
                 {at(10, 0), 20'000}, {at(10, 30), 30'000}, {at(10, 35), 777}};
    const UsageLimit limit(AgentTool::claudeCode, UsageLimit::Window::fiveHour(), 40, utc(2026, 1, 1, 13),
                           utc(2026, 1, 1, 10), UsageLimit::Source::statusLine);
    const auto e = ClaudeUsageEstimate::estimate(limit, l, utc(2026, 1, 1, 10, 30));
    ASSERT_TRUE(e);
    EXPECT_DOUBLE_EQ(e->usedPercent, 50);
    EXPECT_EQ(e->observedAt, utc(2026, 1, 1, 10, 30));
    EXPECT_EQ(e->isEstimate, true);
    EXPECT_EQ(e->resetsAt, limit.resetsAt);
    EXPECT_EQ(e->source, UsageLimit::Source::statusLine);
}

TEST(ClaudeUsageEstimate, WhenNoEstimateIsMade) {
    TranscriptTokenLedger l;
    const Date obs = utc(2026, 1, 1, 10);
    l.buckets = {{TranscriptTokenLedger::bucketIndex(obs) - 1, 1000}, {TranscriptTokenLedger::bucketIndex(obs), 1000}};
    const auto limit = [&](double used, std::optional<Date> resets,
                           UsageLimit::Window w = UsageLimit::Window::fiveHour()) {
        return UsageLimit(AgentTool::claudeCode, w, used, resets, obs);
    };
    const Date resets = utc(2026, 1, 1, 12);
    const auto after = [&](int s) { return obs + std::chrono::seconds(s); };
    EXPECT_FALSE(ClaudeUsageEstimate::estimate(limit(10, resets), l, after(900)));
    EXPECT_TRUE(ClaudeUsageEstimate::estimate(limit(10, resets), l, after(901)));
    EXPECT_FALSE(ClaudeUsageEstimate::estimate(limit(1.9, resets), l, after(901)));
    EXPECT_TRUE(ClaudeUsageEstimate::estimate(limit(2.0, resets), l, after(901)));
    EXPECT_FALSE(ClaudeUsageEstimate::estimate(limit(10, after(1000)), l, after(1000)));
    EXPECT_FALSE(ClaudeUsageEstimate::estimate(limit(10, std::nullopt), l, after(1000)));
    EXPECT_FALSE(ClaudeUsageEstimate::estimate(limit(10, resets, UsageLimit::Window::spend()), l, after(1000)));
    auto marked = limit(10, resets);
    marked.isEstimate = true;
    EXPECT_FALSE(ClaudeUsageEstimate::estimate(marked, l, after(1000)));
    EXPECT_EQ(ClaudeUsageEstimate::estimate(limit(80, resets), l, after(1000))->usedPercent, 100);
    TranscriptTokenLedger quiet;
    quiet.buckets = {{TranscriptTokenLedger::bucketIndex(obs) - 1, 1000}};
    EXPECT_FALSE(ClaudeUsageEstimate::estimate(limit(10, resets), quiet, after(1000)));
}

}  // namespace
}  // namespace tarnwick
