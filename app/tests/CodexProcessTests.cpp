// A Codex whose terminal is closed mid-turn sends no end: its session ends
// when its process is seen gone. Played as it happens: the real hook program
// started through a shell by a stand-in Codex process that the test kills,
// the hook command as connecting Codex writes it, the bridge's socket and its
// polls, the rollout as Codex leaves it (a turn begun, a call without
// output), and keep-awake counting the agents as the application wires it.
// The stand-in holds its rollout open as Codex does, for an application
// started after it to find.

#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Agents/AgentBridge.h"
#include "Agents/AgentDataAccess.h"
#include "CodexLocalData.h"
#include "CodexTime.h"
#include "EventLoopWait.h"
#include "Iso8601.h"
#include "Power/KeepAwakeController.h"
#include "Power/SleepHelperClient.h"
#include "SystemSleep.h"
#include "TempDataHome.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryOwnerAuthenticator.h"
#include "memory/MemoryPowerAssertions.h"
#include "memory/MemorySleepHelperLink.h"
#include "memory/MemoryUserIdleTime.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
    std::ifstream in(fs::path(AGENT_FIXTURES) / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The recorded run's session; its hook events come from another run.
const std::string kSession = "01a276d5-b824-7953-a3a3-6346cdd07172";
const std::string kRow = "codex:" + kSession;
const std::string kEventsSession = "01a26b65-5973-7fa1-8b8d-ee115dd53e60";
// The recorded rollout's lines up to its call, which has no output yet.
constexpr std::size_t kOpenCallLines = 11;

// Keep-awake as the application wires it, counting the agents the bridge
// shows, on a clock the test moves.
struct KeepAwakeRig {
    explicit KeepAwakeRig(std::function<int()> activeAgents) {
        idle.seconds = 1e6;
        KeepAwakeController::Readings readings;
        readings.now = [this] { return now; };
        readings.battery = [] { return std::optional<BatteryReading>(); };
        readings.thermal = [] { return StatusMetrics::Thermal::nominal; };
        controller = std::make_unique<KeepAwakeController>(defaults, power, helper, idle, sleep, readings);
        controller->activeAgents = std::move(activeAgents);
        controller->start();
    }
    // Keep-awake held "until agents finish", moved on past its own start.
    void untilAgentsFinish() {
        controller->start(KeepAwakeMode::untilAgentsFinish());
        now += std::chrono::seconds(300);
    }
    // Whether it still holds, `later` seconds on.
    bool holdsAfter(int later) {
        now += std::chrono::seconds(later);
        controller->tick();
        return controller->engine().isOn();
    }
    // Held as the agents' quiet period begins, and no more once it is over.
    bool endsAfterTheQuietPeriod() { return holdsAfter(0) && !holdsAfter(121); }

    MemoryDefaults defaults;
    MemoryPowerAssertions power;
    MemorySleepHelperLink link;
    SleepHelperClient helper{link};
    MemoryUserIdleTime idle;
    MemorySystemSleep sleep;
    Date now = std::chrono::system_clock::now();
    std::unique_ptr<KeepAwakeController> controller;
};

class CodexGoneTest : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        // A stand-in Codex: a shell under Codex's name.
        codexProgram = root() / "bin" / "codex";
        fs::create_directories(codexProgram.parent_path());
        fs::copy_file("/bin/sh", codexProgram);
    }
    void TearDown() override {
        for (auto& p : codex) {
            p->kill();
            p->waitForFinished(5000);
        }
        codex.clear();
        bridge.reset();
        TempDataHome::TearDown();
    }

    void startBridge(AgentBridge::Options options) {
        bridge = std::make_unique<AgentBridge>(auth, options);
        bridge->start();
        ASSERT_TRUE(bridge->isListening());
        AgentConnections(access, bridge->socketPath(), HOOK_PATH).connect(AgentTool::codex, false);
        const auto hooks = nlohmann::json::parse(contents(codexHome() / "hooks.json"));
        hookCommand = hooks["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"];
    }
    fs::path codexHome() const { return root() / "home" / ".codex"; }

    // One Codex process: for each event file named on its input it runs the
    // hook command through a shell, and says when the hook has ended. Told
    // to, it opens its rollout as Codex does (its hooks do not inherit it),
    // and appends to it.
    QProcess* launch() {
        auto p = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOOK_COMMAND", QString::fromStdString(hookCommand));
        p->setProcessEnvironment(env);
        p->start(QString::fromStdString(codexProgram.string()), {"-c", R"(while read -r line; do
            case "$line" in
            "hold "*) exec 3>>"${line#hold }"; echo held ;;
            "append "*) cat "${line#append }" >&3; echo appended ;;
            *) /bin/sh -c "$HOOK_COMMAND" < "$line" 3>&-; echo ran ;;
            esac
        done)"});
        EXPECT_TRUE(p->waitForStarted(5000));
        codex.push_back(std::move(p));
        return codex.back().get();
    }
    // Tells the stand-in one line and waits for its answer.
    static void tell(QProcess* agent, const std::string& line, const std::string& answer) {
        agent->write((line + "\n").c_str());
        ASSERT_TRUE(test::waitUntil([&] { return agent->canReadLine(); })) << line;
        EXPECT_EQ(agent->readLine().toStdString(), answer + "\n");
    }
    // Codex runs its hook for the recorded event.
    void run(QProcess* agent, const std::string& event, const std::string& session = kSession) {
        const std::string text = replaced(fixture("codex/" + event), kEventsSession, session);
        const fs::path file = root() / ("event-" + std::to_string(++events) + ".json");
        put(file, text);
        tell(agent, file.string(), "ran");
    }
    // Polls five times a second, so that what a poll finds shows at once.
    static AgentBridge::Options fastPolls() {
        AgentBridge::Options options;
        options.pollInterval = 0.2;
        return options;
    }
    // A Codex whose turn has begun: its hooks ran and its rollout shows the
    // turn open; `holds`: it holds the rollout open, as Codex does.
    QProcess* beginTurn(const std::string& session = kSession, bool holds = true) {
        QProcess* agent = launch();
        run(agent, "SessionStart.json", session);
        run(agent, "UserPromptSubmit.json", session);
        writeOpenTurn(session);
        if (holds) hold(agent, session);
        return agent;
    }
    // Codex opens its session's rollout and keeps it open.
    void hold(QProcess* agent, const std::string& session) {
        tell(agent, "hold " + rolloutPath(session).string(), "held");
    }
    // Where the rollout of `name` is: in the folder of the day it was first
    // asked for, as Codex keeps a session's rollout where it began it.
    fs::path rolloutPath(const std::string& name) {
        auto& path = rollouts[name];
        if (path.empty()) {
            const auto day = CodexLocalData::localCalendarDay(std::chrono::system_clock::now());
            char folder[32];
            std::snprintf(folder, sizeof folder, "%04d/%02u/%02u", static_cast<int>(day.year()),
                          static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
            path = codexHome() / "sessions" / folder / ("rollout-2026-12-14T23-14-10-" + name + ".jsonl");
        }
        return path;
    }
    std::map<std::string, fs::path> rollouts;
    // A rollout in today's folder, written whole at once.
    void writeRollout(const std::string& name, const std::string& body) {
        const fs::path file = rolloutPath(name);
        fs::create_directories(file.parent_path());
        std::ofstream(file.parent_path() / "rollout.tmp", std::ios::binary) << body;
        fs::rename(file.parent_path() / "rollout.tmp", file);
    }
    // The recorded rollout up to its call without output, its times moved
    // so that its turn begins now, after the Codex that runs it started.
    void writeOpenTurn(const std::string& session = kSession) {
        std::istringstream in(fixture("codex/rollout-terminal-answered-late.jsonl"));
        std::vector<nlohmann::json> records;
        for (std::string l; records.size() < kOpenCallLines && std::getline(in, l);)
            records.push_back(nlohmann::json::parse(l));
        const auto shift = std::chrono::system_clock::now() -
                           *parseAgentDate(records.front()["timestamp"].get<std::string>());
        std::string body;
        for (auto& r : records) {
            const Date t = *parseAgentDate(r["timestamp"].get<std::string>()) + shift;
            r["timestamp"] = test::codexTime(t);
            body += r.dump() + "\n";
        }
        writeRollout(session, replaced(body, kSession, session));
    }
    // Waits for a poll that read the folders as they are now: another
    // session's rollout, written after them, shows.
    void awaitPoll() {
        const std::string canary = "poll-" + std::to_string(++polls);
        nlohmann::json meta = nlohmann::json::parse(fixture("codex/rollout-session_meta.json"));
        meta["payload"]["id"] = canary;
        meta["payload"]["session_id"] = canary;
        writeRollout(canary, meta.dump() + "\n");
        ASSERT_TRUE(test::waitUntil([&] { return row("codex:" + canary).has_value(); }, 30000));
    }

    // Codex writes a line through its hold of the rollout.
    void appendRecord(QProcess* agent, const std::string& fixtureName) {
        nlohmann::json record = nlohmann::json::parse(fixture("codex/" + fixtureName));
        record["timestamp"] = test::codexTime(std::chrono::system_clock::now());
        const fs::path line = root() / ("line-" + std::to_string(++events) + ".jsonl");
        put(line, record.dump() + "\n");
        tell(agent, "append " + line.string(), "appended");
    }
    // Running, on the panel and on the phone.
    bool runs(const std::string& id) const {
        const auto r = row(id);
        const auto phone = bridge->statusAgents();
        return r && r->state == AgentStatus::State::running &&
               std::any_of(phone.begin(), phone.end(), [&](const Status::Agent& a) {
                   return a.id == id && a.state == Status::Agent::State::running;
               });
    }
    // Shown, and neither running nor waiting.
    bool isDone(const std::string& id) const {
        const auto r = row(id);
        return r && r->state == AgentStatus::State::done;
    }
    std::optional<AgentStatus> row(const std::string& id) const {
        for (const auto& r : bridge->agents())
            if (r.id == id) return r;
        return std::nullopt;
    }
    bool working() const {
        const auto r = row(kRow);
        return r && r->state == AgentStatus::State::running && r->detail.value_or("").starts_with("Working") &&
               bridge->activeCount() == 1;
    }
    bool over() const {
        const auto r = row(kRow);
        return r && r->state == AgentStatus::State::done && bridge->activeCount() == 0;
    }
    static void hangUp(QProcess* agent) { ::kill(static_cast<pid_t>(agent->processId()), SIGHUP); }

    MemoryOwnerAuthenticator auth;
    AgentDataAccess access;
    std::unique_ptr<AgentBridge> bridge;
    fs::path codexProgram;
    std::string hookCommand;
    std::vector<std::unique_ptr<QProcess>> codex;
    int events = 0;
    int polls = 0;
};

