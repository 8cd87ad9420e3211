#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ClaudeLocalData.h"
#include "Models.h"
#include "PhoneRecords.h"
#include "TestSupport.h"

using namespace tarnwick;
using Window = UsageLimit::Window;

namespace {

Date at(double unix) {
    return dateFromUnixSeconds(unix);
}

std::string decodeError(const std::string& text) {
    try {
        (void)cjson::decode<Window>(text);
    } catch (const cjson::DecodingError& e) {
        return e.what();
    }
    return "decoded";
}

}  // namespace

TEST(UsageLimit, InitializerClampsButDecodingKeepsTheValueSent) {
    const std::pair<double, double> cases[] = {
        {-5, 0}, {150, 100}, {std::numeric_limits<double>::quiet_NaN(), 0}, {42.5, 42.5}};
    for (const auto& [given, held] : cases)
        EXPECT_EQ(UsageLimit(AgentTool::codex, Window::fiveHour(), given, std::nullopt, at(0)).usedPercent, held)
            << given;

    const auto u = cjson::decode<UsageLimit>(
        R"({"tool":"codex","window":{"weekly":{}},"usedPercent":150,"observedAt":"2026-01-01T00:00:00Z"})");
    EXPECT_EQ(u.usedPercent, 150);
    EXPECT_EQ(u.window, Window::weekly());
}

TEST(UsageLimit, WindowsByLength) {
    struct Case {
        Window window;
        std::string label;
        std::optional<double> duration;
        std::string wireKind;
        std::optional<std::int64_t> wireMinutes;
    } cases[] = {
        {Window::fromMinutes(300), "5-hour window", 18000, "fiveHour", 300},
        {Window::fromMinutes(10080), "Weekly", 604800, "weekly", 10080},
        {Window::fromMinutes(60), "1-hour window", 3600, "other", 60},
        {Window::minutes(90), "90-minute window", 5400, "other", 90},
        {Window::minutes(0), "0-hour window", std::nullopt, "other", 0},
        {Window::spend(), "Spend limit", std::nullopt, "spend", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.window.label(), c.label);
        EXPECT_EQ(c.window.duration(), c.duration) << c.label;
        EXPECT_EQ(c.window.wire(), std::make_pair(c.wireKind, c.wireMinutes)) << c.label;
    }
    EXPECT_EQ(Window::fromMinutes(60), Window::minutes(60));
    EXPECT_NE(Window::minutes(300), Window::fiveHour());

    std::vector<Window> ws{Window::spend(),    Window::minutes(120),
                           Window::weekly(),   Window::minutes(std::numeric_limits<std::int64_t>::max()),
                           Window::fiveHour(), Window::minutes(45)};
    std::stable_sort(ws.begin(), ws.end(), [](auto& a, auto& b) { return a.orderRank() < b.orderRank(); });
    const std::vector<Window> sorted{Window::fiveHour(),
                                     Window::weekly(),
                                     Window::minutes(45),
                                     Window::minutes(120),
                                     Window::minutes(std::numeric_limits<std::int64_t>::max()),
                                     Window::spend()};
    EXPECT_EQ(ws, sorted);
}

