// A Codex whose terminal is closed mid-turn sends no end: its session ends
// when its process is seen gone. Played as it happens: the real hook program
// started through a shell by a stand-in Codex process that the test kills,
// the hook command as connecting Codex writes it, the bridge's socket and its
// polls, the rollout as Codex leaves it (a turn begun, a call without
// output), and keep-awake counting the agents as the application wires it.

#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <fstream>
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

// The recorded run's session; its hook events come from another run.
const std::string kSession = "01a276d5-b824-7953-a3a3-6346cdd07172";
const std::string kRow = "codex:" + kSession;
const std::string kEventsSession = "01a26b65-5973-7fa1-8b8d-ee115dd53e60";
// The recorded rollout's lines up to its call, which has no output yet.
constexpr std::size_t kOpenCallLines = 11;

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
    // hook command through a shell, and says when the hook has ended.
    QProcess* launch() {
        auto p = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOOK_COMMAND", QString::fromStdString(hookCommand));
        p->setProcessEnvironment(env);
        p->start(QString::fromStdString(codexProgram.string()),
                 {"-c", R"(while read -r event; do /bin/sh -c "$HOOK_COMMAND" < "$event"; echo ran; done)"});
        EXPECT_TRUE(p->waitForStarted(5000));
        codex.push_back(std::move(p));
        return codex.back().get();
    }
    // Codex runs its hook for the recorded event.
    void run(QProcess* agent, const std::string& event) {
        std::string text = fixture("codex/" + event);
        for (auto at = text.find(kEventsSession); at != std::string::npos; at = text.find(kEventsSession, at))
            text.replace(at, kEventsSession.size(), kSession);
        const fs::path file = root() / ("event-" + std::to_string(++events) + ".json");
        put(file, text);
        agent->write((file.string() + "\n").c_str());
        ASSERT_TRUE(test::waitUntil([&] { return agent->canReadLine(); })) << event;
        EXPECT_EQ(agent->readLine().toStdString(), "ran\n");
    }
    // A rollout in today's folder, written whole at once.
    void writeRollout(const std::string& name, const std::string& body) {
        const auto day = CodexLocalData::localCalendarDay(std::chrono::system_clock::now());
        char folder[32];
        std::snprintf(folder, sizeof folder, "%04d/%02u/%02u", static_cast<int>(day.year()),
                      static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
        const fs::path dir = codexHome() / "sessions" / folder;
        fs::create_directories(dir);
        std::ofstream(dir / "rollout.tmp", std::ios::binary) << body;
        fs::rename(dir / "rollout.tmp", dir / ("rollout-2026-12-14T23-14-10-" + name + ".jsonl"));
    }
    // The recorded rollout up to its call without output, its times moved
    // so that the call was written a second ago, to the millisecond.
    void writeOpenTurn() {
        std::istringstream in(fixture("codex/rollout-terminal-answered-late.jsonl"));
        std::vector<nlohmann::json> records;
        for (std::string l; records.size() < kOpenCallLines && std::getline(in, l);)
            records.push_back(nlohmann::json::parse(l));
        const auto shift = std::chrono::system_clock::now() - std::chrono::seconds(1) -
                           *parseAgentDate(records.back()["timestamp"].get<std::string>());
        std::string body;
        for (auto& r : records) {
            const Date t = *parseAgentDate(r["timestamp"].get<std::string>()) + shift;
            r["timestamp"] = test::codexTime(t);
            body += r.dump() + "\n";
        }
        writeRollout(kSession, body);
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
    MemoryDefaults defaults;
    MemoryPowerAssertions power;
    MemorySleepHelperLink link;
    SleepHelperClient helper{link};
    MemoryUserIdleTime idle;
    idle.seconds = 1e6;
    MemorySystemSleep sleep;
    Date now = std::chrono::system_clock::now();
    KeepAwakeController::Readings readings;
    readings.now = [&] { return now; };
    readings.battery = [] { return std::optional<BatteryReading>(); };
    readings.thermal = [] { return StatusMetrics::Thermal::nominal; };
    KeepAwakeController keepAwake(defaults, power, helper, idle, sleep, readings);
    keepAwake.activeAgents = [this] { return bridge->activeCount(); };
    keepAwake.start();

    QProcess* agent = launch();
    run(agent, "SessionStart.json");
    run(agent, "UserPromptSubmit.json");
    writeOpenTurn();
    ASSERT_TRUE(test::waitUntil([&] { return working(); }));
    keepAwake.start(KeepAwakeMode::untilAgentsFinish());
    now += std::chrono::seconds(300);
    keepAwake.tick();
    ASSERT_TRUE(keepAwake.engine().isOn()) << "held while Codex works";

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

    keepAwake.tick();
    EXPECT_TRUE(keepAwake.engine().isOn()) << "the quiet period begins";
    now += std::chrono::seconds(121);
    keepAwake.tick();
    EXPECT_FALSE(keepAwake.engine().isOn()) << "and ends the session";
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

}  // namespace
}  // namespace tarnwick::test
