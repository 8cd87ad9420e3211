#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "CodexRolloutReader.h"
#include "TestSupport.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace CodexLocalData;
using cjson::Json;

const Date kNow = *parseAgentDate("2026-12-15T00:00:00Z");

// The recorded run answered Yes late, line by line, as Codex wrote it.
std::vector<Json> recorded() {
    std::istringstream in(test::readFixture("codex/rollout-terminal-answered-late.jsonl"));
    std::vector<Json> out;
    for (std::string l; std::getline(in, l);) out.push_back(cjson::read(l));
    return out;
}

std::string dump(const Json& record) {
    return record.dump() + "\n";
}

// The recorded function call, its output and the token count after it, as
// another call of the same turn `seconds` into it, with an output of `bytes`.
struct CallLines {
    std::string call, output, count;
};
CallLines callLines(const std::string& id, int seconds, std::size_t bytes) {
    const auto run = recorded();
    char at[48];
    std::snprintf(at, sizeof at, "2026-12-14T23:%02d:%02d.500Z", 15 + seconds / 60, seconds % 60);
    Json call = run[9], output = run[12], count = run[13];
    for (Json* r : {&call, &output, &count}) (*r)["timestamp"] = at;
    call["payload"]["call_id"] = id;
    output["payload"]["call_id"] = id;
    // Codex keeps about 80 KB of a large output.
    std::string text = "Chunk ID: 1\nProcess exited with code 0\nOutput:\n";
    while (text.size() < bytes) text += "src/module.cpp:120: warning: unused variable 'x' [-Wunused-variable]\n";
    output["payload"]["output"] = text;
    return {dump(call), dump(output), dump(count)};
}