TEST(UsageLimit, StalenessFollowsResetOrWindowLength) {
    const Date now = at(1'000'000);
    struct Case {
        Window window;
        std::optional<double> resetsAt;
        double observedAgo;
        bool stale;
    } cases[] = {
        {Window::fiveHour(), std::nullopt, 18000, false}, {Window::fiveHour(), std::nullopt, 18001, true},
        {Window::weekly(), 1'000'000, 0, true},           {Window::weekly(), 1'000'001, 999'999, false},
        {Window::spend(), std::nullopt, 1e9, false},      {Window::minutes(0), std::nullopt, 1e9, false},
        {Window::minutes(2), std::nullopt, 121, true},
    };
    for (const auto& c : cases) {
        const UsageLimit u(AgentTool::claudeCode, c.window, 1,
                           c.resetsAt ? std::optional<Date>(at(*c.resetsAt)) : std::nullopt,
                           at(1'000'000 - c.observedAgo));
        EXPECT_EQ(u.isStale(now), c.stale) << c.window.label() << " " << c.observedAgo;
    }
    const UsageLimit a(AgentTool::claudeCode, Window::fiveHour(), 1, std::nullopt, now);
    UsageLimit b = a;
    b.tool = AgentTool::codex;
    EXPECT_TRUE(a.isSameWindow(a));
    EXPECT_FALSE(a.isSameWindow(b));
}

TEST(UsageLimit, WindowJsonHasExactlyOneKnownKey) {
    EXPECT_EQ(cjson::encode(Window::minutes(90)), R"({"minutes":{"_0":90}})");
    EXPECT_EQ(cjson::encode(Window::fiveHour()), R"({"fiveHour":{}})");
    EXPECT_EQ(cjson::decode<Window>(R"({"fiveHour":{},"later":1})"), Window::fiveHour());
    EXPECT_EQ(cjson::decode<Window>(R"({"minutes":{"_0":45}})"), Window::minutes(45));
    EXPECT_EQ(decodeError(R"({"fiveHour":{},"weekly":{}})"), "Invalid number of keys found, expected one.");
    EXPECT_EQ(decodeError(R"({"hourly":{}})"), "Invalid number of keys found, expected one.");
}

TEST(AgentSnapshot, ProjectIdAndElapsed) {
    const std::pair<std::string, std::string> projects[] = {
        {"", ""}, {"/", "/"}, {"/Users/me/src/app", "app"}, {"/Users/me/src/app/", "app"}, {"app", "app"}};
    for (const auto& [cwd, project] : projects) EXPECT_EQ(AgentSnapshot::projectName(cwd), project) << cwd;

    AgentSnapshot s(AgentTool::claudeCode, "abc", "/w/app", AgentState::running, at(100));
    EXPECT_EQ(s.project, "app");
    EXPECT_EQ(s.id(), "claudeCode:abc");
    EXPECT_EQ(s.elapsed(at(160)), 60);
    s.endedAt = at(50);
    EXPECT_EQ(s.elapsed(at(160)), 0);
    s.startedAt.reset();
    EXPECT_EQ(s.elapsed(at(160)), std::nullopt);
}

TEST(AgentJson, RecordsRoundTripAndKeepTheSentProject) {
    AgentSnapshot s(AgentTool::codex, "s1", "/w/app", AgentState::needsApproval, at(1'700'000'000), std::nullopt,
                    std::nullopt, "gpt", 42, Uuid::random());
    EXPECT_EQ(cjson::decode<AgentSnapshot>(cjson::encode(s)), s);

    const ApprovalRequest r(Uuid::random(), AgentTool::claudeCode, "s2", "/a/b", "Bash", ApprovalRequest::Kind::command,
                            "Run ls", "ls", at(1'700'000'000));
    EXPECT_EQ(r.project, "b");
    EXPECT_EQ(r.agentID(), "claudeCode:s2");
    EXPECT_EQ(cjson::decode<ApprovalRequest>(cjson::encode(r)), r);

    auto j = cjson::Codec<AgentSnapshot>::encode(s);
    j["project"] = "elsewhere";
    j["unknown"] = true;
    EXPECT_EQ(cjson::Codec<AgentSnapshot>::decode(j).project, "elsewhere");

    // The bridge's dates are whole seconds; a fraction is refused, not rounded.
    j["startedAt"] = "2026-01-01T00:00:00.5Z";
    EXPECT_THROW(cjson::Codec<AgentSnapshot>::decode(j), cjson::DecodingError);
    j["startedAt"] = "2026-01-01T00:00:00Z";
    j["state"] = "Running";
    EXPECT_THROW(cjson::Codec<AgentSnapshot>::decode(j), cjson::DecodingError);
}

TEST(StatusLineUsage, RateLimitsOfTheRealSample) {
    const std::string sample = test::readFixture("claude-code/statusLine.oauth.json");
    const Date now = at(1'797'100'000);
    const auto limits = ClaudeLocalData::usageFromStatusLine(sample, now);
    ASSERT_EQ(limits.size(), 2u);
    EXPECT_EQ(limits[0], UsageLimit(AgentTool::claudeCode, Window::fiveHour(), 42, at(1797108906), now,
                                    UsageLimit::Source::statusLine));
    EXPECT_EQ(limits[1], UsageLimit(AgentTool::claudeCode, Window::weekly(), 17, at(1797443706), now,
                                    UsageLimit::Source::statusLine));
    // The sample without rate limits gives none.
    EXPECT_TRUE(ClaudeLocalData::usageFromStatusLine(test::readFixture("claude-code/statusLine.json"), now).empty());
}

TEST(StatusLineUsage, EntriesAreClampedOrSkipped) {
    const Date now = at(1000);
    const auto limits = ClaudeLocalData::usageFromStatusLine(R"({"rate_limits":{
        "five_hour":{"used_percentage":120},
        "seven_day":{"used_percentage":-5,"resets_at":1001},
        "spend_limit":{"used_percentage":true,"resets_at":1e300}}})",
                                                             now);
    ASSERT_EQ(limits.size(), 3u);
    EXPECT_EQ(limits[0].usedPercent, 100);
    EXPECT_EQ(limits[0].resetsAt, std::nullopt);
    EXPECT_EQ(limits[1].usedPercent, 0);
    EXPECT_EQ(limits[2].window, Window::spend());
    EXPECT_EQ(limits[2].usedPercent, 1);  // booleans count as numbers in Claude Code's files

    const char* none[] = {
        "not json",
        "[]",
        R"({"model":{}})",
        R"({"rate_limits":{"five_hour":{"resets_at":5000}}})",
        R"({"rate_limits":{"five_hour":{"used_percentage":"5"}}})",
        R"({"rate_limits":{"five_hour":{"used_percentage":5,"resets_at":1000}}})",  // reset has passed
    };
    for (const char* text : none) EXPECT_TRUE(ClaudeLocalData::usageFromStatusLine(text, now).empty()) << text;
}

TEST(PhoneRecords, SessionsApprovalsAndLimitsAsThePhoneSeesThem) {
    using S = Status::Agent::State;
    const struct {
        AgentState state;
        bool held;
        S phone;
    } states[] = {
        {AgentState::running, false, S::running},
        {AgentState::needsApproval, true, S::waitingForApproval},
        // Asked in the agent's terminal: the phone cannot answer it.
        {AgentState::needsApproval, false, S::idle},
        {AgentState::done, false, S::finished},
        {AgentState::stuck, false, S::idle},
    };
    for (const auto& c : states) {
        AgentSnapshot snapshot(AgentTool::claudeCode, "s1", "/src/app", c.state);
        if (c.held) snapshot.pendingApprovalID = Uuid::random();
        EXPECT_EQ(statusAgent(snapshot), (Status::Agent{"claudeCode:s1", "Claude Code \xC2\xB7 app", c.phone}))
            << kAgentStateTable.text(c.state) << (c.held ? " held" : "");
    }

    const ApprovalRequest r(Uuid::random(), AgentTool::codex, "s2", "/w/site", "apply_patch",
                            ApprovalRequest::Kind::edit, "Apply a patch", std::nullopt, at(5));
    EXPECT_EQ(agentEvent(r), (AgentEvent{r.id, "codex:s2", "Codex \xC2\xB7 site", AgentEvent::Kind::needsApproval,
                                         "Apply a patch", std::nullopt, "/w/site", AgentEvent::ApprovalKind::edit}));

    const Date now = at(1000);
    struct Case {
        UsageLimit limit;
        std::string window;
        std::optional<std::int64_t> minutes;
        std::optional<std::string> source;
        std::optional<bool> estimate;
    } cases[] = {
        {UsageLimit(AgentTool::codex, Window::spend(), 10, std::nullopt, now, UsageLimit::Source::codexLog, false),
         "spend", std::nullopt, "codexLog", std::nullopt},
        {UsageLimit(AgentTool::claudeCode, Window::minutes(45), 10, at(2000), now, std::nullopt, true), "other", 45,
         std::nullopt, true},
        {UsageLimit(AgentTool::claudeCode, Window::weekly(), 10, std::nullopt, now), "weekly", 10080, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const UsageWindow w = wire(c.limit);
        EXPECT_EQ(w.toolID, rawValue(c.limit.tool));
        EXPECT_EQ(w.tool, displayName(c.limit.tool));
        EXPECT_EQ(w.window, c.window);
        EXPECT_EQ(w.windowMinutes, c.minutes);
        EXPECT_EQ(w.usedPercent, 10);
        EXPECT_EQ(w.resetsAt, c.limit.resetsAt);
        EXPECT_EQ(w.observedAt, now);
        EXPECT_EQ(w.source, c.source);
        EXPECT_EQ(w.isEstimate, c.estimate);
    }
}

TEST(UsageWindow, AbsurdMinuteCountsReadAsNoLength) {
    for (const char* n : {"-5", "10000001", "9223372036854775807"}) {
        const auto w = cjson::decode<Window>(std::string(R"({"minutes":{"_0":)") + n + "}}");
        EXPECT_EQ(w, Window::minutes(0)) << n;
        EXPECT_FALSE(w.duration()) << n;
    }
    EXPECT_EQ(cjson::decode<Window>(R"({"minutes":{"_0":10000000}})"), Window::minutes(10'000'000));
}
