#include <gtest/gtest.h>

#include <algorithm>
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
          {"claude-code/PostToolUse.json", AgentState::needsApproval, std::nullopt},
          {"claude-code/Stop.json", AgentState::done, T::finished},
          {"claude-code/Notification.idle_prompt.json", AgentState::done, std::nullopt},
          {"claude-code/Notification.agent_needs_input.json", AgentState::done, std::nullopt},
          {"claude-code/SessionEnd.json", AgentState::done, std::nullopt}}},
        {AgentTool::codex,
         {{"codex/SessionStart.json", AgentState::done, std::nullopt},
          {"codex/UserPromptSubmit.json", AgentState::running, T::started},
          {"codex/PreToolUse.json", AgentState::running, std::nullopt},
          {"codex/PermissionRequest.json", AgentState::needsApproval, std::nullopt},
          {"codex/PostToolUse.json", AgentState::needsApproval, std::nullopt},
          {"codex/Stop.json", AgentState::done, T::finished},
          {"codex/SessionEnd.json", AgentState::done, std::nullopt}}},
    };
    for (const auto& [tool, steps] : runs) {
        AgentTracker tracker(300, 1800);
        double t = 0;
        std::string id;
        for (const auto& step : steps) {
            HookInput input = fixture(step.file);
            // The samples come from several runs; one session replays them all.
            input.sessionID = "run";
            id = rawValue(tool) + ":" + input.sessionID;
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

    // A waiting session keeps its approval through tool events; a prompt
    // runs it, and the approval waits until the bridge ends it.
    ApprovalRequest req;
    req.id = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").value();
    req.sessionID = "s1";
    tr.setPendingApproval(req, "claudeCode:s1", std::nullopt, at(5));
    tr.apply(event("PostToolUse"), AgentTool::claudeCode, at(6));
    auto s = tr.snapshots(at(6))[0];
    EXPECT_EQ(s.state, AgentState::needsApproval);
    EXPECT_EQ(s.pendingApprovalID, req.id);
    tr.apply(event("UserPromptSubmit"), AgentTool::claudeCode, at(7));
    EXPECT_EQ(tr.snapshots(at(7))[0].pendingApprovalID, req.id);
    tr.endPendingApproval("claudeCode:s1", req.id, std::nullopt, at(7));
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

TEST(AgentTracker, PendingApprovalOutcomes) {
    struct Case {
        std::optional<ApprovalOutcome> outcome;
        AgentState from;
        AgentState after;
    };
    const Case cases[] = {
        {ApprovalOutcome::fallback, AgentState::needsApproval, AgentState::needsApproval},
        {ApprovalOutcome::allow, AgentState::needsApproval, AgentState::running},
        {ApprovalOutcome::deny, AgentState::needsApproval, AgentState::running},
        {std::nullopt, AgentState::needsApproval, AgentState::running},
        {ApprovalOutcome::allow, AgentState::done, AgentState::done},
        {ApprovalOutcome::fallback, AgentState::done, AgentState::done},
    };
    for (const auto& c : cases) {
        AgentTracker tr(300, 1800);
        tr.apply(event(c.from == AgentState::done ? "SessionStart" : "PermissionRequest"), AgentTool::codex, at(0));
        tr.setPendingApproval(std::nullopt, "codex:s1", c.outcome, at(5));
        const auto s = tr.snapshots(at(5))[0];
        EXPECT_EQ(s.state, c.after);
        EXPECT_EQ(s.lastActivity, at(5));
    }
    AgentTracker tr(300, 1800);
    tr.setPendingApproval(std::nullopt, "codex:nobody", ApprovalOutcome::allow, at(0));
    EXPECT_TRUE(tr.snapshots(at(0)).empty());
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
// session waits while any request the bridge marked does, each ends on its
// own, and the card shows the oldest held one. Only the bridge ends a mark;
// a request its agent asks in the terminal waits without a card.
TEST(AgentTracker, EachMarkWaitsUntilTheBridgeEndsIt) {
    AgentTracker tr(300, 1800);
    const std::string id = "claudeCode:s1";
    const auto ask = [&](const char* subagent, double t) {
        HookInput h = event("PermissionRequest");
        if (subagent) h.subagentID = subagent;
        tr.apply(h, AgentTool::claudeCode, at(t));
        return h.approvalRequest(AgentTool::claudeCode, Uuid::random(), at(t));
    };
    const auto hold = [&](const char* subagent, double t) {
        const auto r = ask(subagent, t);
        tr.setPendingApproval(r, id, std::nullopt, at(t));
        return r.id;
    };
    const auto main = [&](const char* name, double t) { return tr.apply(event(name), AgentTool::claudeCode, at(t)); };
    const auto now = [&](double t) { return tr.snapshots(at(t))[0]; };

    EXPECT_EQ(main("UserPromptSubmit", 0), T::started);
    const Uuid b = hold("B", 2);
    const Uuid a = hold("A", 3);
    EXPECT_EQ(now(3).pendingApprovalID, b) << "the oldest first";
    EXPECT_EQ(now(3).pendingApprovalCount, 2);

    // The main agent's turn ends while both subagents still wait: the
    // session is not finished.
    EXPECT_EQ(main("Stop", 4), std::nullopt);
    EXPECT_EQ(now(4).state, AgentState::needsApproval);
    EXPECT_EQ(now(4).pendingApprovalCount, 2);
    EXPECT_EQ(now(4).endedAt, std::nullopt);

    tr.endPendingApproval(id, a, ApprovalOutcome::allow, at(5));
    tr.endPendingApproval(id, a, ApprovalOutcome::allow, at(5));  // ended once
    EXPECT_EQ(now(5).state, AgentState::needsApproval);
    EXPECT_EQ(now(5).pendingApprovalID, b);
    EXPECT_EQ(now(5).pendingApprovalCount, 1);
    // No event ends a mark, not even the asking agent's own.
    HookInput stopB = event("SubagentStop");
    stopB.subagentID = "B";
    tr.apply(stopB, AgentTool::claudeCode, at(6));
    main("UserPromptSubmit", 6);
    EXPECT_EQ(main("Stop", 7), std::nullopt);
    EXPECT_EQ(now(7).pendingApprovalID, b);

    // Its hold ran out: it waits in the terminal, without a card, until its
    // call runs.
    tr.endPendingApproval(id, b, ApprovalOutcome::fallback, at(8));
    EXPECT_EQ(now(8).state, AgentState::needsApproval);
    EXPECT_EQ(now(8).pendingApprovalID, std::nullopt);
    EXPECT_EQ(now(8).pendingApprovalCount, 0);
    main("PostToolUse", 9);
    EXPECT_EQ(now(9).state, AgentState::needsApproval);
    tr.endPendingApproval(id, b, std::nullopt, at(10));
    EXPECT_EQ(now(10).state, AgentState::running);
    EXPECT_EQ(main("Stop", 11), T::finished) << "the main agent stops with nothing left";

    // Never held: the same wait in the terminal.
    main("UserPromptSubmit", 12);
    const Uuid c = ask(nullptr, 13).id;
    tr.setTerminalWait(id, c, at(13));
    EXPECT_TRUE(tr.waitsOn(id, c));
    EXPECT_EQ(now(13).state, AgentState::needsApproval);
    EXPECT_EQ(now(13).pendingApprovalID, std::nullopt);
    tr.endPendingApproval(id, c, std::nullopt, at(14));
    EXPECT_FALSE(tr.waitsOn(id, c));
    EXPECT_EQ(now(14).state, AgentState::running);
    tr.setTerminalWait("claudeCode:nobody", c, at(14));
    EXPECT_FALSE(tr.waitsOn("claudeCode:nobody", c));

    // Marks still there when Claude Code's process is gone end with it.
    const Uuid e = hold("E", 20);
    tr.setTerminalWait(id, ask("F", 20).id, at(20));
    auto file = ClaudeLocalData::SessionFile{};
    file.pid = 42;
    file.sessionID = "s1";
    tr.mergeClaude(
        {file}, [](std::int32_t) { return true; }, {}, {}, at(21));
    tr.mergeClaude(
        {file}, [](std::int32_t) { return false; }, {}, {}, at(22));
    EXPECT_FALSE(tr.waitsOn(id, e));
    EXPECT_EQ(now(22).pendingApprovalCount, 0);
    EXPECT_EQ(now(22).state, AgentState::done);
}

// A recorded Claude Code run: the main agent's turn ends as its two
// background subagents start, each finished one brings it a turn of its own,
// and the session runs until the main agent stops with none left.
TEST(AgentTracker, SubagentsKeepTheirSessionRunning) {
    AgentTracker tr(300, 1800);
    std::istringstream lines(test::readFixture("claude-code/subagents/two-task-staggered.jsonl"));
    std::vector<HookInput> run;
    for (std::string line; std::getline(lines, line);) {
        const auto record = cjson::read(line);
        if (record["phase"] == "start") run.push_back(HookInput::parse(record["stdin"].dump()));
    }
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
        // Claude Code's session file says idle between the main agent's turns.
        if (between && !ended) {
            tr.mergeClaude(
                {sessionFile(7, s.sessionID, "idle")}, [](std::int32_t) { return true; }, {}, {}, at(t));
            EXPECT_NE(tr.snapshots(at(t))[0].state, AgentState::done) << it->eventName << " at " << t;
        }
    }
    EXPECT_EQ(transitions, (std::vector<std::pair<std::string, T>>{{"UserPromptSubmit", T::started}, {"Stop", T::finished}}));

    // The main agent's other ways to end a turn, and the session's end.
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

    // A waiting session ignores "busy"; a session with an approval ignores
    // "idle", whether held or asked in the terminal.
    tr.apply(event("PermissionRequest", "a"), AgentTool::claudeCode, at(1));
    tr.mergeClaude({sessionFile(10, "a", "busy")}, alive, {}, {}, at(2));
    EXPECT_EQ(tr.snapshots(at(2))[0].state, AgentState::needsApproval);
    ApprovalRequest req;
    req.id = Uuid::random();
    req.sessionID = "a";
    for (const auto outcome : {std::optional<ApprovalOutcome>{}, std::optional(ApprovalOutcome::fallback)}) {
        tr.setPendingApproval(req, "claudeCode:a", std::nullopt, at(3));
        if (outcome) tr.endPendingApproval("claudeCode:a", req.id, outcome, at(3));
        tr.mergeClaude({sessionFile(10, "a", "idle")}, alive, {}, {}, at(4));
        EXPECT_EQ(tr.snapshots(at(4))[0].state, AgentState::needsApproval);
    }

    // Its file gone: the session loses pid and approval and ends now.
    tr.mergeClaude({}, alive, {}, {}, at(9));
    const auto s = tr.snapshots(at(9))[0];
    EXPECT_EQ(s.state, AgentState::done);
    EXPECT_EQ(s.endedAt, at(9));
    EXPECT_FALSE(s.pid);
    EXPECT_FALSE(s.pendingApprovalID);

    // A process id that names no single process is never taken as alive.
    AgentTracker tr2(300, 1800);
    tr2.mergeClaude(
        {sessionFile(0, "z", "busy"), sessionFile(-1, "y", "busy")}, [](std::int32_t) { return true; }, {}, {}, at(0));
    EXPECT_TRUE(tr2.snapshots(at(0)).empty());
}

TEST(AgentTracker, MergesCodexRolloutsAndTheirUsage) {
    AgentTracker tr(300, 1800);
    const auto limit = [](double used, double observed) {
        return UsageLimit(AgentTool::codex, UsageLimit::Window::fiveHour(), used, at(10'000), at(observed),
                          UsageLimit::Source::codexLog);
    };
    CodexLocalData::Rollout older{"r1", "/w/one", at(-60), "gpt", true, at(5), {limit(10, 5)}};
    CodexLocalData::Rollout newer{"r2", std::nullopt, at(-30), std::nullopt, false, at(8), {limit(20, 8)}};
    CodexLocalData::Rollout undated{std::nullopt, std::nullopt, std::nullopt,  std::nullopt,
                                    false,        std::nullopt, {limit(99, 9)}};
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

    // The turn ends: done at the rollout's last event.
    older.turnInProgress = false;
    older.lastEventAt = at(12);
    tr.mergeCodex({older}, at(20));
    EXPECT_EQ(find(tr.snapshots(at(20)), "codex:r1")->endedAt, at(12));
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
    ApprovalRequest request;
    request.id = Uuid::random();
    tr.setPendingApproval(request, "claudeCode:held", std::nullopt, at(0));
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
    ApprovalRequest request;
    request.id = Uuid::random();
    tr.setPendingApproval(request, "claudeCode:held", std::nullopt, at(0));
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
