#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "CodexLocalData.h"
#include "TestSupport.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace CodexLocalData;
using cjson::Json;

Date utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// The calendar of a fixed offset from UTC, in hours.
LocalCalendar zone(int hours) {
    return [hours](Date d) {
        return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(d + std::chrono::hours(hours))};
    };
}

std::string line(const std::string& fixture) {
    return cjson::read(test::readFixture("codex/" + fixture)).dump() + "\n";
}

// A rollout as Codex 0.171 writes one: meta, context, a turn with its token count.
std::string realRollout() {
    return line("rollout-session_meta.json") + line("rollout-turn_context.json") +
           line("rollout-event_msg-task_started.json") + line("rollout-response_item-function_call.json") +
           line("rollout-token_usage_record.json") + line("rollout-event_msg-token_count.json") +
           line("rollout-event_msg-task_complete.json");
}

void writeFile(const fs::path& p, const std::string& s, std::optional<Date> modified = std::nullopt) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
    if (modified) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified->time_since_epoch()).count();
        const timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
}

TEST(CodexLocalData, HomeDirectory) {
    EXPECT_EQ(homeDirectory({}, "/home/u"), fs::path("/home/u/.codex"));
    EXPECT_EQ(homeDirectory({{"CODEX_HOME", ""}}, "/home/u"), fs::path("/home/u/.codex"));
    EXPECT_EQ(homeDirectory({{"CODEX_HOME", "~/cx"}}, "/home/u"), fs::path("/home/u/cx"));
}

TEST(CodexLocalData, ParsesARealRollout) {
    const Date now = utc(2026, 12, 12, 18);
    const auto r = parseRollout(std::nullopt, realRollout(), now);
    EXPECT_EQ(r.sessionID, "01a26b65-5973-7fa1-8b8d-ee115dd53e60");
    EXPECT_EQ(r.cwd, "/home/user/project");
    EXPECT_EQ(r.startedAt, *parseAgentDate("2026-12-12T17:55:33.881Z"));
    EXPECT_EQ(r.model, "gpt-5-codex");
    EXPECT_FALSE(r.turnInProgress);
    EXPECT_EQ(r.lastEventAt, *parseAgentDate("2026-12-12T17:55:36.199Z"));
    ASSERT_EQ(r.usage.size(), 2u);
    EXPECT_EQ(r.usage[0].window, UsageLimit::Window::fiveHour());
    EXPECT_EQ(r.usage[0].usedPercent, 42);
    EXPECT_EQ(r.usage[0].resetsAt, dateFromUnixSeconds(1797108936));
    EXPECT_EQ(r.usage[0].observedAt, *parseAgentDate("2026-12-12T17:55:36.102Z"));
    EXPECT_EQ(r.usage[1].window, UsageLimit::Window::weekly());
    EXPECT_EQ(r.usage[1].source, UsageLimit::Source::codexLog);

    // The turn started last is still running; a later meta does not replace the first.
    const auto running = parseRollout(std::nullopt,
                                      realRollout() + line("rollout-event_msg-task_started.json") +
                                          R"({"type":"session_meta","payload":{"id":"other","cwd":"/x"}})"
                                          "\n"
                                          R"({"type":"turn_context","payload":{"cwd":"/y"}})"
                                          "\n",
                                      now);
    EXPECT_TRUE(running.turnInProgress);
    EXPECT_EQ(running.sessionID, "01a26b65-5973-7fa1-8b8d-ee115dd53e60");
    EXPECT_EQ(running.cwd, "/y");

    // Each latest word is its own: a later turn without a model keeps the
    // earlier model, and lines without a time keep the last time there was.
    const auto later = parseRollout(std::nullopt,
                                    realRollout() +
                                        R"({"type":"turn_context","payload":{"cwd":"/z"}})"
                                        "\n"
                                        R"({"type":"event_msg","payload":{"type":"agent_message"}})"
                                        "\n",
                                    now);
    EXPECT_EQ(later.model, "gpt-5-codex");
    EXPECT_EQ(later.cwd, "/z");
    EXPECT_EQ(later.usage.size(), 2u);
    EXPECT_FALSE(later.turnInProgress);
    EXPECT_EQ(later.lastEventAt, *parseAgentDate("2026-12-12T17:55:36.199Z"));
}

