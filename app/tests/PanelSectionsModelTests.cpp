// What the agents tab's sections and the metrics section show: the rows, the
// summary, the approval card's texts and the decision it carries, the usage
// rows against the alert threshold, and the metric and temperature tiles.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "MenuBar/Sections/AgentText.h"
#include "MenuBar/Sections/AgentsPresenter.h"
#include "MenuBar/Sections/ApprovalCardPresenter.h"
#include "MenuBar/Sections/MetricsPresenter.h"
#include "MenuBar/Sections/UsagePresenter.h"
#include "MenuBar/StatusProviders.h"

namespace tarnwick {
namespace {

using State = AgentStatus::State;
using namespace std::chrono_literals;

const Date kNow = Date{} + std::chrono::hours(24 * 365 * 56);

AgentStatus agent(const std::string& id, State state, std::optional<Date> endedAt = std::nullopt) {
    AgentStatus a;
    a.id = id;
    a.name = "Claude Code";
    a.project = "proj-" + id;
    a.state = state;
    a.startedAt = kNow - 10min;
    a.endedAt = endedAt;
    return a;
}

AgentApproval approval(AgentApproval::Kind kind, std::string subject, std::string dir = "") {
    AgentApproval a;
    a.kind = kind;
    a.subject = std::move(subject);
    a.workingDirectory = std::move(dir);
    a.requestID = Uuid::random();
    return a;
}

std::vector<std::string> ids(const std::vector<AgentStatus>& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents) out.push_back(a.id);
    return out;
}

TEST(AgentsSection, VisibleRows) {
    auto running = [](int n, const std::string& prefix = "r") {
        std::vector<AgentStatus> out;
        for (int i = 1; i <= n; ++i) out.push_back(agent(prefix + std::to_string(i), State::running));
        return out;
    };
    auto plus = [](std::vector<AgentStatus> a, std::vector<AgentStatus> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<AgentStatus> agents;
        std::vector<std::string> shown;
    } cases[] = {
        {"none", {}, {}},
        {"only finished: the latest",
         {agent("d1", State::done, kNow - 5min), agent("d2", State::done, kNow - 1min),
          agent("d3", State::done, kNow - 9min)},
         {"d2"}},
        {"equal end times: provider order",
         {agent("d1", State::done, kNow - 1min), agent("d2", State::done, kNow - 1min)},
         {"d1"}},
        {"no end time loses", {agent("d0", State::done), agent("d1", State::done, Date::min() + 1s)}, {"d1"}},
        {"no end time alone", {agent("d0", State::done)}, {"d0"}},
        {"seven active and one finished",
         plus(running(7), {agent("d", State::done, kNow)}),
         {"r1", "r2", "r3", "r4", "r5", "r6"}},
        {"five active and two finished",
         plus(plus({agent("d1", State::done, kNow - 3min)}, running(5)), {agent("d2", State::done, kNow - 2min)}),
         {"r1", "r2", "r3", "r4", "r5", "d2"}},
        {"active keep provider order",
         {agent("b", State::needsApproval), agent("a", State::running), agent("c", State::running)},
         {"b", "a", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(AgentsPresenter::visible(c.agents)), c.shown) << c.name;
}

TEST(AgentsSection, SummaryCountsTheWholeListNotTheRows) {
    EXPECT_EQ(AgentsPresenter::summary(0, 0), std::nullopt);
    EXPECT_EQ(AgentsPresenter::summary(1, 0), "1 running");
    EXPECT_EQ(AgentsPresenter::summary(0, 1), "1 needs approval");
    EXPECT_EQ(AgentsPresenter::summary(2, 3), "2 running \xC2\xB7 3 need approval");

    StubAgentStatusProvider provider;
    std::vector<AgentStatus> many;
    for (int i = 0; i < 8; ++i) many.push_back(agent(std::to_string(i), State::running));
    many.push_back(agent("w", State::needsApproval));  // no held request, still counted
    provider.setAgents(many);
    EXPECT_EQ(AgentsPresenter::summary(provider.runningCount(), provider.approvalCount()),
              "8 running \xC2\xB7 1 needs approval");
    EXPECT_EQ(AgentsPresenter::visible(provider.agents()).size(), 6u);
}

TEST(AgentsSection, RowTimeTexts) {
    std::optional<std::string> state;
    auto a = agent("a", State::running);
    a.startedAt = kNow - 40s;
    EXPECT_EQ(AgentsPresenter::row(a, kNow, state).time, "now");
    a.startedAt = kNow - 61min;
    EXPECT_EQ(AgentsPresenter::row(a, kNow, state).time, "1 h");
    auto d = agent("d", State::done, kNow - 40s);
    EXPECT_EQ(AgentsPresenter::row(d, kNow, state).time, "just now");
    EXPECT_EQ(AgentsPresenter::row(agent("e", State::done), kNow, state).time, "just now") << "no end time";
}

TEST(AgentsSection, RowKindsAndTexts) {
    std::optional<std::string> state;
    auto r = agent("r", State::running);
    r.detail = "Working";
    auto row = AgentsPresenter::row(r, kNow, state);
    EXPECT_EQ(row.symbol, "play.circle");
    EXPECT_EQ(row.tint, AgentsPresenter::Row::Tint::accent);
    EXPECT_EQ(row.subtitle, "Running \xC2\xB7 Working");
    EXPECT_FALSE(row.isApproval);

    auto d = agent("d", State::done, kNow - 2min);
    row = AgentsPresenter::row(d, kNow, state);
    EXPECT_EQ(row.subtitle, "Done \xC2\xB7 ");
    EXPECT_EQ(row.symbol, "checkmark.circle");
    EXPECT_EQ(row.tint, AgentsPresenter::Row::Tint::tertiary);
    EXPECT_EQ(row.time, "2 min ago");

    // Waiting for the terminal: a plain row that cannot be tapped.
    auto t = agent("t", State::needsApproval);
    t.detail = "Waiting for an answer in the terminal";
    row = AgentsPresenter::row(t, kNow, state);
    EXPECT_FALSE(row.isApproval);
    EXPECT_EQ(row.symbol, "exclamationmark.triangle");
    EXPECT_EQ(row.tint, AgentsPresenter::Row::Tint::warning);
    EXPECT_EQ(row.subtitle, "Needs approval \xC2\xB7 Waiting for an answer in the terminal");
    EXPECT_EQ(row.time, "10 min");

    auto e = agent("e", State::needsApproval);
    e.approval = approval(AgentApproval::Kind::edit, "src/app/view.c");
    row = AgentsPresenter::row(e, kNow, state);
    EXPECT_TRUE(row.isApproval);
    EXPECT_EQ(row.subtitle, "Needs approval \xC2\xB7 edit");
    EXPECT_EQ(row.accessibleLabel, "Claude Code, proj-e, needs approval");
    EXPECT_EQ(row.accessibleHint, "Shows the request");
    e.approval = approval(AgentApproval::Kind::command, "ls");
    EXPECT_EQ(AgentsPresenter::row(e, kNow, state).subtitle, "Needs approval \xC2\xB7 command");
}

TEST(AgentsSection, OneCardOpenAtATime) {
    std::optional<std::string> state;
    auto a = agent("a", State::needsApproval), b = agent("b", State::needsApproval);
    a.approval = b.approval = approval(AgentApproval::Kind::command, "ls");
    AgentsPresenter::toggle(state, "a");
    EXPECT_TRUE(AgentsPresenter::row(a, kNow, state).isExpanded);
    EXPECT_EQ(AgentsPresenter::row(a, kNow, state).accessibleHint, "Hides the request");
    AgentsPresenter::toggle(state, "b");
    EXPECT_FALSE(AgentsPresenter::row(a, kNow, state).isExpanded);
    EXPECT_TRUE(AgentsPresenter::row(b, kNow, state).isExpanded);
    AgentsPresenter::toggle(state, "b");
    EXPECT_EQ(state, std::nullopt);
}

TEST(AgentText, HiddenAndControlCharactersBecomeVisible) {
    struct Case {
        const char* name;
        std::string in, line, block;
    } cases[] = {
        {"plain", "ls -la", "ls -la", "ls -la"},
        {"NUL", std::string("rm\0-rf", 6), "rm\xE2\x90\x80-rf", "rm\xE2\x90\x80-rf"},
        {"escape sequence", "echo \x1b[8mhidden\x1b[0m", "echo \xE2\x90\x9B[8mhidden\xE2\x90\x9B[0m",
         "echo \xE2\x90\x9B[8mhidden\xE2\x90\x9B[0m"},
        {"carriage return", "safe\rrm -rf ~", "safe\xE2\x90\x8Drm -rf ~", "safe\xE2\x90\x8Drm -rf ~"},
        {"lines and tabs", "a\n\tb",
         "a\xE2\x90\x8A\xE2\x90\x89"
         "b",
         "a\n\tb"},
        {"right-to-left override", "file\xE2\x80\xAEtxt.sh", "file<U+202E>txt.sh", "file<U+202E>txt.sh"},
        {"bidi isolate",
         "a\xE2\x81\xA6"
         "b",
         "a<U+2066>b", "a<U+2066>b"},
        {"zero-width space", "r\xE2\x80\x8Bm", "r<U+200B>m", "r<U+200B>m"},
        {"byte order mark", "\xEF\xBB\xBFls", "<U+FEFF>ls", "<U+FEFF>ls"},
        {"C1 CSI",
         "a\xC2\x9B"
         "31m",
         "a<U+009B>31m", "a<U+009B>31m"},
        {"delete", "a\x7F", "a\xE2\x90\xA1", "a\xE2\x90\xA1"},
        {"line separator",
         "a\xE2\x80\xA8"
         "b",
         "a<U+2028>b", "a<U+2028>b"},
        {"tag character", "a\xF3\xA0\x80\x81", "a<U+E0001>", "a<U+E0001>"},
        {"invalid UTF-8",
         "a\xFF\xC0\xAF"
         "b",
         "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
         "b",
         "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
        {"truncated sequence", "a\xE2\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ordinary non-ASCII kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AgentText::visibleLine(c.in), c.line) << c.name;
        EXPECT_EQ(AgentText::visibleBlock(c.in), c.block) << c.name;
    }
}

TEST(AgentText, FileName) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"src/app/view.c", "view.c"}, {"view.c", "view.c"}, {"/etc/hosts", "hosts"},
                 {"src/app/", "app"},          {"/", "/"},           {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(AgentText::fileName(c.path), c.name) << c.path;
}

// Records what the card hands to the provider.
class RecordingProvider final : public AgentStatusProviding {
public:
    std::vector<AgentStatus> agents() const override { return {}; }
    std::vector<UsageWindow> usageWindows() const override { return {}; }
    void approve(const std::string& row, const Uuid& id) override { calls.push_back({"approve", row, id}); }
    void deny(const std::string& row, const Uuid& id) override { calls.push_back({"deny", row, id}); }
    struct Call {
        std::string what, row;
        Uuid id;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
};

TEST(ApprovalCard, EditShowsTheBasenameAndTheChangeSize) {
    auto a = agent("e", State::needsApproval);
    const auto ap = approval(AgentApproval::Kind::edit, "src/app/view.c");
    const auto card = ApprovalCardPresenter::make(a, ap, std::nullopt);
    EXPECT_EQ(card.fileName, "view.c");
    EXPECT_EQ(card.filePath, "src/app/view.c");
    EXPECT_EQ(card.fileAccessible, "Edits src/app/view.c");
    EXPECT_EQ(card.changeText,
              "+0 \xE2\x88\x92"
              "0");
    EXPECT_EQ(card.changeAccessible, "0 lines added, 0 removed");
    EXPECT_EQ(card.alsoOn, std::nullopt);
    EXPECT_EQ(ApprovalCardPresenter::make(a, approval(AgentApproval::Kind::edit, "Makefile"), "Desk Phone").fileName,
              "Makefile");

    // A name built to read as something else shows what it is.
    const auto spoof = ApprovalCardPresenter::make(
        a, approval(AgentApproval::Kind::edit, "/home/u/\xE2\x80\xAEhs.txt\n"), std::nullopt);
    EXPECT_EQ(spoof.fileName, "<U+202E>hs.txt\xE2\x90\x8A");
    EXPECT_EQ(spoof.filePath, "/home/u/<U+202E>hs.txt\xE2\x90\x8A");
}

TEST(ApprovalCard, CommandShowsEveryLineAndTheFolder) {
    auto a = agent("c", State::needsApproval);
    auto card = ApprovalCardPresenter::make(a, approval(AgentApproval::Kind::command, "make\nmake test"), std::nullopt);
    EXPECT_EQ(card.runsIn, std::nullopt);
    EXPECT_EQ(card.command, "make\nmake test");
    EXPECT_EQ(card.commandAccessible, "Command: make\nmake test");

    card = ApprovalCardPresenter::make(a, approval(AgentApproval::Kind::command, "ls\x1b[2K", "/srv/x"), "Desk Phone");
    EXPECT_EQ(card.runsIn, "Runs in /srv/x");
    EXPECT_EQ(card.command, "ls\xE2\x90\x9B[2K");
    EXPECT_EQ(card.alsoOn, "Also on Desk Phone");
}

TEST(ApprovalCard, ASubagentsRequestSaysWhenItsTerminalWouldAsk) {
    const auto a = agent("s", State::needsApproval);
    auto asked = approval(AgentApproval::Kind::command, "ls");
    EXPECT_EQ(ApprovalCardPresenter::make(a, asked, "Desk Phone").subagentNote, std::nullopt)
        << "the main agent asks in its terminal at once";
    asked.fromSubagent = true;
    EXPECT_EQ(ApprovalCardPresenter::make(a, asked, "Desk Phone").subagentNote,
              "A subagent asks: Claude Code's terminal shows this only if nobody answers here or on the phone within "
              "90\xC2\xA0s.");
}

TEST(ApprovalCard, DecisionsCarryTheRequestTheCardShows) {
    auto a = agent("row", State::needsApproval);
    const auto shown = approval(AgentApproval::Kind::command, "ls");
    const auto card = ApprovalCardPresenter::make(a, shown, std::nullopt);
    RecordingProvider provider;
    card.allow(provider);
    card.deny(provider);
    EXPECT_EQ(provider.calls, (std::vector<RecordingProvider::Call>{{"approve", "row", shown.requestID},
                                                                    {"deny", "row", shown.requestID}}));

    // The stub provider holds a newer request for the row: the old card decides nothing.
    StubAgentStatusProvider stub([] { return kNow; });
    auto held = a;
    held.approval = approval(AgentApproval::Kind::command, "rm -rf build");
    stub.setAgents({held});
    card.allow(stub);
    EXPECT_EQ(stub.agents()[0].state, State::needsApproval);
    ApprovalCardPresenter::make(held, *held.approval, std::nullopt).allow(stub);
    EXPECT_EQ(stub.agents()[0].state, State::running);
}

class UsageSection : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        calendar.reset(
            icu::Calendar::createInstance(icu::TimeZone::createTimeZone("UTC"), icu::Locale::getUS(), status));
        ASSERT_TRUE(U_SUCCESS(status));
    }
    // Decoded as a peer sent it: not clamped.
    static UsageWindow window(double percent, Date observed = kNow) {
        UsageWindow w;
        w.toolID = "claudeCode";
        w.tool = "Claude Code";
        w.window = UsageWindow::Kind::fiveHour;
        w.usedPercent = percent;
        w.observedAt = observed;
        return w;
    }
    UsagePresenter::Row row(const UsageWindow& w, std::optional<int> threshold) {
        return UsagePresenter::row(w, threshold, kNow, *calendar, icu::Locale::getUS());
    }
    std::unique_ptr<icu::Calendar> calendar;
};

TEST_F(UsageSection, ThresholdPercentAndBar) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double percent;
        std::optional<int> threshold;
        const char* text;
        bool over;
        double fraction;
    } cases[] = {
        {89.6, 90, "90%", false, 0.896},
        {90, 90, "90%", true, 0.9},
        {95, std::nullopt, "95%", false, 0.95},
        {0, 90, "0%", false, 0},
        {100, 100, "100%", true, 1},
        {120, 90, "100%", true, 1},
        {nan, 0, "\xE2\x80\x93", false, 0},
        {inf, 90, "\xE2\x80\x93", false, 0},
        {-inf, 0, "\xE2\x80\x93", false, 0},
        {1e300, 90, "\xE2\x80\x93", false, 0},
        {1001, 90, "\xE2\x80\x93", false, 0},
    };
    for (const auto& c : cases) {
        const auto r = row(window(c.percent), c.threshold);
        EXPECT_EQ(r.percent, c.text) << c.percent;
        EXPECT_EQ(r.overThreshold, c.over) << c.percent;
        EXPECT_DOUBLE_EQ(r.fraction, c.fraction) << c.percent;
        EXPECT_EQ(r.accessibleLabel.ends_with(", over the alert threshold"), c.over) << c.percent;
    }
    EXPECT_EQ(row(window(nan), 0).accessibleLabel, "Claude Code, usage not known, 5-hour window");
    EXPECT_EQ(row(window(90), 90).accessibleLabel,
              "Claude Code, 90 percent used, 5-hour window, over the alert threshold");
}

TEST_F(UsageSection, HeaderFillAndAge) {
    EXPECT_EQ(UsagePresenter::headerTrailing(90), "Alert at 90%");
    EXPECT_EQ(UsagePresenter::headerTrailing(std::nullopt), std::nullopt);
    EXPECT_DOUBLE_EQ(UsagePresenter::fillWidth(0, 280), 4);
    EXPECT_DOUBLE_EQ(UsagePresenter::fillWidth(1.2, 280), 280);
    EXPECT_DOUBLE_EQ(UsagePresenter::fillWidth(std::numeric_limits<double>::quiet_NaN(), 280), 4);
    EXPECT_DOUBLE_EQ(UsagePresenter::fillWidth(0.5, 280), 140);

    EXPECT_EQ(row(window(10, kNow - 20min), std::nullopt).detail, "5-hour window \xC2\xB7 as of 20 min ago");
    EXPECT_EQ(row(window(10, kNow - 10min), std::nullopt).detail, "5-hour window");
}

TEST(MetricsSection, Tiles) {
    MetricsSnapshot s;
    s.cpu = 0.995;
    s.memoryUsed = 12ull << 30;
    s.memoryTotal = 16ull << 30;
    auto m = MetricsPresenter::make(s, {0.1, 0.2}, {}, {0.7});
    EXPECT_EQ(m.cpu.value, "100%");
    EXPECT_EQ(m.cpu.spoken, "100%");
    EXPECT_EQ(m.cpu.history, (std::vector<double>{0.1, 0.2}));
    EXPECT_EQ(m.gpu.value, "\xE2\x80\x93");
    EXPECT_EQ(m.gpu.spoken, "not available");
    EXPECT_EQ(m.memory.value + m.memory.valueSuffix, "12.0 / 16 GB");
    EXPECT_EQ(m.memory.spoken, "12.0 of 16 gigabytes used");

    s.cpu.reset();
    s.gpu = 0.004;
    s.memoryTotal = 0;
    m = MetricsPresenter::make(s, {}, {}, {});
    EXPECT_EQ(m.cpu.value, "\xE2\x80\x93");
    EXPECT_EQ(m.cpu.spoken, "\xE2\x80\x93") << "the CPU tile says the dash";
    EXPECT_EQ(m.gpu.value, "0%");
    EXPECT_EQ(m.gpu.spoken, "0%");
    EXPECT_EQ(m.memory.value, "\xE2\x80\x93");
    EXPECT_EQ(m.memory.valueSuffix, "");
    EXPECT_EQ(m.memory.spoken, "not available");
}

TEST(MetricsSection, TemperatureTile) {
    struct Case {
        std::optional<double> celsius;
        ThermalLevel thermal;
        MetricsPresenter::TemperatureTile tile;
    } cases[] = {
        {47.5,
         ThermalLevel::nominal,
         {"Temperature",
          "48\xC2\xB0"
          "C",
          "Normal", false, "checkmark.circle", "48 degrees, Normal"}},
        {59.5,
         ThermalLevel::nominal,
         {"Temperature",
          "60\xC2\xB0"
          "C",
          "Normal", false, "checkmark.circle", "60 degrees, Normal"}},
        {59.4,
         ThermalLevel::serious,
         {"Temperature",
          "59\xC2\xB0"
          "C",
          "Hot", true, "exclamationmark.triangle", "59 degrees, Hot"}},
        {std::nullopt, ThermalLevel::fair, {"Thermal state", "Warm", "Warm", true, "exclamationmark.triangle", "Warm"}},
        {std::nullopt,
         ThermalLevel::critical,
         {"Thermal state", "Very hot", "Very hot", true, "exclamationmark.triangle", "Very hot"}},
        {std::numeric_limits<double>::quiet_NaN(),
         ThermalLevel::nominal,
         {"Thermal state", "Normal", "Normal", false, "checkmark.circle", "Normal"}},
    };
    for (const auto& c : cases) {
        MetricsSnapshot s;
        s.temperatureC = c.celsius;
        s.thermal = c.thermal;
        EXPECT_EQ(MetricsPresenter::temperature(s), c.tile) << c.celsius.value_or(-1);
    }
}

}  // namespace
}  // namespace tarnwick
