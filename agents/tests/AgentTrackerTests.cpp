#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "AgentTracker.h"
#include "TestSupport.h"

namespace tarnwick {
namespace {

using T = AgentTracker::Transition;

Date at(double s) {
    return dateFromUnixSeconds(1'800'000'000 + s);
}

HookInput fixture(const std::string& file) {
    return HookInput::parse(test::readFixture(file));
}

HookInput event(const std::string& name, const std::string& session = "s1", const std::string& cwd = "/w/app") {
    HookInput h;
    h.eventName = name;
    h.sessionID = session;
    h.cwd = cwd;
    return h;
}

// The owner's open requests per session, as the tracker is handed them.
struct OpenRequests {
    std::map<std::string, std::vector<AgentTracker::OpenRequest>> open;
    void attach(AgentTracker& tr) {
        tr.setWaitView([this](const std::string& key) {
            const auto it = open.find(key);
            return it == open.end() ? std::vector<AgentTracker::OpenRequest>{} : it->second;
        });
    }
};

const AgentSnapshot* find(const std::vector<AgentSnapshot>& list, const std::string& id) {
    for (const auto& s : list)
        if (s.id() == id) return &s;
    return nullptr;
}

// The agents' own hook inputs, in the order a session sends them, with the
// state and transition each leaves.
TEST(AgentTracker, RealEventSequencesOfBothAgents) {
    struct Step {
        const char* file;
        AgentState state;
        std::optional<T> transition;
    };
    const std::vector<std::pair<AgentTool, std::vector<Step>>> runs{
        {AgentTool::claudeCode,
         {{"claude-code/SessionStart.json", AgentState::done, std::nullopt},
          {"claude-code/UserPromptSubmit.json", AgentState::running, T::started},
          {"claude-code/PreToolUse.json", AgentState::running, std::nullopt},
          {"claude-code/PermissionRequest.json", AgentState::needsApproval, std::nullopt},
          {"claude-code/Notification.permission_prompt.json", AgentState::needsApproval, std::nullopt},
          {"claude-code/PostToolUse.json", AgentState::running, std::nullopt},
          {"claude-code/Stop.json", AgentState::done, T::finished},
          {"claude-code/Notification.idle_prompt.json", AgentState::done, std::nullopt},
          {"claude-code/Notification.agent_needs_input.json", AgentState::done, std::nullopt},
          {"claude-code/SessionEnd.json", AgentState::done, std::nullopt}}},
        {AgentTool::codex,
         {{"codex/SessionStart.json", AgentState::done, std::nullopt},
          {"codex/UserPromptSubmit.json", AgentState::running, T::started},
          {"codex/PreToolUse.json", AgentState::running, std::nullopt},
          {"codex/PermissionRequest.json", AgentState::needsApproval, std::nullopt},
          {"codex/PostToolUse.json", AgentState::running, std::nullopt},
          {"codex/Stop.json", AgentState::done, T::finished},
          {"codex/SessionEnd.json", AgentState::done, std::nullopt}}},
    };
    for (const auto& [tool, steps] : runs) {
        AgentTracker tracker(300, 1800);
        OpenRequests requests;
        requests.attach(tracker);
        double t = 0;
        std::string id;
        for (const auto& step : steps) {
            HookInput input = fixture(step.file);
            // The samples come from several runs; one session replays them all.
            input.sessionID = "run";
            id = rawValue(tool) + ":" + input.sessionID;
            // As the bridge does: the request waits in the terminal until its
            // call runs.
            if (input.event() == HookInput::Event::postToolUse) requests.open.clear();
            if (input.event() == HookInput::Event::permissionRequest) requests.open[id] = {{Uuid::random(), false}};
            EXPECT_EQ(tracker.apply(input, tool, at(t)), step.transition) << step.file;
            const auto list = tracker.snapshots(at(t));
            ASSERT_EQ(list.size(), 1u) << step.file;
            EXPECT_EQ(list[0].state, step.state) << step.file;
            EXPECT_EQ(list[0].id(), id);
            EXPECT_EQ(list[0].project, "project");
            t += 1;
        }
        const auto last = tracker.snapshots(at(t))[0];
        EXPECT_EQ(last.startedAt, at(0));
        // The stop came before the end and keeps its time.
        const double stopAt = static_cast<double>(steps.size()) - (tool == AgentTool::codex ? 2 : 4);
        EXPECT_EQ(last.endedAt, at(stopAt)) << rawValue(tool);
    }
}

TEST(AgentTracker, EventTableEdges) {
    AgentTracker tr(300, 1800);
    EXPECT_EQ(tr.apply(event("Stop"), AgentTool::claudeCode, at(0)), std::nullopt);  // a new session is done
    EXPECT_EQ(tr.apply(event("UserPromptSubmit"), AgentTool::claudeCode, at(0)), T::started);
    EXPECT_EQ(tr.apply(event("Stop"), AgentTool::claudeCode, at(1)), T::finished);
    EXPECT_EQ(tr.apply(event("Stop"), AgentTool::claudeCode, at(1)), std::nullopt);
    EXPECT_EQ(tr.apply(event("StopFailure"), AgentTool::claudeCode, at(2)), T::failed);
    EXPECT_EQ(tr.apply(event("PostToolUse"), AgentTool::claudeCode, at(3)), T::started);
    EXPECT_EQ(tr.apply(event("PreToolUse"), AgentTool::claudeCode, at(4)), std::nullopt);

    // A waiting session keeps its approval through tool events and prompts,
    // until its owner ends it.
    OpenRequests requests;
    requests.attach(tr);
    const Uuid req = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").value();
    requests.open["claudeCode:s1"] = {{req, true}};
    tr.apply(event("PostToolUse"), AgentTool::claudeCode, at(6));
    auto s = tr.snapshots(at(6))[0];
    EXPECT_EQ(s.state, AgentState::needsApproval);
    EXPECT_EQ(s.pendingApprovalID, req);
    tr.apply(event("UserPromptSubmit"), AgentTool::claudeCode, at(7));
    EXPECT_EQ(tr.snapshots(at(7))[0].pendingApprovalID, req);
    requests.open.clear();
    s = tr.snapshots(at(7))[0];
    EXPECT_EQ(s.state, AgentState::running);
    EXPECT_FALSE(s.pendingApprovalID);

    // End after stop keeps the stop time; stop after end overwrites it.
    tr.apply(event("Stop"), AgentTool::claudeCode, at(10));
    tr.apply(event("SessionEnd"), AgentTool::claudeCode, at(11));
    EXPECT_EQ(tr.snapshots(at(12))[0].endedAt, at(10));
    tr.apply(event("Stop"), AgentTool::claudeCode, at(12));
    EXPECT_EQ(tr.snapshots(at(12))[0].endedAt, at(12));

    // An earlier event leaves lastActivity; an empty cwd keeps the folder;
    // an unknown event still records its session.
    tr.apply(event("UserPromptSubmit", "s1", ""), AgentTool::claudeCode, at(1));
    s = tr.snapshots(at(13))[0];
    EXPECT_EQ(s.lastActivity, at(12));
    EXPECT_EQ(s.cwd, "/w/app");
    EXPECT_EQ(tr.apply(event("Whatever", "s2"), AgentTool::codex, at(20)), std::nullopt);
    EXPECT_NE(find(tr.snapshots(at(20)), "codex:s2"), nullptr);
}

// The owner's open requests decide whether a session waits and which card
// it shows; the events around them decide the rest.
TEST(AgentTracker, OpenRequestsMakeTheSessionWait) {
    const Uuid a = Uuid::random(), b = Uuid::random();
    using Open = std::vector<AgentTracker::OpenRequest>;
    struct Case {
        const char* event;
        Open open;
        AgentState state;
        std::optional<Uuid> card;
        int held;
    };
    const Case cases[] = {
        {"PermissionRequest", {{a, true}}, AgentState::needsApproval, a, 1},
        {"PermissionRequest", {{a, false}}, AgentState::needsApproval, std::nullopt, 0},
        {"PermissionRequest", {{a, false}, {b, true}}, AgentState::needsApproval, b, 1},
        {"PermissionRequest", {{b, true}, {a, true}}, AgentState::needsApproval, b, 2},
        // Its wait ended with an answer: the agent goes on.
        {"PermissionRequest", {}, AgentState::running, std::nullopt, 0},
        {"SessionStart", {}, AgentState::done, std::nullopt, 0},
        {"SessionStart", {{a, true}}, AgentState::needsApproval, a, 1},
    };
    for (const auto& c : cases) {
        AgentTracker tr(300, 1800);
        OpenRequests requests;
        requests.attach(tr);
        requests.open["codex:s1"] = c.open;
        tr.apply(event(c.event), AgentTool::codex, at(0));
        const auto s = tr.snapshots(at(0))[0];
        EXPECT_EQ(s.state, c.state) << c.event << " " << c.open.size();
        EXPECT_EQ(s.pendingApprovalID, c.card);
        EXPECT_EQ(s.pendingApprovalCount, c.held);
        if (c.open.empty()) continue;
        EXPECT_EQ(s.endedAt, std::nullopt);
        EXPECT_EQ(tr.snapshots(at(5000))[0].state, AgentState::needsApproval) << "never stuck";
        tr.prune(at(5000));
        EXPECT_EQ(tr.sessionCount(), 1u) << "a session that waits is kept";
    }
}

ClaudeLocalData::SessionFile sessionFile(std::int32_t pid, const std::string& id, const char* status) {
    ClaudeLocalData::SessionFile f;
    f.pid = pid;
    f.sessionID = id;
    f.cwd = "/w/" + id;
    f.startedAt = at(-100);
    if (status) f.status = status;
    f.statusUpdatedAt = at(-50);
    return f;
}

// Claude Code's subagents ask side by side in the main agent's session: the
// session waits while any request its owner keeps open does, its card shows
// the oldest held one, and the main agent's stop finishes nothing while a
// subagent still asks. A session whose process is gone is over, whatever
// still waits.
TEST(AgentTracker, SubagentsAskingKeepTheSessionOpen) {
    AgentTracker tr(300, 1800);
    OpenRequests requests;
    requests.attach(tr);
    const std::string id = "claudeCode:s1";
    auto& open = requests.open[id];
    const auto as = [&](const char* name, const char* subagent, double t) {
        HookInput h = event(name);
        if (subagent) h.subagentID = subagent;
        return tr.apply(h, AgentTool::claudeCode, at(t));
    };
    const auto ask = [&](const char* subagent, double t) {
        as("PermissionRequest", subagent, t);
        open.push_back({Uuid::random(), true});
        return open.back().id;
    };
    const auto end = [&](const Uuid& r) {
        std::erase_if(open, [&](const AgentTracker::OpenRequest& o) { return o.id == r; });
    };
    const auto now = [&](double t) { return tr.snapshots(at(t))[0]; };

    EXPECT_EQ(as("UserPromptSubmit", nullptr, 0), T::started);
    const Uuid b = ask("B", 2);
    const Uuid a = ask("A", 3);
    EXPECT_EQ(now(3).pendingApprovalID, b) << "the oldest first";
    EXPECT_EQ(now(3).pendingApprovalCount, 2);
    EXPECT_EQ(as("Stop", nullptr, 4), std::nullopt) << "both subagents still ask";
    EXPECT_EQ(now(4).state, AgentState::needsApproval);
    EXPECT_EQ(now(4).endedAt, std::nullopt);
    EXPECT_TRUE(tr.isOpen(id));
    EXPECT_TRUE(tr.subagentRuns(id, "A"));

    end(a);
    EXPECT_EQ(now(5).pendingApprovalID, b);
    EXPECT_EQ(now(5).pendingApprovalCount, 1);
    as("SubagentStop", "A", 6);
    EXPECT_FALSE(tr.subagentRuns(id, "A"));
    EXPECT_TRUE(tr.subagentRuns(id, "B"));
    // B's hold ran out: it asks in the terminal, without a card.
    open = {{b, false}};
    EXPECT_EQ(now(8).state, AgentState::needsApproval);
    EXPECT_EQ(now(8).pendingApprovalID, std::nullopt);
    end(b);
    EXPECT_EQ(now(9).state, AgentState::running);
    as("SubagentStop", "B", 10);
    EXPECT_EQ(as("UserPromptSubmit", nullptr, 11), std::nullopt);
    EXPECT_EQ(as("Stop", nullptr, 12), T::finished) << "the main agent stops with nothing left";

    // Claude Code's process gone: over, though a request still waits.
    as("UserPromptSubmit", nullptr, 20);
    ask("E", 20);
    auto file = sessionFile(42, "s1", "busy");
    tr.mergeClaude(
        {file}, [](std::int32_t) { return true; }, {}, {}, at(21));
    EXPECT_TRUE(tr.hasProcess(id));
    tr.mergeClaude(
        {file}, [](std::int32_t) { return false; }, {}, {}, at(22));
    EXPECT_FALSE(tr.hasProcess(id));
    EXPECT_FALSE(tr.isOpen(id));
    EXPECT_FALSE(tr.subagentRuns(id, "E"));
}

struct RecordedRun {
    const char* name;
    const char* file;
    // Events left out, as if their hooks never reached the app.
    std::set<std::string> dropped;
};

void PrintTo(const RecordedRun& r, std::ostream* os) {
    *os << r.name;
}

// Claude Code's hook inputs of a recorded run, in order; held requests and
// their ends show only where they started.
std::vector<HookInput> recordedRun(const RecordedRun& r) {
    std::istringstream lines(test::readFixture(std::string("claude-code/subagents/") + r.file));
    std::vector<HookInput> run;
    for (std::string line; std::getline(lines, line);) {
        const auto record = cjson::read(line);
        if (!record.contains("stdin") || r.dropped.contains(record["event"].get<std::string>())) continue;
        run.push_back(HookInput::parse(record["stdin"].dump()));
    }
    return run;
}

class RecordedSubagentRun : public ::testing::TestWithParam<RecordedRun> {};

// Recorded Claude Code runs: the main agent's turn ends as its two background
// subagents start; each that stops brings it a turn of its own (or the user
// stops them, and one turn tells of both); the session runs until the main
// agent stops with none left, and tells of one start and one finish.
TEST_P(RecordedSubagentRun, OneStartAndOneFinishPerPrompt) {
    AgentTracker tr(300, 1800);
    const auto run = recordedRun(GetParam());
    ASSERT_EQ(run.back().event(), HookInput::Event::sessionEnd);
    const auto lastStop = std::find_if(run.rbegin(), run.rend(), [](const HookInput& h) {
                              return h.event() == HookInput::Event::stop;
                          }).base() - 1;
    std::vector<std::pair<std::string, T>> transitions;
    double t = 0;
    bool between = false;
    for (auto it = run.begin(); it != run.end(); ++it, ++t) {
        if (const auto transition = tr.apply(*it, AgentTool::claudeCode, at(t)))
            transitions.emplace_back(it->eventName, *transition);
        const auto s = tr.snapshots(at(t))[0];
        const bool ended = it >= lastStop;
        EXPECT_EQ(s.state == AgentState::done, ended || it == run.begin()) << it->eventName << " at " << t;
        if (it->event() == HookInput::Event::stop) between = true;
        if (it->event() == HookInput::Event::userPromptSubmit) between = false;
        // Claude Code's session file says idle between the main agent's
        // turns, and a file read before a turn began may still say so.
        if (!ended && it != run.begin()) {
            auto file = sessionFile(7, s.sessionID, "idle");
            file.statusUpdatedAt = at(between ? t : t - 0.5);
            tr.mergeClaude(
                {file}, [](std::int32_t) { return true; }, {}, {}, at(t));
            EXPECT_NE(tr.snapshots(at(t))[0].state, AgentState::done) << it->eventName << " at " << t;
        }
    }
    EXPECT_EQ(transitions, (std::vector<std::pair<std::string, T>>{{"UserPromptSubmit", T::started}, {"Stop", T::finished}}));
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, RecordedSubagentRun,
    ::testing::Values(RecordedRun{"Staggered", "two-task-staggered.jsonl", {}},
                      RecordedRun{"Together", "two-task-together.jsonl", {}},
                      RecordedRun{"TogetherWithoutSubagentStop", "two-task-together.jsonl", {"SubagentStop"}},
                      RecordedRun{"StoppedByTheUser", "stopped-by-the-user.jsonl", {}}),
    [](const ::testing::TestParamInfo<RecordedRun>& info) { return std::string(info.param.name); });

// The main agent's other ways to end a turn, and what ends a subagent
// whose end never comes: the user's stop names it (or names none that runs:
// then all), its stop's turn is not waited for long, and one quiet too long
// is over.
TEST(AgentTracker, NoSubagentRunsForEver) {
    AgentTracker edges(300, 1800);
    HookInput start = event("SubagentStart");
    start.subagentID = "x";
    edges.apply(event("UserPromptSubmit"), AgentTool::claudeCode, at(0));
    edges.apply(start, AgentTool::claudeCode, at(1));
    EXPECT_EQ(edges.apply(event("StopFailure"), AgentTool::claudeCode, at(2)), T::failed) << "told as it comes";
    HookInput idle = event("Notification");
    idle.notificationType = "idle_prompt";
    edges.apply(idle, AgentTool::claudeCode, at(3));
    HookInput stranger = event("SubagentStop");
    stranger.subagentID = "y";
    edges.apply(stranger, AgentTool::claudeCode, at(4));
    EXPECT_EQ(edges.apply(event("Stop"), AgentTool::claudeCode, at(5)), std::nullopt);
    EXPECT_EQ(edges.snapshots(at(5))[0].state, AgentState::running);
    edges.apply(event("SessionEnd"), AgentTool::claudeCode, at(6));
    EXPECT_EQ(edges.snapshots(at(6))[0].state, AgentState::done);
    EXPECT_EQ(edges.apply(event("UserPromptSubmit"), AgentTool::claudeCode, at(7)), T::started);
    EXPECT_EQ(edges.apply(event("Stop"), AgentTool::claudeCode, at(8)), T::finished) << "no subagent left over";

    // Two background subagents "one" and "two" launched, and the main agent's
    // turn over; then what each case sends, and when the tracker is pruned.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> subagentEvents;  // event, subagent
        std::optional<std::vector<std::string>> stopped;                  // the user's stop, by name
        double pruneAt;
        bool oneRuns, twoRuns, over;
    };
    const double turnDue = 10 + AgentTracker::kTurnDueFor, quiet = 10 + AgentTracker::kSubagentQuietFor;
    const std::vector<std::pair<std::string, std::string>> bothStop{{"SubagentStop", "one"}, {"SubagentStop", "two"}};
    const Case cases[] = {
        {"StoppedByName", {}, std::vector<std::string>{"helper one"}, 10, false, true, false},
        {"StoppedUnnamed", {}, std::vector<std::string>{}, 10, false, false, true},
        {"AStoppedNameThatFitsNone", {}, std::vector<std::string>{"helper one", "helper three"}, 10, false, false, true},
        {"StoppedAndTheirTurnsToCome", bothStop, std::nullopt, turnDue, false, false, false},
        {"StoppedAndTheirTurnsNeverCame", bothStop, std::nullopt, turnDue + 1, false, false, true},
        {"OneQuiet", {{"PreToolUse", "two"}}, std::nullopt, quiet, false, true, false},
        {"BothQuietTooLong", {}, std::nullopt, quiet + 1, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentTracker tr(300, 1800);
        const std::string id = "claudeCode:s1";
        tr.apply(event("UserPromptSubmit"), AgentTool::claudeCode, at(0));
        for (const char* name : {"one", "two"}) {
            HookInput launched = event("PostToolUse");
            launched.toolName = "Agent";
            launched.toolDescription = std::string("helper ") + name;
            launched.launchedSubagentID = name;
            tr.apply(launched, AgentTool::claudeCode, at(1));
        }
        EXPECT_EQ(tr.apply(event("Stop"), AgentTool::claudeCode, at(10)), std::nullopt);
        for (const auto& [name, subagent] : c.subagentEvents) {
            HookInput h = event(name);
            h.subagentID = subagent;
            tr.apply(h, AgentTool::claudeCode, at(10));
        }
        if (c.stopped) {
            HookInput prompt = event("UserPromptSubmit");
            prompt.stoppedSubagents = c.stopped;
            tr.apply(prompt, AgentTool::claudeCode, at(10));
            tr.apply(event("Stop"), AgentTool::claudeCode, at(10));
        }
        tr.prune(at(c.pruneAt));
        EXPECT_EQ(tr.subagentRuns(id, "one"), c.oneRuns);
        EXPECT_EQ(tr.subagentRuns(id, "two"), c.twoRuns);
        EXPECT_EQ(tr.snapshots(at(c.pruneAt))[0].state == AgentState::done, c.over);
    }
}

// A background subagent that sends nothing for long is not over while it
// waits for an answer of its own or its main agent's latest stop listed it
// running with its process alive (a long call); otherwise it is taken for
// ended, and whatever tells of it next brings it back into the session that
// runs on: one start, one finish in all. Every way to that state, against
// every way on from it.
TEST(AgentTracker, ASilentSubagentIsNotTakenForEnded) {
    enum class Request { none, its, another };
    struct Case {
        const char* name;
        Request request;
        bool listed, process;
        // A later main turn whose stop no longer lists it.
        bool listedEarlierOnly;
        bool runsAfterQuiet;
    };
    const Case cases[] = {
        {"AsksInTheTerminal", Request::its, false, false, false, true},
        {"AsksAndTheSessionHasItsProcess", Request::its, false, true, false, true},
        {"ListedAndItsProcessLives", Request::none, true, true, false, true},
        {"ListedButNoProcessKnown", Request::none, true, false, false, false},
        {"ListedInAnEarlierStopOnly", Request::none, true, true, true, false},
        {"TheMainAgentAsks", Request::another, false, true, false, false},
        {"NeitherAsksNorListed", Request::none, false, true, false, false},
    };
    // What comes next, and the transitions of the whole run.
    enum class Next { itsCallEnds, itAsksAgain, itStops, itsTurnTellsOfIt, sessionEnds };
    const std::pair<Next, std::vector<T>> nexts[] = {
        {Next::itsCallEnds, {T::started, T::finished}},
        {Next::itAsksAgain, {T::started, T::finished}},
        {Next::itStops, {T::started, T::finished}},
        {Next::itsTurnTellsOfIt, {T::started, T::finished}},
        {Next::sessionEnds, {T::started}},
    };
    const double quietAt = 20 + AgentTracker::kSubagentQuietFor + 60;  // 31 minutes on
    for (const auto& c : cases)
        for (const auto& [next, expected] : nexts) {
            SCOPED_TRACE(std::string(c.name) + " then #" + std::to_string(static_cast<int>(next)));
            AgentTracker tr(300, 1800);
            OpenRequests requests;
            requests.attach(tr);
            const std::string id = "claudeCode:s1";
            std::vector<T> transitions;
            const auto send = [&](HookInput h, double t) {
                if (const auto tr_ = tr.apply(h, AgentTool::claudeCode, at(t))) transitions.push_back(*tr_);
            };
            const auto of = [](const char* name, const char* subagent) {
                HookInput h = event(name);
                if (subagent) h.subagentID = subagent;
                return h;
            };
            const auto stop = [&](std::vector<std::string> running) {
                HookInput h = event("Stop");
                h.runningSubagents = std::move(running);
                return h;
            };
            send(event("UserPromptSubmit"), 0);
            HookInput launched = event("PostToolUse");
            launched.toolName = "Agent";
            launched.launchedSubagentID = "one";
            send(launched, 1);
            send(of("SubagentStart", "one"), 2);
            send(of("PreToolUse", "one"), 3);
            send(stop(c.listed ? std::vector<std::string>{"one"} : std::vector<std::string>{}), 4);
            if (c.listedEarlierOnly) {
                send(event("UserPromptSubmit"), 5);
                send(stop({}), 6);
            }
            if (c.process)
                tr.mergeClaude(
                    {sessionFile(7, "s1", "idle")}, [](std::int32_t) { return true; }, {}, {}, at(8));
            if (c.request != Request::none) {
                const auto asker = c.request == Request::its ? std::optional<std::string>("one") : std::nullopt;
                send(of("PermissionRequest", asker ? asker->c_str() : nullptr), 20);
                requests.open[id] = {{Uuid::random(), false, asker}};
            }
            tr.prune(at(quietAt));
            EXPECT_EQ(tr.subagentRuns(id, "one"), c.runsAfterQuiet);
            if (c.request == Request::none) {
                EXPECT_EQ(tr.snapshots(at(quietAt))[0].state == AgentState::done, !c.runsAfterQuiet);
            }
            requests.open.clear();

            double t = quietAt;
            HookInput told = event("UserPromptSubmit");
            told.notifiedSubagentID = "one";
            switch (next) {
                case Next::itAsksAgain:
                    send(of("PermissionRequest", "one"), ++t);
                    requests.open[id] = {{Uuid::random(), true, "one"}};
                    EXPECT_EQ(tr.snapshots(at(t))[0].state, AgentState::needsApproval);
                    requests.open.clear();
                    [[fallthrough]];
                case Next::itsCallEnds:
                    send(of("PostToolUse", "one"), ++t);
                    EXPECT_TRUE(tr.subagentRuns(id, "one")) << "its event shows it works";
                    EXPECT_NE(tr.snapshots(at(t))[0].state, AgentState::done);
                    [[fallthrough]];
                case Next::itStops:
                    send(of("SubagentStop", "one"), ++t);
                    EXPECT_NE(tr.snapshots(at(t))[0].state, AgentState::done) << "its turn is due";
                    [[fallthrough]];
                case Next::itsTurnTellsOfIt:
                    send(told, ++t);
                    send(stop({}), ++t);
                    break;
                case Next::sessionEnds:
                    send(event("SessionEnd"), ++t);
                    break;
            }
            EXPECT_EQ(tr.snapshots(at(t))[0].state, AgentState::done);
            EXPECT_FALSE(tr.subagentRuns(id, "one"));
            EXPECT_EQ(transitions, expected);
        }
}

// A background subagent that stopped while the main agent's turn still runs
// is told of in a turn after that one: its bound counts from the main
// agent's stop, however long its turn took.
TEST(AgentTracker, AStoppedSubagentsTurnIsAwaitedFromTheMainAgentsStop) {
    struct Case {
        const char* name;
        double mainStops;  // seconds after the subagent's stop
        double pruneAfterMainStop;
        bool turnStillDue;
    };
    const Case cases[] = {
        {"MainTurnLongerThanTheBound", AgentTracker::kTurnDueFor * 3, AgentTracker::kTurnDueFor, true},
        {"BoundFromTheMainStop", AgentTracker::kTurnDueFor * 3, AgentTracker::kTurnDueFor + 1, false},
        {"MainStoppedFirst", 0, AgentTracker::kTurnDueFor + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentTracker tr(300, 1800);
        std::vector<T> transitions;
        const auto send = [&](HookInput h, double t) {
            if (const auto tr_ = tr.apply(h, AgentTool::claudeCode, at(t))) transitions.push_back(*tr_);
        };
        send(event("UserPromptSubmit"), 0);
        HookInput launched = event("PostToolUse");
        launched.toolName = "Agent";
        launched.launchedSubagentID = "one";
        send(launched, 1);
        HookInput sub = event("SubagentStop");
        sub.subagentID = "one";
        send(sub, 10);
        // The main agent works on meanwhile, with nothing to say.
        tr.prune(at(10 + c.mainStops - 1));
        EXPECT_NE(tr.snapshots(at(10 + c.mainStops - 1))[0].state, AgentState::done);
        send(event("Stop"), 10 + c.mainStops);
        const double t = 10 + c.mainStops + c.pruneAfterMainStop;
        tr.prune(at(t));
        EXPECT_EQ(tr.snapshots(at(t))[0].state != AgentState::done, c.turnStillDue);
        if (!c.turnStillDue) {
            EXPECT_EQ(transitions, std::vector<T>{T::started});
            continue;
        }
        HookInput told = event("UserPromptSubmit");
        told.notifiedSubagentID = "one";
        send(told, t + 1);
        send(event("Stop"), t + 2);
        EXPECT_EQ(transitions, (std::vector<T>{T::started, T::finished})) << "no finish, start, finish";
    }
}

TEST(AgentTracker, MergesClaudeSessionFiles) {
    AgentTracker tr(300, 1800);
    const auto alive = [](std::int32_t pid) { return pid != 666; };
    tr.mergeClaude({sessionFile(10, "a", "busy"), sessionFile(666, "dead", "busy")}, alive, {{"a", at(-10)}},
                   {{"a", "claude-opus"}}, at(0));
    auto list = tr.snapshots(at(0));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, AgentState::running);
    EXPECT_EQ(list[0].pid, 10);
    EXPECT_EQ(list[0].model, "claude-opus");
    EXPECT_EQ(list[0].lastActivity, at(-10));
    EXPECT_EQ(list[0].startedAt, at(-100));
    EXPECT_EQ(list[0].project, "a");

    // A session with a request open, held or asked in the terminal, ignores
    // "busy" and "idle" (its owner ends what the file ends).
    OpenRequests requests;
    requests.attach(tr);
    tr.apply(event("PermissionRequest", "a"), AgentTool::claudeCode, at(1));
    for (const bool held : {true, false}) {
        requests.open["claudeCode:a"] = {{Uuid::random(), held}};
        for (const char* status : {"busy", "idle"}) {
            tr.mergeClaude({sessionFile(10, "a", status)}, alive, {}, {}, at(2));
            EXPECT_EQ(tr.snapshots(at(2))[0].state, AgentState::needsApproval) << status;
            EXPECT_TRUE(tr.isOpen("claudeCode:a"));
        }
    }

    // Its file gone: the session loses its pid and ends now, which ends
    // what still waits.
    tr.mergeClaude({}, alive, {}, {}, at(9));
    EXPECT_FALSE(tr.isOpen("claudeCode:a"));
    requests.open.clear();
    const auto s = tr.snapshots(at(9))[0];
    EXPECT_EQ(s.state, AgentState::done);
    EXPECT_EQ(s.endedAt, at(9));
    EXPECT_FALSE(s.pid);

    // A process id that names no single process is never taken as alive.
    AgentTracker tr2(300, 1800);
    tr2.mergeClaude(
        {sessionFile(0, "z", "busy"), sessionFile(-1, "y", "busy")}, [](std::int32_t) { return true; }, {}, {}, at(0));
    EXPECT_TRUE(tr2.snapshots(at(0)).empty());
}

// A session resumed in another terminal runs in two processes, each with a
// file of its own: one idles at its prompt while the other works, and the
// session is over only when the one that worked has quit too.
TEST(AgentTracker, TwoProcessesOfOneSessionTellItsStateTogether) {
    AgentTracker tr(300, 1800);
    const auto alive = [](std::int32_t) { return true; };
    const auto works = sessionFile(1, "s1", "busy");
    auto idles = sessionFile(2, "s1", "idle");
    std::vector<T> transitions;
    const auto send = [&](const char* name, double t) {
        if (const auto x = tr.apply(event(name), AgentTool::claudeCode, at(t))) transitions.push_back(*x);
        return tr.snapshots(at(t))[0].state;
    };
    const auto merge = [&](std::vector<ClaudeLocalData::SessionFile> files, double t) {
        tr.mergeClaude(files, alive, {}, {}, at(t));
        return tr.snapshots(at(t))[0].state;
    };
    send("UserPromptSubmit", 0);
    EXPECT_EQ(merge({works}, 1), AgentState::running);
    EXPECT_EQ(send("SessionStart", 2), AgentState::running) << "the second process starts";
    idles.statusUpdatedAt = at(3);
    EXPECT_EQ(merge({works, idles}, 4), AgentState::running) << "and idles";
    EXPECT_EQ(merge({idles, works}, 5), AgentState::running) << "in any listing order";
    send("PreToolUse", 6);
    EXPECT_EQ(transitions, std::vector<T>{T::started}) << "the first works on: no second start";

    // The one that worked quits: its event does not say which one it is, its
    // file's going does.
    EXPECT_EQ(send("SessionEnd", 7), AgentState::running);
    EXPECT_EQ(merge({idles}, 8), AgentState::done) << "the other idles since before that event";
    EXPECT_EQ(tr.snapshots(at(8))[0].endedAt, at(8));
    EXPECT_TRUE(tr.hasProcess("claudeCode:s1"));
}

TEST(AgentTracker, MergesCodexRolloutsAndTheirUsage) {
    AgentTracker tr(300, 1800);
    const auto limit = [](double used, double observed) {
        return UsageLimit(AgentTool::codex, UsageLimit::Window::fiveHour(), used, at(10'000), at(observed),
                          UsageLimit::Source::codexLog);
    };
    CodexLocalData::Rollout older{"r1", "/w/one", at(-60), "gpt", true, at(5), {limit(10, 5)}, false, {}, {}, false, true, {}, std::nullopt, std::nullopt};
    CodexLocalData::Rollout newer{"r2", std::nullopt, at(-30), std::nullopt, false, at(8), {limit(20, 8)}, false, {}, {}, false, true, {}, std::nullopt, std::nullopt};
    CodexLocalData::Rollout undated{std::nullopt, std::nullopt, std::nullopt,  std::nullopt,
                                    false,        std::nullopt, {limit(99, 9)}, false, {}, {}, false, true, {}, std::nullopt, std::nullopt};
    tr.mergeCodex({older, undated, newer}, at(10));
    const auto usage = tr.usageLimits(at(10));
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].usedPercent, 20);
    const auto list = tr.snapshots(at(10));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id(), "codex:r1");
    EXPECT_EQ(list[0].state, AgentState::running);
    EXPECT_EQ(list[0].model, "gpt");
    EXPECT_EQ(list[0].project, "one");