// The first `lines` lines of a recorded rollout: Codex's file as it stood then.
std::string cut(const std::string& fixture, std::size_t lines) {
    std::istringstream in(test::readFixture("codex/" + fixture));
    std::string out;
    for (std::string l; lines > 0 && std::getline(in, l); --lines) out += l + "\n";
    return out;
}

// Codex asks in its own prompt after a hold ran out, and its rollout alone
// tells whether it still asks: recorded runs answered No there (the call's
// output, then the turn aborted) and Yes six minutes later, read as the file
// stood at each step.
TEST(CodexLocalData, TellsWhetherTheTurnStillAwaitsACallsOutput) {
    const Date now = utc(2026, 12, 15);
    const auto ts = [](const char* t) { return *parseAgentDate(t); };
    struct Case {
        const char* name;
        std::string body;
        bool inProgress, awaits;
        std::optional<Date> outputAt, endedAt;
        bool aborted;
    };
    const Case cases[] = {
        {"NoStillAsking", cut("rollout-terminal-no.jsonl", 11), true, true, std::nullopt, std::nullopt, false},
        {"NoAnswered", cut("rollout-terminal-no.jsonl", 12), true, false, ts("2026-12-14T23:42:50.182Z"), std::nullopt,
         false},
        {"NoTurnAborted", cut("rollout-terminal-no.jsonl", 15), false, false, std::nullopt,
         ts("2026-12-14T23:42:50.210Z"), true},
        {"LateStillAsking", cut("rollout-terminal-answered-late.jsonl", 12), true, true, std::nullopt, std::nullopt,
         false},
        {"LateAnswered", cut("rollout-terminal-answered-late.jsonl", 13), true, false, ts("2026-12-14T23:20:07.154Z"),
         std::nullopt, false},
        {"LateTurnComplete", cut("rollout-terminal-answered-late.jsonl", 20), false, false, std::nullopt,
         ts("2026-12-14T23:20:07.287Z"), false},
        // A call of an earlier turn left without output is not this turn's.
        {"EarlierTurnsCall", realRollout() + line("rollout-event_msg-task_started.json"), true, false, std::nullopt,
         std::nullopt, false},
        {"CallOfThisTurn",
         realRollout() + line("rollout-event_msg-task_started.json") + line("rollout-response_item-function_call.json"),
         true, true, std::nullopt, std::nullopt, false},
        {"ItsOutputWritten",
         realRollout() + line("rollout-event_msg-task_started.json") +
             line("rollout-response_item-function_call.json") + line("rollout-response_item-function_call_output.json"),
         true, false, ts("2026-12-12T17:55:35.993Z"), std::nullopt, false},
        // An output names its call: another call's output answers nothing.
        {"AnotherCallsOutput",
         realRollout() + line("rollout-event_msg-task_started.json") +
             line("rollout-response_item-function_call.json") +
             R"({"timestamp":"2026-12-12T17:56:00Z","type":"response_item","payload":{"type":"function_call_output","call_id":"other"}})"
             "\n",
         true, true, ts("2026-12-12T17:56:00Z"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parseRollout(std::nullopt, c.body, now);
        EXPECT_EQ(r.turnInProgress, c.inProgress);
        EXPECT_EQ(r.callAwaitsOutput, c.awaits);
        EXPECT_EQ(r.lastCallOutputAt, c.outputAt);
        EXPECT_EQ(r.turnEndedAt, c.endedAt);
        EXPECT_EQ(r.turnAborted, c.aborted);
    }
}

TEST(CodexLocalData, RateLimitRules) {
    const Date now = utc(2026, 1, 1, 12);
    const auto one = [&](const std::string& entry, std::optional<Date> observed = std::nullopt) {
        const Json rl = cjson::read(R"({"primary":)" + entry + "}");
        return usageFromRateLimits(&rl, observed, now);
    };
    const double later = unixSeconds(now) + 3600;
    const std::string resets = R"(,"resets_at":)" + std::to_string(later) + "}";
    EXPECT_EQ(one(R"({"used_percent":130,"window_minutes":300)" + resets).at(0).usedPercent, 100);
    EXPECT_EQ(one(R"({"used_percent":-3,"window_minutes":300)" + resets).at(0).usedPercent, 0);
    // No length: minutes(0), kept however old.
    const auto lengthless = one(R"({"used_percent":5})", now - std::chrono::hours(24 * 400));
    ASSERT_EQ(lengthless.size(), 1u);
    EXPECT_EQ(lengthless[0].window, UsageLimit::Window::minutes(0));
    // Absurd lengths count as missing.
    for (const char* minutes : {"-5", "1e8", "10000001", "1e308"})
        EXPECT_EQ(one(std::string(R"({"used_percent":5,"window_minutes":)") + minutes + "}").at(0).window,
                  UsageLimit::Window::minutes(0))
            << minutes;
    EXPECT_EQ(one(R"({"used_percent":5,"window_minutes":90.7})").at(0).window, UsageLimit::Window::minutes(90));
    EXPECT_TRUE(one(R"({"used_percent":5,"window_minutes":300,"resets_at":1})").empty());
    EXPECT_EQ(one(R"({"used_percent":5,"window_minutes":300})", now - std::chrono::seconds(18'000)).size(), 1u);
    EXPECT_TRUE(one(R"({"used_percent":5,"window_minutes":300})", now - std::chrono::seconds(18'001)).empty());
    EXPECT_EQ(one(R"({"used_percent":5})", now + std::chrono::hours(1)).at(0).observedAt, now);
    // Older builds: the reset counted from the line's time.
    const auto relative =
        one(R"({"used_percent":5,"window_minutes":10080,"resets_in_seconds":600})", now - std::chrono::seconds(60));
    EXPECT_EQ(relative.at(0).resetsAt, now + std::chrono::seconds(540));
    // A weekly-only account.
    const Json weeklyOnly = cjson::read(R"({"primary":{"used_percent":7,"window_minutes":10080},"secondary":null})");
    EXPECT_EQ(usageFromRateLimits(&weeklyOnly, now, now).size(), 1u);
    EXPECT_TRUE(usageFromRateLimits(nullptr, now, now).empty());
}

TEST(CodexLocalData, TokenCountWithoutLimitsKeepsTheEarlierUsage) {
    const Date now = utc(2026, 12, 12, 18);
    const auto r = parseRollout(std::nullopt,
                                line("rollout-event_msg-token_count.json") +
                                    R"({"type":"event_msg","payload":{"type":"token_count"}})"
                                    "\n"
                                    R"({"type":"event_msg","payload":{"type":"token_count","rate_limits":{}}})"
                                    "\n",
                                now);
    EXPECT_EQ(r.usage.size(), 2u);
}

TEST(CodexLocalData, HeadBeyondItsBoundIsNotRead) {
    test::TempFolder dir;
    const fs::path f = fs::path(dir.path()) / "rollout-x.jsonl";
    std::string meta =
        R"({"type":"session_meta","payload":{"id":"big","pad":")" + std::string(kHeadBytes, 'p') + "\"}}\n";
    writeFile(f, meta + std::string(1000, ' ') + "\n" + line("rollout-event_msg-task_started.json"));
    const auto r = readRollout(f, utc(2026, 12, 12, 18), 2000);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->sessionID);
    EXPECT_TRUE(r->turnInProgress);

    writeFile(f, line("rollout-session_meta.json") + std::string(1000, ' ') + "\n");
    EXPECT_EQ(readRollout(f, utc(2026, 12, 12, 18), 10)->sessionID, "01a26b65-5973-7fa1-8b8d-ee115dd53e60");
    EXPECT_FALSE(readRollout(fs::path(dir.path()) / "none.jsonl", utc(2026, 12, 12, 18), 10));
}

TEST(CodexLocalData, LastEventIsNeverBeforeTheFileChanged) {
    test::TempFolder dir;
    const fs::path f = fs::path(dir.path()) / "rollout-x.jsonl";
    const Date modified = utc(2026, 12, 12, 18, 30);
    writeFile(f, realRollout(), modified);
    EXPECT_EQ(readRollout(f, utc(2026, 12, 12, 19), 1 << 20)->lastEventAt, modified);
}

TEST(CodexLocalData, RecentRolloutsByLocalDate) {
    test::TempFolder dir;
    const fs::path home = dir.path();
    // Just after midnight in UTC+2 (22:30 UTC the day before): yesterday's
    // folder holds the files of the evening.
    const Date now = utc(2026, 12, 11, 22, 30);
    writeFile(home / "sessions/2026/12/12/rollout-today.jsonl", "", now - std::chrono::minutes(10));
    writeFile(home / "sessions/2026/12/11/rollout-evening.jsonl", "", now - std::chrono::minutes(50));
    writeFile(home / "sessions/2026/12/11/rollout-old.jsonl", "", now - std::chrono::hours(5));
    writeFile(home / "sessions/2026/12/11/rollout-x.json", "", now);
    writeFile(home / "sessions/2026/12/11/session-x.jsonl", "", now);
    const auto names = [](const std::vector<fs::path>& v) {
        std::vector<std::string> out;
        for (const auto& p : v) out.push_back(p.filename().string());
        return out;
    };
    EXPECT_EQ(names(recentRollouts(home, now, 3600, zone(2))),
              (std::vector<std::string>{"rollout-today.jsonl", "rollout-evening.jsonl"}));
    // The same moment after a move to UTC-5: the local date is the 11th, so the
    // 12th's folder (written in the old zone) is not listed.
    EXPECT_EQ(names(recentRollouts(home, now, 3600, zone(-5))), (std::vector<std::string>{"rollout-evening.jsonl"}));
    // Window 0: today and yesterday listed, only files not older than now kept.
    writeFile(home / "sessions/2026/12/11/rollout-future.jsonl", "", now + std::chrono::minutes(1));
    EXPECT_EQ(names(recentRollouts(home, now, 0, zone(2))), (std::vector<std::string>{"rollout-future.jsonl"}));

    // Seven days reach the folder eight days back, not nine.
    writeFile(home / "sessions/2026/12/04/rollout-d8.jsonl", "", now);
    writeFile(home / "sessions/2026/12/03/rollout-d9.jsonl", "", now);
    const auto week = names(recentRollouts(home, now, 604'800, zone(2)));
    EXPECT_NE(std::find(week.begin(), week.end(), "rollout-d8.jsonl"), week.end());
    EXPECT_EQ(std::find(week.begin(), week.end(), "rollout-d9.jsonl"), week.end());

    // The default calendar follows the process's zone.
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "XST-2", 1);
    ::tzset();
    const auto local = names(recentRollouts(home, now, 3600));
    ::setenv("TZ", "XST+5", 1);
    ::tzset();
    const auto west = names(recentRollouts(home, now, 3600));
    if (oldTz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(local, names(recentRollouts(home, now, 3600, zone(2))));
    EXPECT_EQ(west, names(recentRollouts(home, now, 3600, zone(-5))));
    EXPECT_NE(local, west);
}

TEST(CodexLocalData, LatestUsage) {
    test::TempFolder dir;
    const fs::path home = dir.path();
    const Date now = utc(2026, 12, 12, 18);
    writeFile(home / "sessions/2026/12/12/rollout-new.jsonl", line("rollout-session_meta.json"),
              now - std::chrono::minutes(1));
    writeFile(home / "sessions/2026/12/12/rollout-old.jsonl", realRollout(), now - std::chrono::minutes(2));
    EXPECT_TRUE(latestUsage(home, now, 3600, 0, zone(0)).empty());
    EXPECT_TRUE(latestUsage(home, now, 3600, 1, zone(0)).empty());
    EXPECT_EQ(latestUsage(home, now, 3600, 8, zone(0)).size(), 2u);
}

}  // namespace
}  // namespace tarnwick