// A turn that has written more than a tail holds since its start: the
// recorded turn's first lines, then `calls` commands with large outputs.
std::string longTurn(int calls) {
    const auto run = recorded();
    std::string body;
    for (std::size_t i = 0; i < 9; ++i) body += dump(run[i]);
    for (int i = 0; i < calls; ++i) {
        const auto c = callLines("call_long" + std::to_string(i), i * 10, 80'000);
        body += c.call + c.output + c.count;
    }
    return body;
}

std::string lineOf(const Json& record, const char* timestamp) {
    Json r = record;
    r["timestamp"] = timestamp;
    return dump(r);
}

void append(const fs::path& f, const std::string& text) {
    std::ofstream(f, std::ios::binary | std::ios::app) << text;
}

void write(const fs::path& f, const std::string& text) {
    std::ofstream(f, std::ios::binary | std::ios::trunc) << text;
}

// Codex works on in one turn for more than a megabyte of rollout; each read
// takes up only what came since, line by line as Codex completes them.
TEST(CodexRolloutReader, ALongTurnRunsUntilItsEndAndItsCallsAreTracked) {
    test::TempFolder dir;
    const fs::path f = fs::path(dir.path()) / "rollout-long.jsonl";
    write(f, longTurn(16));
    ASSERT_GT(fs::file_size(f), 1u << 20);
    // The last 512 KiB alone do not tell whether a turn runs.
    EXPECT_FALSE(readRollout(f, kNow, 524'288)->turnKnown);

    RolloutReader reader;
    auto r = reader.read(f, kNow);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sessionID, "01a276d5-b824-7953-a3a3-6346cdd07172");
    EXPECT_EQ(r->model, "gpt-5-codex");
    EXPECT_EQ(r->cwd, "/home/user/run/proj-a");
    EXPECT_EQ(r->usage.size(), 2u);
    EXPECT_TRUE(r->turnKnown);
    EXPECT_TRUE(r->turnInProgress);
    EXPECT_FALSE(r->callAwaitsOutput);
    EXPECT_EQ(r->calls.size(), 16u);

    // A new command, asked in Codex's prompt while an older one's output
    // comes: only its own output answers it, and half a line is no output.
    const auto open = callLines("call_open", 300, 200);
    const auto other = callLines("call_long3", 310, 200);
    append(f, open.call + other.output + open.output.substr(0, 40));
    r = reader.read(f, kNow);
    EXPECT_TRUE(r->callAwaitsOutput);
    ASSERT_EQ(r->calls.back().id, "call_open");
    EXPECT_EQ(r->calls.back().calledAt, *parseAgentDate("2026-12-14T23:20:00.500Z"));
    EXPECT_FALSE(r->calls.back().outputAt);
    EXPECT_EQ(r->lastCallOutputAt, *parseAgentDate("2026-12-14T23:20:10.500Z"));

    append(f, open.output.substr(40));
    r = reader.read(f, kNow);
    EXPECT_TRUE(r->turnInProgress);
    EXPECT_FALSE(r->callAwaitsOutput);
    EXPECT_EQ(r->calls.back().outputAt, *parseAgentDate("2026-12-14T23:20:00.500Z"));

    // A line too long to read is passed over; the lines after it count.
    append(
        f,
        lineOf(recorded()[12], "2026-12-14T23:21:00Z").insert(1, std::string(2 * RolloutReader::kMaxLineBytes, ' ')));
    append(f, lineOf(recorded().back(), "2026-12-14T23:22:00.000Z"));
    r = reader.read(f, kNow);
    EXPECT_TRUE(r->turnKnown);
    EXPECT_FALSE(r->turnInProgress);
    EXPECT_EQ(r->turnEndedAt, *parseAgentDate("2026-12-14T23:22:00Z"));
    EXPECT_TRUE(r->calls.empty());
}

// A file met first further from its last turn marker than the reader goes
// back does not say whether a turn runs; its next marker does.
TEST(CodexRolloutReader, NoMarkerWithinReachIsUnknownNeverOver) {
    test::TempFolder dir;
    const fs::path f = fs::path(dir.path()) / "rollout-long.jsonl";
    write(f, longTurn(16));
    RolloutReader reader(300'000);
    auto r = reader.read(f, kNow);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->turnKnown);
    EXPECT_EQ(r->sessionID, "01a276d5-b824-7953-a3a3-6346cdd07172") << "from the first line";
    EXPECT_FALSE(r->calls.empty());
    append(f, callLines("call_open", 300, 200).call);
    EXPECT_TRUE(reader.read(f, kNow)->callAwaitsOutput) << "a turn not known to be over may ask";
    append(f, lineOf(recorded().back(), "2026-12-14T23:22:00.000Z"));
    r = reader.read(f, kNow);
    EXPECT_TRUE(r->turnKnown);
    EXPECT_FALSE(r->turnInProgress);

    // Read from its start, a file without a marker has no turn yet.
    const fs::path fresh = fs::path(dir.path()) / "rollout-new.jsonl";
    write(fresh, dump(recorded()[0]));
    r = reader.read(fresh, kNow);
    EXPECT_TRUE(r->turnKnown);
    EXPECT_FALSE(r->turnInProgress);
}

// The file under the name is no longer what was read: it is read afresh,
// not on from the old offset.
TEST(CodexRolloutReader, AReplacedShrunkOrRewrittenFileIsReadAfresh) {
    const auto run = recorded();
    std::string asking;
    for (std::size_t i = 0; i < 12; ++i) asking += dump(run[i]);
    // The same number of bytes with the turn's start told as its end.
    Json ended = run[1];
    ended["payload"]["type"] = "turn_aborted";
    std::string endedEarly = asking;
    endedEarly.replace(dump(run[0]).size(), dump(run[1]).size(), dump(ended));
    // Another call under the same length, and its last line a moment later.
    std::string otherCall;
    for (std::size_t i = 0; i < 12; ++i) {
        Json r = run[i];
        if (i == 9) r["payload"]["call_id"] = "call_mock0003";
        if (i == 11) r["timestamp"] = "2026-12-14T23:20:07.148Z";
        otherCall += dump(r);
    }

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool inProgress;
        std::string lastCall;
    };
    const Case cases[] = {
        {"ReplacedUnderItsName",
         [&](const fs::path& f) {
             write(fs::path(f) += ".tmp", endedEarly);
             fs::rename(fs::path(f) += ".tmp", f);
         },
         false, ""},
        {"RewrittenInPlace", [&](const fs::path& f) { write(f, otherCall); }, true, "call_mock0003"},
        {"Shrunk", [&](const fs::path& f) { write(f, dump(run[0]) + dump(ended)); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder dir;
        const fs::path f = fs::path(dir.path()) / "rollout-x.jsonl";
        write(f, asking);
        RolloutReader reader;
        ASSERT_TRUE(reader.read(f, kNow)->callAwaitsOutput);
        c.change(f);
        const auto r = reader.read(f, kNow);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->turnInProgress, c.inProgress);
        EXPECT_EQ(r->calls.empty() ? "" : r->calls.back().id, c.lastCall);
    }
}

}  // namespace
}  // namespace tarnwick