    // A rollout that does not tell whether a turn runs changes neither state.
    older.turnKnown = false;
    older.turnInProgress = false;
    newer.turnKnown = false;
    newer.turnInProgress = true;
    tr.mergeCodex({older, newer}, at(11));
    EXPECT_EQ(find(tr.snapshots(at(11)), "codex:r1")->state, AgentState::running);
    EXPECT_EQ(find(tr.snapshots(at(11)), "codex:r2")->state, AgentState::done);

    // The turn ends: done at the rollout's last event.
    older.turnKnown = true;
    older.lastEventAt = at(12);
    tr.mergeCodex({older}, at(20));
    EXPECT_EQ(find(tr.snapshots(at(20)), "codex:r1")->endedAt, at(12));
}

// A Codex session watched through the processes its hooks name: every way
// the last of them goes, and every way the session may come back after.
TEST(AgentTracker, ACodexSessionEndsWithItsLastProcess) {
    const AgentProcess first{4101, 777}, second{4202, 888};
    const std::string key = "codex:r1";
    struct Play {
        AgentTracker tr{300, 1800};
        OpenRequests requests;
        CodexLocalData::Rollout rollout;
        Play() {
            requests.attach(tr);
            rollout.sessionID = "r1";
            rollout.cwd = "/w/app";
        }
        // One hook event, and the process its hook found.
        void send(const char* name, double t, std::optional<AgentProcess> process) {
            HookInput h = event(name, "r1");
            h.agentProcess = process;
            tr.apply(h, AgentTool::codex, at(t));
        }
        // Codex writes its rollout at `t`.
        void write(double t, bool turnOpen) {
            rollout.lastEventAt = at(t);
            rollout.turnInProgress = turnOpen;
        }
        // One poll at `t`, as the bridge runs it, with what it found of the
        // processes it looked at.
        void poll(double t, const std::map<AgentProcess, bool>& looked) {
            tr.mergeCodex({rollout}, at(t));
            tr.settleCodexProcesses(looked, at(t));
            tr.prune(at(t));
        }
    };
    // The newest 16 of 21 named: the first and the next four go.
    std::vector<AgentProcess> newest;
    for (std::int32_t i = 4; i < 20; ++i) newest.push_back({5000 + i, 1});
    struct Case {
        const char* name;
        std::function<void(Play&)> play;
        bool open;
        std::optional<double> endedAt;
        std::vector<AgentProcess> watched;
    };
    const Case cases[] = {
        {"KilledMidTurn",
         [&](Play& p) {
             p.poll(10, {{first, false}});
             p.poll(20, {});
         },
         false,
         10,
         {}},
        {"ResumedInASecondTerminalEndsWithTheLast",
         [&](Play& p) {
             p.send("SessionStart", 3, second);
             // The one named last goes first.
             p.poll(10, {{first, true}, {second, false}});
             EXPECT_TRUE(p.tr.isOpen(key)) << "the other still runs";
             p.poll(20, {{first, false}});
         },
         false,
         20,
         {}},
        {"NamedSinceThePollLookedStays",
         [&](Play& p) {
             p.send("SessionStart", 3, second);
             p.poll(10, {{first, false}});
         },
         true,
         std::nullopt,
         {second}},
        {"RunningAndQuietForLongStays",
         [&](Play& p) {
             p.poll(3000, {{first, true}});
         },
         true,
         std::nullopt,
         {first}},
        {"WaitingForAnAnswer",
         [&](Play& p) {
             p.requests.open[key] = {{Uuid::random(), false}};
             p.send("PermissionRequest", 3, first);
             p.poll(10, {{first, false}});
             // The bridge ends the requests of a session that is over.
             p.requests.open.clear();
         },
         false,
         10,
         {}},
        {"FinishedBeforeItWent",
         [&](Play& p) {
             p.send("Stop", 5, first);
             p.write(5, false);
             p.poll(10, {{first, false}});
         },
         false,
         5,
         {}},
        {"ALateEventOfItsOwnHook",
         [&](Play& p) {
             p.poll(10, {{first, false}});
             p.send("PreToolUse", 12, std::nullopt);
             p.poll(15, {});
         },
         false,
         15,
         {}},
        {"WrittenAfterItWent",
         [&](Play& p) {
             p.poll(10, {{first, false}});
             p.write(30, true);
             p.poll(31, {});
             p.poll(40, {});
         },
         true,
         std::nullopt,
         {}},
        {"ANewProcessOfTheSession",
         [&](Play& p) {
             p.poll(10, {{first, false}});
             p.send("UserPromptSubmit", 30, second);
             p.poll(31, {{second, true}});
             EXPECT_TRUE(p.tr.isOpen(key));
             p.poll(40, {{second, false}});
         },
         false,
         40,
         {}},
        {"ItsIdTakenByAnother",
         [&](Play& p) {
             p.send("PreToolUse", 3, AgentProcess{first.pid, 999});
             p.poll(10, {{AgentProcess{first.pid, 999}, false}});
         },
         false,
         10,
         {}},
        {"MoreThanItKeeps",
         [&](Play& p) {
             for (std::int32_t i = 0; i < 20; ++i) p.send("PreToolUse", 3, AgentProcess{5000 + i, 1});
         },
         true, std::nullopt, newest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Play p;
        p.send("UserPromptSubmit", 0, first);
        p.write(1, true);
        p.poll(2, {{first, true}});
        ASSERT_TRUE(p.tr.isOpen(key));
        c.play(p);
        EXPECT_EQ(p.tr.isOpen(key), c.open);
        const auto list = p.tr.snapshots(at(100));
        ASSERT_NE(find(list, key), nullptr);
        EXPECT_EQ(find(list, key)->endedAt, c.endedAt ? std::optional(at(*c.endedAt)) : std::nullopt);
        auto watched = p.tr.codexProcesses();
        std::sort(watched.begin(), watched.end());
        EXPECT_EQ(watched, c.watched);
    }
}

// A Codex session as its rollout meets the tracker, of a new application
// run or after its hook's process went: its open turn runs while a live
// Codex holds the rollout, and only then.
TEST(AgentTracker, AnOpenTurnRunsWhileItsCodexHoldsTheRollout) {
    const AgentProcess hooked{4101, 777}, holder{4202, 888};
    // Started half a second after boot, and at 15 s, as counted in ticks.
    const AgentProcess first{4303, 50}, resumed{4404, 1500};
    const std::string key = "codex:r1";
    using Holders = std::optional<std::vector<AgentProcess>>;
    struct Play {
        AgentTracker tr{300, 1800};
        CodexLocalData::Rollout rollout;
        Play() {
            rollout.sessionID = "r1";
            rollout.cwd = "/w/app";
            rollout.turnInProgress = true;
            rollout.turnStartedAt = at(1);
            rollout.lastEventAt = at(1);
        }
        // Start times known from here on: the machine booted at 0, and a
        // process's start is counted in hundredths of a second from then.
        void boot() { tr.setBootTime(at(0)); }
        // One poll at `t`, as the bridge runs it: the processes looked at,
        // then the rollout with the processes found holding it.
        void poll(double t, Holders holders, const std::map<AgentProcess, bool>& looked = {}) {
            rollout.holders = std::move(holders);
            tr.settleCodexProcesses(looked, at(t));
            tr.mergeCodex({rollout}, at(t));
            tr.prune(at(t));
        }
        void hook(const char* name, double t, std::optional<AgentProcess> process) {
            HookInput h = event(name, "r1");
            h.agentProcess = process;
            tr.apply(h, AgentTool::codex, at(t));
        }
    };
    struct Case {
        std::string name;
        std::function<void(Play&)> play;
        bool open;
        std::vector<AgentProcess> watched;
    };
    const std::vector<AgentProcess> none;
    std::vector<Case> cases = {
        {"MetHeldByNone", [&](Play& p) { p.poll(10, none); }, false, {}},
        {"MetHeldByItsCodex", [&](Play& p) { p.poll(10, std::vector{holder}); }, true, {holder}},
        {"MetHeldByItsCodexWhichThenGoes",
         [&](Play& p) {
             p.poll(10, std::vector{holder});
             p.poll(20, none, {{holder, false}});
             EXPECT_FALSE(p.tr.isOpen(key));
             p.poll(30, none);
         },
         false,
         {}},
        // Whether anything holds it is not known: as the rollout says.
        {"MetNotLookedFor", [&](Play& p) { p.poll(10, std::nullopt); }, true, {}},
        {"WrittenAfterItsHookedCodexWentHeldByNone",
         [&](Play& p) {
             p.hook("UserPromptSubmit", 0, hooked);
             p.poll(10, none, {{hooked, false}});
             p.rollout.lastEventAt = at(30);
             p.poll(31, none);
         },
         false,
         {}},
        {"ResumedByACodexNoHookNamed",
         [&](Play& p) {
             p.hook("UserPromptSubmit", 0, hooked);
             p.poll(10, none, {{hooked, false}});
             p.rollout.lastEventAt = at(30);
             p.poll(31, std::vector{holder});
         },
         true,
         {holder}},
        // The process its hook named still runs, whatever holds the file.
        {"RunningWithItsHookedCodex",
         [&](Play& p) {
             p.hook("UserPromptSubmit", 0, hooked);
             p.poll(10, none, {{hooked, true}});
         },
         true,
         {hooked}},
        // A Codex started after the turn began is not running it: resumed,
        // it idles at its prompt until it begins a turn of its own.
        {"MetHeldOnlyByACodexStartedAfterTheTurnBegan",
         [&](Play& p) {
             p.boot();
             p.poll(10, std::vector{resumed});
         },
         false,
         {resumed}},
        {"ItsCodexKilledThenResumedThenATurnOfItsOwn",
         [&](Play& p) {
             p.boot();
             p.hook("UserPromptSubmit", 1, first);
             p.poll(10, std::vector{first});
             EXPECT_TRUE(p.tr.isOpen(key));
             p.poll(12, none, {{first, false}});
             p.hook("SessionStart", 16, resumed);
             p.poll(20, std::vector{resumed});
             EXPECT_FALSE(p.tr.isOpen(key)) << "resumed, idle at its prompt";
             p.rollout.turnStartedAt = p.rollout.lastEventAt = at(30);
             p.poll(31, std::vector{resumed});
         },
         true,
         {resumed}},
        // In two terminals: the one started before the turn runs it, and
        // the turn ends with it.
        {"ItsTurnsCodexGoesWhileAResumedOneIdles",
         [&](Play& p) {
             p.boot();
             p.hook("UserPromptSubmit", 1, first);
             p.poll(10, std::vector{first, resumed});
             EXPECT_TRUE(p.tr.isOpen(key));
             p.poll(20, std::vector{resumed}, {{first, false}});
         },
         false,
         {resumed}},
        // Named by its own hook, a resumed Codex runs the turn it begins,
        // before its rollout tells of it.
        {"AResumedCodexsOwnPromptBeforeItsRolloutTells",
         [&](Play& p) {
             p.boot();
             p.hook("SessionStart", 16, resumed);
             p.poll(20, none);
             EXPECT_FALSE(p.tr.isOpen(key));
             p.hook("UserPromptSubmit", 30, resumed);
             p.poll(31, none);
         },
         true,
         {resumed}},
        // A hook names the process that runs it, not every one started
        // before it: the working one's tool call after a resumed one
        // started leaves the resumed one idle, and the turn ends with the
        // working one, whether or not it is known who holds the rollout.
        {"ATerminalsToolCallAfterAnotherResumedThenItGoes",
         [&](Play& p) {
             p.boot();
             p.hook("UserPromptSubmit", 1, first);
             p.poll(10, std::vector{first});
             p.hook("SessionStart", 16, resumed);
             p.hook("PreToolUse", 17, first);
             p.poll(18, std::vector{first, resumed});
             EXPECT_TRUE(p.tr.isOpen(key));
             p.poll(20, std::vector{resumed}, {{first, false}});
         },
         false,
         {resumed}},
        {"ATerminalsToolCallAfterAnotherResumedThenItGoesHoldersUnknown",
         [&](Play& p) {
             p.boot();
             p.hook("UserPromptSubmit", 1, first);
             p.poll(10, std::nullopt);
             p.hook("SessionStart", 16, resumed);
             p.hook("PreToolUse", 17, first);
             p.poll(18, std::nullopt);
             EXPECT_TRUE(p.tr.isOpen(key));
             p.poll(20, std::nullopt, {{first, false}});
         },
         false,
         {resumed}},
        // Its hook found no Codex among its ancestors: the one that runs
        // the turn is out of the look for holders' sight too, whatever that
        // look finds.
        {"ItsHookFoundNoCodexHeldByNone",
         [&](Play& p) {
             p.hook("UserPromptSubmit", 0, std::nullopt);
             p.poll(10, none);
             p.poll(20, none);
         },
         true,
         {}},
        {"ItsHookFoundNoCodexHeldOnlyByACodexStartedAfterTheTurnBegan",
         [&](Play& p) {
             p.boot();
             p.hook("PermissionRequest", 1, std::nullopt);
             p.poll(20, std::vector{resumed});
         },
         true,
         {resumed}},
        // A start within the tick the kernel counts it in cannot be told
        // from one just before the turn: the runner's side. One tick later
        // it can.
        {"StartedWithinATickOfTheTurn",
         [&](Play& p) {
             p.boot();
             p.rollout.turnStartedAt = at(0.995);
             p.poll(10, std::vector{AgentProcess{4505, 100}});
         },
         true,
         {{4505, 100}}},
        {"StartedATickAfterTheTurn",
         [&](Play& p) {
             p.boot();
             p.poll(10, std::vector{AgentProcess{4505, 101}});
         },
         false,
         {{4505, 101}}},
    };
    // The wall clock stepped either way after the turn was read (a virtual
    // machine resumed, the time set right): the turn's start and the
    // processes' are both counted from boot, so neither moves.
    for (const double step : {60.0, -60.0}) {
        const std::string by = step > 0 ? "Forward" : "Back";
        cases.push_back({"AWorkingTurnMetInItsRolloutAcrossAClockStep" + by,
                         [=](Play& p) {
                             p.boot();
                             p.poll(10, std::vector{first});
                             p.tr.setBootTime(at(step));
                             p.poll(12, std::vector{first});
                             p.poll(14, std::vector{first});
                         },
                         true,
                         {first}});
        cases.push_back({"AWorkingTurnOfAHookedCodexAcrossAClockStep" + by,
                         [=](Play& p) {
                             p.boot();
                             p.hook("UserPromptSubmit", 1, first);
                             p.poll(10, std::vector{first});
                             p.tr.setBootTime(at(step));
                             p.poll(12, std::vector{first});
                         },
                         true,
                         {first}});
        cases.push_back({"AResumedIdleCodexAcrossAClockStep" + by,
                         [=](Play& p) {
                             p.boot();
                             p.hook("SessionStart", 16, resumed);
                             p.poll(20, std::vector{resumed});
                             p.tr.setBootTime(at(step));
                             p.poll(22, std::vector{resumed});
                             p.poll(24, std::vector{resumed});
                         },
                         false,
                         {resumed}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Play p;
        c.play(p);
        EXPECT_EQ(p.tr.isOpen(key), c.open);
        const auto list = p.tr.snapshots(at(40));
        ASSERT_NE(find(list, key), nullptr) << "shown, running or not";
        EXPECT_EQ(find(list, key)->state, c.open ? AgentState::running : AgentState::done);
        auto watched = p.tr.codexProcesses();
        std::sort(watched.begin(), watched.end());
        EXPECT_EQ(watched, c.watched);
    }
}

// A Codex session first met in its rollout whose turn is over, or left by
// its Codex, ended at the rollout's last event: nothing waits at a prompt.
TEST(AgentTracker, ASessionMetWithItsTurnOverEndedAtItsLastEvent) {
    using Holders = std::optional<std::vector<AgentProcess>>;
    struct Case {
        const char* name;
        bool turnOpen;
        std::optional<double> turnEnded;
        Holders holders;
        AgentState state;
        std::optional<double> endedAt;
    };
    const AgentProcess before{4303, 50}, after{4404, 1500};
    const Case cases[] = {
        {"TurnEnded", false, 4, std::vector<AgentProcess>{}, AgentState::done, 5},
        {"OpenHeldByNone", true, std::nullopt, std::vector<AgentProcess>{}, AgentState::done, 5},
        {"OpenHeldByACodexResumedSince", true, std::nullopt, std::vector{after}, AgentState::done, 5},
        {"OpenHeldByItsCodex", true, std::nullopt, std::vector{before}, AgentState::running, std::nullopt},
        {"OpenNotKnownWhoHoldsIt", true, std::nullopt, std::nullopt, AgentState::running, std::nullopt},
        // A Codex just started, before its first prompt.
        {"NoTurnYet", false, std::nullopt, std::vector<AgentProcess>{}, AgentState::done, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentTracker tr(300, 1800);
        tr.setBootTime(at(0));
        CodexLocalData::Rollout r;
        r.sessionID = "r1";
        r.turnInProgress = c.turnOpen;
        r.turnStartedAt = c.turnOpen ? std::optional(at(3)) : std::nullopt;
        r.turnEndedAt = c.turnEnded ? std::optional(at(*c.turnEnded)) : std::nullopt;
        r.lastEventAt = at(5);
        r.holders = c.holders;
        tr.mergeCodex({r}, at(100));
        const auto list = tr.snapshots(at(100));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].state, c.state);
        EXPECT_EQ(list[0].endedAt, c.endedAt ? std::optional(at(*c.endedAt)) : std::nullopt);
    }
}

TEST(AgentTracker, UsageReadingsReplaceByWindowAndSort) {
    AgentTracker tr(300, 1800);
    const auto reading = [](UsageLimit::Window w, double used, double observed,
                            AgentTool tool = AgentTool::claudeCode) {
        return UsageLimit(tool, w, used, std::nullopt, at(observed));
    };
    tr.setUsage({reading(UsageLimit::Window::spend(), 1, 0), reading(UsageLimit::Window::minutes(90), 2, 0),
                 reading(UsageLimit::Window::weekly(), 3, 0), reading(UsageLimit::Window::fiveHour(), 4, 10),
                 reading(UsageLimit::Window::fiveHour(), 9, 0, AgentTool::codex)},
                AgentTool::claudeCode);
    tr.setUsage({reading(UsageLimit::Window::fiveHour(), 5, 9)}, AgentTool::claudeCode);  // older: dropped
    tr.setUsage({reading(UsageLimit::Window::weekly(), 6, 0)}, AgentTool::claudeCode);    // same time: replaces
    std::vector<double> used;
    for (const auto& u : tr.usageLimits(at(20))) used.push_back(u.usedPercent);
    EXPECT_EQ(used, (std::vector<double>{4, 6, 2, 1}));
    // The five-hour reading goes stale after its window; prune forgets it.
    tr.prune(at(10 + 18'001));
    EXPECT_EQ(tr.usageLimits(at(10 + 18'001)).size(), 2u);  // the 90-minute one is stale too
}

TEST(AgentTracker, StuckAndKeepBoundariesAndOrder) {
    AgentTracker tr(300, 1800);
    tr.apply(event("UserPromptSubmit", "run"), AgentTool::claudeCode, at(0));
    EXPECT_EQ(tr.snapshots(at(300))[0].state, AgentState::running);
    EXPECT_EQ(tr.snapshots(at(301))[0].state, AgentState::stuck);

    AgentTracker keep(300, 1800);
    keep.apply(event("Stop", "d"), AgentTool::claudeCode, at(0));
    keep.prune(at(1800));
    EXPECT_EQ(keep.snapshots(at(1800)).size(), 1u);
    EXPECT_TRUE(keep.snapshots(at(1801)).empty());
    keep.prune(at(1801));
    EXPECT_TRUE(keep.snapshots(at(0)).empty());

    AgentTracker order(300, 1800);
    OpenRequests requests;
    requests.attach(order);
    requests.open["codex:wait"] = {{Uuid::random(), false}};
    order.apply(event("Stop", "done"), AgentTool::claudeCode, at(100));
    order.apply(event("UserPromptSubmit", "oldRun"), AgentTool::claudeCode, at(10));
    order.apply(event("UserPromptSubmit", "stuck"), AgentTool::claudeCode, at(0));
    order.apply(event("PermissionRequest", "wait"), AgentTool::codex, at(0));
    order.apply(event("UserPromptSubmit", "newRun"), AgentTool::claudeCode, at(20));
    order.apply(event("PreToolUse", "oldRun"), AgentTool::claudeCode, at(320));
    order.apply(event("PreToolUse", "newRun"), AgentTool::claudeCode, at(320));
    std::vector<std::string> ids;
    for (const auto& s : order.snapshots(at(305 + 20))) ids.push_back(s.sessionID);
    EXPECT_EQ(ids, (std::vector<std::string>{"wait", "stuck", "newRun", "oldRun", "done"}));
}

// A flood of session ids keeps a bounded tracker: the finished go first, then
// the idle, then the quietest running; a held approval stays to the last.
TEST(AgentTracker, BoundedAgainstAFloodOfSessions) {
    AgentTracker tr(300, 1800, 4);
    tr.apply(event("UserPromptSubmit", "held"), AgentTool::claudeCode, at(0));
    OpenRequests requests;
    requests.attach(tr);
    requests.open["claudeCode:held"] = {{Uuid::random(), true}};
    tr.apply(event("UserPromptSubmit", "run"), AgentTool::claudeCode, at(1));
    tr.apply(event("SessionStart", "idle"), AgentTool::codex, at(2));
    tr.apply(event("Stop", "finished"), AgentTool::claudeCode, at(3));
    const auto ids = [&] {
        std::set<std::string> out;
        for (const auto& s : tr.snapshots(at(10))) out.insert(s.sessionID);
        return out;
    };
    tr.apply(event("PreToolUse", "new1"), AgentTool::claudeCode, at(4));
    EXPECT_EQ(ids(), (std::set<std::string>{"held", "run", "idle", "new1"}));
    tr.apply(event("PreToolUse", "new2"), AgentTool::claudeCode, at(5));
    EXPECT_EQ(ids(), (std::set<std::string>{"held", "run", "new1", "new2"}));
    tr.apply(event("PreToolUse", "new3"), AgentTool::claudeCode, at(6));
    EXPECT_EQ(ids(), (std::set<std::string>{"held", "new1", "new2", "new3"}));
    for (int i = 0; i < 20'000; ++i)
        tr.apply(event("PermissionRequest", "flood" + std::to_string(i)), AgentTool::codex, at(7 + i));
    EXPECT_EQ(tr.sessionCount(), 4u);
    EXPECT_TRUE(ids().contains("held"));
    EXPECT_TRUE(ids().contains("flood19999"));
    // Events of known sessions never drop anything.
    tr.apply(event("Stop", "flood19999"), AgentTool::codex, at(30'000));
    EXPECT_EQ(tr.sessionCount(), 4u);
    EXPECT_EQ(AgentTracker(300, 1800).sessionCount(), 0u);
    AgentTracker big(300, 1800);
    for (int i = 0; i < 3'000; ++i) big.apply(event("PreToolUse", std::to_string(i)), AgentTool::claudeCode, at(i));
    EXPECT_EQ(big.sessionCount(), AgentTracker::kDefaultMaxSessions);
}

// A session known only from its hooks that stopped sending them without an
// end goes once it has been stuck as long as a done one is kept; one with a
// process, or holding an approval, stays.
TEST(AgentTracker, PruneForgetsHookOnlySessionsThatWentQuiet) {
    AgentTracker tr(300, 1800);
    tr.apply(event("PreToolUse", "quiet"), AgentTool::claudeCode, at(0));
    tr.apply(event("PermissionRequest", "asked"), AgentTool::codex, at(0));
    tr.apply(event("UserPromptSubmit", "held"), AgentTool::claudeCode, at(0));
    OpenRequests requests;
    requests.attach(tr);
    requests.open["claudeCode:held"] = {{Uuid::random(), true}};
    ClaudeLocalData::SessionFile file;
    file.pid = 42;
    file.sessionID = "withPid";
    file.cwd = "/w/app";
    file.status = "busy";
    tr.mergeClaude(
        {file}, [](std::int32_t) { return true; }, {}, {}, at(0));
    tr.prune(at(2100));
    EXPECT_EQ(tr.sessionCount(), 4u);
    tr.prune(at(2101));
    std::set<std::string> left;
    for (const auto& s : tr.snapshots(at(2101))) left.insert(s.sessionID);
    EXPECT_EQ(left, (std::set<std::string>{"held", "withPid"}));
}

}  // namespace
}  // namespace tarnwick