// The terminal closes while Codex runs a command: within a poll of the
// application's own period the session is over, stays over while its rollout
// still shows the turn open, and keep-awake "until agents finish" ends after
// its quiet period.
TEST_F(CodexGoneTest, ACodexKilledMidTurnEndsWithinAPollAndKeepAwakeFollows) {
    startBridge({});
    KeepAwakeRig keepAwake([this] { return bridge->activeCount(); });

    QProcess* agent = beginTurn(kSession, false);
    ASSERT_TRUE(test::waitUntil([&] { return working(); }));
    keepAwake.untilAgentsFinish();
    ASSERT_TRUE(keepAwake.holdsAfter(0)) << "held while Codex works";

    QElapsedTimer sinceKill;
    sinceKill.start();
    hangUp(agent);
    ASSERT_TRUE(test::waitUntil([&] { return over(); }, 60000)) << "within a minute";
    RecordProperty("secondsToEnd", std::to_string(sinceKill.elapsed() / 1000.0));
    EXPECT_EQ(row(kRow)->detail, "Finished");
    awaitPoll();
    EXPECT_TRUE(over()) << "its rollout's open turn does not bring it back";
    const auto phone = bridge->statusAgents();
    EXPECT_TRUE(std::any_of(phone.begin(), phone.end(), [](const Status::Agent& a) {
        return a.id == kRow && a.state == Status::Agent::State::finished;
    }));

    EXPECT_TRUE(keepAwake.endsAfterTheQuietPeriod());
}

// A session resumed in a second terminal runs in two Codex processes: it
// goes on while either runs, whichever is closed first, and ends with the
// last.
TEST_F(CodexGoneTest, ASessionInTwoTerminalsEndsWithTheLast) {
    AgentBridge::Options options;
    options.pollInterval = 0.2;
    startBridge(options);
    for (const bool resumedFirst : {false, true}) {
        SCOPED_TRACE(resumedFirst ? "the resumed one closed first" : "the first one closed first");
        QProcess* first = launch();
        run(first, "SessionStart.json");
        run(first, "UserPromptSubmit.json");
        QProcess* resumed = launch();
        run(resumed, "SessionStart.json");
        run(resumed, "UserPromptSubmit.json");
        writeOpenTurn();
        ASSERT_TRUE(test::waitUntil([&] { return working(); }));

        hangUp(resumedFirst ? resumed : first);
        awaitPoll();
        awaitPoll();
        EXPECT_TRUE(working()) << "the other still runs";
        hangUp(resumedFirst ? first : resumed);
        ASSERT_TRUE(test::waitUntil([&] { return over(); }));
    }
}

// Tarnwick quits while two Codex turns run; one Codex is then killed, and
// Tarnwick starts again (after an update, a crash, a login): the killed one
// is over and not counted, the other works on, its process tied to it by the
// rollout it holds (a helper of Codex's name holds none). Killed with no hook
// after, it ends too, and keep-awake "until agents finish" ends after its
// quiet period.
TEST_F(CodexGoneTest, ACodexGoneWhileTarnwickWasAwayIsOverWhenItStartsAgain) {
    startBridge(fastPolls());
    const std::string goneSession = "01a276d5-b824-7953-a3a3-6346cdd0aaaa";
    const std::string goneRow = "codex:" + goneSession;
    QProcess* gone = beginTurn(goneSession);
    QProcess* live = beginTurn();
    ASSERT_TRUE(test::waitUntil([&] { return runs(goneRow) && runs(kRow) && bridge->activeCount() == 2; }));

    bridge.reset();
    gone->kill();
    ASSERT_TRUE(gone->waitForFinished(5000));
    launch();  // a helper of Codex's, holding no rollout
    startBridge(fastPolls());
    KeepAwakeRig keepAwake([this] { return bridge->activeCount(); });
    // Both rollouts are read by one poll.
    ASSERT_TRUE(test::waitUntil([&] { return runs(kRow); }, 30000));
    EXPECT_TRUE(isDone(goneRow)) << "its rollout's open turn does not bring it back";
    EXPECT_EQ(row(goneRow)->detail, "Finished") << "no Codex waits at its prompt";
    EXPECT_EQ(bridge->activeCount(), 1);
    awaitPoll();
    EXPECT_TRUE(runs(kRow) && isDone(goneRow) && bridge->activeCount() == 1) << "and stays so";
    keepAwake.untilAgentsFinish();
    ASSERT_TRUE(keepAwake.holdsAfter(0)) << "held while the other works";

    live->kill();
    ASSERT_TRUE(test::waitUntil([&] { return isDone(kRow) && bridge->activeCount() == 0; }, 30000));
    EXPECT_FALSE(runs(kRow));
    EXPECT_TRUE(keepAwake.endsAfterTheQuietPeriod());
}

// A Codex that works on across Tarnwick's restart stays running, poll after
// poll, until its turn ends.
TEST_F(CodexGoneTest, ACodexWorkingAcrossARestartRunsToItsTurnsEnd) {
    startBridge(fastPolls());
    QProcess* agent = beginTurn();
    ASSERT_TRUE(test::waitUntil([&] { return working(); }));

    bridge.reset();
    startBridge(fastPolls());
    ASSERT_TRUE(test::waitUntil([&] { return working(); }, 30000));
    for (int i = 0; i < 3; ++i) {
        awaitPoll();
        EXPECT_TRUE(working()) << "poll " << i;
    }

    // The turn's end, written through Codex's own hold of the rollout.
    appendRecord(agent, "rollout-event_msg-task_complete.json");
    run(agent, "Stop.json");
    ASSERT_TRUE(test::waitUntil([&] { return over(); }));
    EXPECT_EQ(row(kRow)->detail, "Finished");
}

// A Codex killed mid-turn and then resumed idles at its prompt, its rollout
// held again but its last turn still open: it is not working, nor counted,
// nor told to the phone as running, until it begins a turn of its own; the
// same when Tarnwick was stopped while it was killed and resumed.
TEST_F(CodexGoneTest, ACodexResumedAfterItsKilledTurnIdlesUntilItsOwnTurn) {
    int round = 0;
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "killed and resumed while Tarnwick was stopped" : "while Tarnwick runs");
        const std::string session = "01a276d5-b824-7953-a3a3-6346cdd0b00" + std::to_string(++round);
        const std::string id = "codex:" + session;
        bool phoneHeardRunning = false;
        const auto listen = [&] {
            bridge->onChange = [&] {
                for (const auto& a : bridge->statusAgents())
                    if (a.id == id && a.state == Status::Agent::State::running) phoneHeardRunning = true;
            };
        };
        startBridge(fastPolls());
        listen();
        QProcess* first = beginTurn(session);
        const Date turnBegan = std::chrono::system_clock::now();
        ASSERT_TRUE(test::waitUntil([&] { return runs(id) && bridge->activeCount() == 1; }));
        if (restart) bridge.reset();
        first->kill();
        ASSERT_TRUE(first->waitForFinished(5000));
        if (!restart) {
            ASSERT_TRUE(test::waitUntil([&] { return isDone(id) && bridge->activeCount() == 0; }));
        }

        // The user sees the turn cut short and resumes it: a second at
        // least, where a start within a tick of the turn's own counts as
        // its runner's.
        (void)test::waitUntil([&] { return std::chrono::system_clock::now() >= turnBegan + std::chrono::seconds(1); });
        QProcess* resumed = launch();
        run(resumed, "SessionStart.json", session);
        hold(resumed, session);
        if (restart) {
            startBridge(fastPolls());
            ASSERT_TRUE(test::waitUntil([&] { return row(id).has_value(); }, 30000));
        }
        awaitPoll();
        EXPECT_EQ(row(id)->detail, "Finished");
        phoneHeardRunning = false;
        listen();
        QElapsedTimer watched;
        watched.start();
        std::string seen;
        (void)test::waitUntil(
            [&] {
                const auto r = row(id);
                const auto reading = bridge->alertReading();
                const bool alertRuns =
                    reading && std::any_of(reading->snapshots.begin(), reading->snapshots.end(), [&](const AgentSnapshot& s) {
                        return s.id() == id && s.state != AgentState::done;
                    });
                if (!r || r->state != AgentStatus::State::done || bridge->activeCount() != 0 || alertRuns ||
                    phoneHeardRunning)
                    seen = "working after " + std::to_string(watched.elapsed()) + " ms";
                return !seen.empty() || watched.elapsed() >= 20000;
            },
            30000);
        EXPECT_EQ(seen, "") << "idle at its prompt for 20 s";

        appendRecord(resumed, "rollout-event_msg-task_started.json");
        ASSERT_TRUE(test::waitUntil([&] { return runs(id) && bridge->activeCount() == 1; }))
            << "its own turn runs at once";
        EXPECT_TRUE(phoneHeardRunning);
        resumed->kill();
        ASSERT_TRUE(resumed->waitForFinished(5000));
        ASSERT_TRUE(test::waitUntil([&] { return isDone(id) && bridge->activeCount() == 0; }));
        bridge.reset();
    }
}

}  // namespace
}  // namespace tarnwick::test
