// The companion wired to the rest of the application as the running program
// wires it: a phone over TCP on the loopback interface, the real agent bridge
// with the real tarnwick-hook program started as a process, and the in-memory
// platform under the controls.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "CodexLocalData.h"
#include "CodexTime.h"
#include "Companion/CompanionAgentWiring.h"
#include "Companion/CompanionController.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/LoopbackConnection.h"
#include "Companion/NetworkFrameConnection.h"
#include "Companion/PhoneLink.h"
#include "CompanionTestPhone.h"
#include "Iso8601.h"
#include "ShellTestSupport.h"
#include "memory/MemorySecretStore.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
    std::ifstream in(fs::path(AGENT_FIXTURES) / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

const std::string kClaudeRow = "claudeCode:a6881f56-1024-4af2-b5b8-8abc45bd1692";

// What the phone was sent, as it keeps it: the cards dealt to it, which go
// when it answers them or when a status says their session no longer waits
// for approval, and each session's part of the messages in order.
struct PhoneView {
    std::map<Uuid, AgentEvent> cards;
    // Every card dealt, in order.
    std::vector<Uuid> dealt;
    // The session, and "card " with the card's command or the state a status told.
    std::vector<std::pair<std::string, std::string>> log;

    void take(const Message& m) {
        if (const auto* e = m.as<AgentEvent>(); e && e->kind == AgentEvent::Kind::needsApproval) {
            cards[e->eventID] = *e;
            dealt.push_back(e->eventID);
            log.emplace_back(e->agentID, "card " + e->detail.value_or(e->summary));
        }
        if (const auto* s = m.as<Status>())
            for (const auto& a : s->agents) {
                if (a.state != Status::Agent::State::waitingForApproval)
                    std::erase_if(cards, [&](const auto& c) { return c.second.agentID == a.id; });
                log.emplace_back(a.id, kAgentStateTexts.text(a.state));
            }
    }
    // The session's part from entry `from` on; a state told again in a row, once.
    std::vector<std::string> trace(const std::string& session, std::size_t from) const {
        std::vector<std::string> out;
        for (std::size_t i = from; i < log.size(); ++i)
            if (log[i].first == session &&
                (out.empty() || out.back() != log[i].second || log[i].second.starts_with("card ")))
                out.push_back(log[i].second);
        return out;
    }
    std::optional<Uuid> cardFor(const std::string& command) const {
        for (const auto& [id, e] : cards)
            if (e.detail == command) return id;
        return std::nullopt;
    }
};

const std::string kCodexSession = "01a26b65-5973-7fa1-8b8d-ee115dd53e60";

// Codex's rollout of the recorded session, in the home folder, appended to
// as Codex appends it: the recorded run's records at the times given, their
// keys in Codex's order (its time first).
class CodexRollout {
public:
    using Record = nlohmann::ordered_json;

    CodexRollout(const fs::path& home, Date day) {
        const auto date = CodexLocalData::localCalendarDay(day);
        char folder[32];
        std::snprintf(folder, sizeof folder, "%04d/%02u/%02u", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        path_ = home / ".codex" / "sessions" / folder / ("rollout-2026-12-12T17-55-33-" + kCodexSession + ".jsonl");
        fs::create_directories(path_.parent_path());
        std::istringstream in(fixture("codex/rollout-terminal-answered-late.jsonl"));
        for (std::string l; std::getline(in, l);) recorded_.push_back(Record::parse(l));
    }
    // The recorded record `index`, written at `at`.
    void record(std::size_t index, Date at, const std::function<void(Record&)>& change = {}) {
        Record r = recorded_.at(index);
        r["timestamp"] = test::codexTime(at);
        if (r["type"] == "session_meta") r["payload"]["id"] = r["payload"]["session_id"] = kCodexSession;
        if (change) change(r);
        std::ofstream(path_, std::ios::binary | std::ios::app) << r.dump() << "\n";
    }
    // The session's start and its turn's, up to its first call.
    void turnStarts(Date at) {
        for (std::size_t i = 0; i < 9; ++i) record(i, at);
    }
    void call(const std::string& id, const std::string& command, Date at) {
        record(9, at, [&](Record& r) {
            r["payload"]["call_id"] = id;
            auto arguments = Record::parse(r["payload"]["arguments"].get<std::string>());
            arguments["cmd"] = command;
            r["payload"]["arguments"] = arguments.dump();
        });
    }
    void output(const std::string& id, Date at) {
        record(12, at, [&](Record& r) { r["payload"]["call_id"] = id; });
    }

private:
    fs::path path_;
    std::vector<Record> recorded_;
};

class CompanionWiringTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        now = std::chrono::system_clock::now();
    }
    void TearDown() override {
        wiring.reset();
        controller.reset();
        for (auto& p : hooks) p->waitForFinished(5000);
        hooks.clear();
        ShellTest::TearDown();
    }

    // A phone whose record is in the store before the controller starts.
    Phone pairedPhone() {
        CompanionKeychain keychain(*store);
        const MacIdentity mac = keychain.loadOrCreateIdentity("Studio");
        auto signer = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
        PhoneIdentity phone{Uuid::random(), "Ada's phone", crypto::X25519PrivateKey::generate(), signer};
        keychain.savePairedPhone(PairedPhone{phone.deviceID, "Ada's phone", phone.transportPublicKeyData(),
                                             signer->publicKeyData(), pairedAt});
        return Phone{phone, PairedMac{mac.deviceID, mac.name, mac.publicKeyData(), "", pairedAt}, nullptr};
    }

    void startCompanion(bool wired = true) {
        CompanionController::Link link;
        link.secrets = store;
        link.loopbackOnly = true;
        link.hostName = [] { return std::string("Studio"); };
        link.defaults = services->platform->defaults;
        link.now = [this] { return now; };
        controller = std::make_unique<CompanionController>([](const UnlockVerification&) { return false; },
                                                           [this] { controller->setLocked(true); }, std::move(link));
        controller->start();
        // The identity is read off the GUI thread.
        EXPECT_TRUE(test::serveUntil([&] { return !controller->isStarting(); }));
        if (!wired) return;
        wiring = std::make_unique<CompanionAgentWiring>(*controller, services->refs());
        wiring->start();
    }

    void open(Phone& phone, TransportKind transport = TransportKind::localNetwork) {
        if (transport == TransportKind::bluetooth) {
            auto [mine, theirs] = LoopbackConnection::pair(TransportKind::bluetooth);
            controller->handle(theirs);
            phone.session = whileServing([&, c = mine] { return PhoneLink::open(c, phone.identity, phone.mac, 10); });
            return;
        }
        auto connection = NetworkFrameConnection::connect(NetworkEndpoint{"127.0.0.1", *controller->listeningPort()});
        phone.session = whileServing([&] { return PhoneLink::open(connection, phone.identity, phone.mac, 10); });
    }

    void announceControls(Phone& phone) {
        phone.session->send(Hello{DeviceRole::phone, phone.identity.deviceID, "Ada's phone", "1.0",
                                  std::vector<std::string>{Hello::Feature::controls}});
    }

    QProcess* runHook(const std::string& input, QStringList args = {}, const char* agent = "claude") {
        auto p = std::make_unique<QProcess>();
        args.prepend(agent);
        p->start(QStringLiteral(HOOK_PATH), args);
        EXPECT_TRUE(p->waitForStarted(5000));
        p->write(input.data(), static_cast<qint64>(input.size()));
        p->closeWriteChannel();
        hooks.push_back(std::move(p));
        return hooks.back().get();
    }
    std::string finish(QProcess* p) {
        EXPECT_TRUE(serveUntil([p] { return p->state() == QProcess::NotRunning; }));
        return p->readAllStandardOutput().toStdString();
    }
    // A paired phone on the local network that announced its controls and
    // got its first status, the agent bridge listening.
    Phone watchingPhone() {
        Phone phone = pairedPhone();
        startCompanion();
        services->agentBridge.start();
        open(phone);
        announceControls(phone);
        EXPECT_TRUE(phone.receive().as<Status>());
        return phone;
    }
    // Waits until the bridge has applied to `session` what came at `since`
    // or later: a hook event, or a poll that read its rollout.
    void awaitActivity(const std::string& session, Date since, std::chrono::seconds within = 10s) {
        ASSERT_TRUE(serveUntil(
            [&] {
                for (const auto& s : services->agentBridge.snapshots())
                    if (s.id() == session) return s.lastActivity && *s.lastActivity >= since;
                return false;
            },
            within));
    }
    // Serves for a few of the agent bridge's settles (250 ms each): a card
    // ended otherwise than by the phone's answer is dealt again only once the
    // endings that came with it have settled, so what the phone must not be
    // told shows only past that.
    static void servePastTheSettle() { serveUntil([] { return false; }, 4 * 250ms); }
    // Takes into `view` everything sent to the phone before the answer to
    // what it asks now (the phone announced its controls).
    void syncWith(Phone& phone, PhoneView& view) {
        phone.session->send(Action{Action::OpenApp{"org.example.NotListed"}});
        for (;;) {
            const Message m = phone.receive();
            if (m.as<ActionResult>()) return;
            view.take(m);
        }
    }

    // Waits for a poll of the agents' folders that began after now: another
    // session's file, written now, shows.
    void awaitPoll() {
        const std::string id = "poll-" + std::to_string(++polls);
        auto file = nlohmann::json::parse(fixture("claude-code/sessions-pid-file.json"))["content"];
        file["pid"] = ::getpid();
        file["sessionId"] = id;
        file["status"] = "idle";
        // Recent: a session that ended long ago is not shown.
        file["statusUpdatedAt"] = file["updatedAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count();
        const fs::path sessions = root() / "home" / ".claude" / "sessions";
        fs::create_directories(sessions);
        std::ofstream(sessions / "session.tmp", std::ios::binary) << file.dump();
        fs::rename(sessions / "session.tmp", sessions / (id + ".json"));
        ASSERT_TRUE(serveUntil(
            [&] {
                const auto& list = services->agentBridge.snapshots();
                return std::any_of(list.begin(), list.end(), [&](const auto& s) { return s.sessionID == id; });
            },
            15s));
    }

    void twoCallsOfOneCommand(bool pollFirst);

    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    int polls = 0;
    std::chrono::system_clock::time_point now;
    const Date pairedAt = std::chrono::system_clock::now() - std::chrono::hours(24);
    std::unique_ptr<CompanionController> controller;
    std::unique_ptr<CompanionAgentWiring> wiring;
    std::vector<std::unique_ptr<QProcess>> hooks;
};

TEST_F(CompanionWiringTest, APairedPhoneGetsTheFullStatusFirstThenOneStatusPerBurstOfControlChanges) {
    Phone phone = pairedPhone();
    startCompanion();
    open(phone);

    const Message first = phone.receive();
    ASSERT_TRUE(first.as<Status>()) << kMessageKindTexts.text(first.kind());
    const Status& status = *first.as<Status>();
    EXPECT_TRUE(status.keepAwake && status.audio && status.display && status.launcher && status.input);
    EXPECT_FALSE(status.keepAwake->isOn());
    EXPECT_FALSE(status.usage) << "no usage is known while the bridge is closed";
    EXPECT_FALSE(status.metrics.thermal) << "no sample was taken yet";

    // Two keep-awake changes well within the debounce: one status, with the
    // second change in it.
    announceControls(phone);
    phone.session->send(Action{Action::Caffeinate{true, std::nullopt}});
    phone.session->send(Action{Action::Caffeinate{true, 600}});
    const Message update = phone.receive();
    ASSERT_TRUE(update.as<Status>()) << kMessageKindTexts.text(update.kind());
    ASSERT_TRUE(update.as<Status>()->keepAwake->isOn());
    EXPECT_EQ(update.as<Status>()->keepAwake->mode, KeepAwakeMode::duration(600));

    // The next message is the answer to this request, not a second status.
    phone.session->send(Action{Action::OpenApp{"org.example.NotListed"}});
    const Message answer = phone.receive();
    ASSERT_TRUE(answer.as<ActionResult>()) << kMessageKindTexts.text(answer.kind());
    EXPECT_EQ(*answer.as<ActionResult>(), (ActionResult{ActionResult::Kind::openApp, "org.example.NotListed", false,
                                                        ActionResult::Refusal::notListed, std::nullopt}));
    EXPECT_EQ(countLog("companion: refused openApp: notListed"), 1);
}

TEST_F(CompanionWiringTest, AgentChangesReachThePhoneAsEventsAndAStatusAtOnce) {
    Phone phone = pairedPhone();
    startCompanion();
    services->agentBridge.start();
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());

    finish(runHook(fixture("claude-code/SessionStart.json")));
    finish(runHook(fixture("claude-code/UserPromptSubmit.json")));
    std::optional<AgentEvent> started;
    std::optional<Status> withAgent;
    while (!started || !withAgent) {
        const Message m = phone.receive();
        if (const auto* e = m.as<AgentEvent>()) started = *e;
        if (const auto* s = m.as<Status>(); s && !s->agents.empty()) withAgent = *s;
    }
    EXPECT_EQ(started->kind, AgentEvent::Kind::started);
    EXPECT_EQ(started->agentID, kClaudeRow);
    EXPECT_EQ(withAgent->agents[0].id, kClaudeRow);
    EXPECT_TRUE(withAgent->usage) << "usage is reported while the bridge listens";
}

// The approval waits in the real hook process until the phone's decision
// for exactly that request comes back.
TEST_F(CompanionWiringTest, AHeldApprovalDecidedOnThePhoneReachesTheHook) {
    Phone phone = pairedPhone();
    startCompanion();
    services->agentBridge.start();
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());

    const struct {
        AgentDecision::Decision decision;
        const char* hookSays;
        const char* logged;
    } cases[] = {
        {AgentDecision::Decision::approve, "\"allow\"", "companion: agent approve over localNetwork answered=true"},
        {AgentDecision::Decision::deny, "\"deny\"", "companion: agent deny over localNetwork answered=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hookSays);
        QProcess* hook = runHook(fixture("claude-code/PermissionRequest.json"), {"--wait", "60"});
        std::optional<AgentEvent> asked;
        while (!asked) {
            const Message m = phone.receive();
            if (const auto* e = m.as<AgentEvent>(); e && e->kind == AgentEvent::Kind::needsApproval) asked = *e;
        }
        // A decision for another request decides nothing.
        phone.session->send(AgentDecision{Uuid::random(), c.decision});
        ASSERT_TRUE(serveUntil([&] {
            return countLog(std::string("companion: agent ") +
                            (c.decision == AgentDecision::Decision::approve ? "approve" : "deny") +
                            " over localNetwork answered=false") >= 1;
        }));
        EXPECT_EQ(hook->state(), QProcess::Running);

        phone.session->send(AgentDecision{asked->eventID, c.decision});
        const std::string out = finish(hook);
        EXPECT_NE(out.find(c.hookSays), std::string::npos) << out;
        EXPECT_EQ(countLog(c.logged), 1);
    }
}

// Claude Code reminds its user a few seconds after asking ("Claude needs
// your permission"): the request stays on the phone through it, and only the
// agent going on ends it, after which the phone's answer decides nothing.
TEST_F(CompanionWiringTest, TheAgentsOwnReminderLeavesThePhonesCardUpUntilTheAgentGoesOn) {
    Phone phone = pairedPhone();
    startCompanion();
    services->agentBridge.start();
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());
    std::string reminder = fixture("claude-code/Notification.permission_prompt.json");
    const std::string recorded = "efdc829a-0e6b-4db5-b83d-20c2fd9400c1";
    reminder.replace(reminder.find(recorded), recorded.size(), kClaudeRow.substr(kClaudeRow.find(':') + 1));

    const auto ask = [&] {
        QProcess* hook = runHook(fixture("claude-code/PermissionRequest.json"), {"--wait", "60"});
        for (;;) {
            const Message m = phone.receive();
            if (const auto* e = m.as<AgentEvent>(); e && e->kind == AgentEvent::Kind::needsApproval)
                return std::pair{hook, *e};
        }
    };
    // The status the phone is sent next, once the bridge has applied `event`.
    const auto agentStateAfter = [&](const std::string& event) {
        const Date sent = std::chrono::system_clock::now();
        finish(runHook(event));
        awaitActivity(kClaudeRow, sent);
        return services->agentBridge.statusAgents();
    };

    auto [hook, asked] = ask();
    const auto agents = agentStateAfter(reminder);
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].state, Status::Agent::State::waitingForApproval);
    EXPECT_EQ(hook->state(), QProcess::Running);
    phone.session->send(AgentDecision{asked.eventID, AgentDecision::Decision::approve});
    EXPECT_NE(finish(hook).find("\"allow\""), std::string::npos);
    EXPECT_EQ(countLog("companion: agent approve over localNetwork answered=true"), 1);

    // Answered in the terminal: the turn ends, and the card with it.
    auto [second, late] = ask();
    const auto after = agentStateAfter(fixture("claude-code/Stop.json"));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].state, Status::Agent::State::finished);
    EXPECT_EQ(finish(second), "");
    phone.session->send(AgentDecision{late.eventID, AgentDecision::Decision::approve});
    EXPECT_TRUE(serveUntil([&] {
        return countLog("companion: agent approve over localNetwork answered=false (the request is no longer held)") ==
               1;
    }));
}

// Answered in Claude Code's terminal: the tool runs at once, our hook is not
// ended, and the turn may go on for minutes. The call's own PostToolUse ends
// the request; the phone learns at once that nothing waits any more, and a
// Deny it sends afterwards is not claimed as honoured: the phone is told the
// sessions as they are now instead.
TEST_F(CompanionWiringTest, ARequestAnsweredInTheTerminalLeavesThePhoneOnceItsCallRan) {
    Phone phone = watchingPhone();
    const auto stateOf = [](const Status& s) {
        return s.agents.size() == 1 ? std::optional(s.agents[0].state) : std::nullopt;
    };

    QProcess* hook = runHook(fixture("claude-code/PermissionRequest.json"), {"--wait", "60"});
    std::optional<AgentEvent> asked;
    bool waitingShown = false;
    while (!asked || !waitingShown) {
        const Message m = phone.receive();
        if (const auto* e = m.as<AgentEvent>(); e && e->kind == AgentEvent::Kind::needsApproval) asked = *e;
        if (const auto* s = m.as<Status>()) waitingShown = stateOf(*s) == Status::Agent::State::waitingForApproval;
    }

    finish(runHook(fixture("claude-code/PostToolUse.json")));
    EXPECT_EQ(finish(hook), "") << "the agent was answered in its terminal";
    for (;;) {
        // Sooner than the 10 s status that goes out anyway.
        const Message m = phone.receive(5);
        if (const auto* s = m.as<Status>(); s && stateOf(*s) != Status::Agent::State::waitingForApproval) {
            EXPECT_EQ(stateOf(*s), Status::Agent::State::running);
            break;
        }
    }

    // The phone's Deny comes too late. The sessions go to the phone at once:
    // before the answer to what it sends next.
    phone.session->send(AgentDecision{asked->eventID, AgentDecision::Decision::deny});
    phone.session->send(Action{Action::OpenApp{"org.example.NotListed"}});
    bool statusFirst = false;
    for (;;) {
        const Message m = phone.receive();
        if (const auto* s = m.as<Status>()) statusFirst = stateOf(*s) == Status::Agent::State::running;
        if (m.as<ActionResult>()) break;
    }
    EXPECT_TRUE(statusFirst);
    EXPECT_EQ(countLog("companion: agent deny over localNetwork answered=false (the request is no longer held)"), 1);
    EXPECT_EQ(countLog("agent approval claudeCode Bash: deny"), 0);
}

// Two of Claude Code's background subagents ask at once, in one session: the
// phone gets both requests and each of its answers reaches its own hook.
// Answering one tells the phone nothing new of the other: no card again, and
// no status saying the session does anything but wait for approval.
TEST_F(CompanionWiringTest, TwoSubagentsAskAtOnceAndThePhoneAnswersEach) {
    Phone phone = watchingPhone();
    PhoneView view;

    std::istringstream lines(fixture("claude-code/subagents/two-task-staggered.jsonl"));
    std::map<std::string, QProcess*> hookOf;  // by command
    std::string session;
    for (std::string line; std::getline(lines, line);) {
        const auto record = nlohmann::json::parse(line);
        if (record["event"] != "PermissionRequest" || record["phase"] != "start") continue;
        hookOf[record["stdin"]["tool_input"]["command"]] = runHook(record["stdin"].dump(), {"--wait", "60"});
        session = "claudeCode:" + record["stdin"]["session_id"].get<std::string>();
    }
    ASSERT_EQ(hookOf.size(), 2u);
    while (view.cards.size() < 2) view.take(phone.receive());
    const std::string one = "echo two > /home/user/run/out2.txt", two = "echo hello > /home/user/run/out.txt";
    ASSERT_TRUE(view.cardFor(one) && view.cardFor(two));
    EXPECT_EQ(view.cards[*view.cardFor(one)].agentID, session) << "one session";

    const std::size_t mark = view.log.size();
    const Uuid first = *view.cardFor(two), second = *view.cardFor(one);
    view.cards.erase(first);
    phone.session->send(AgentDecision{first, AgentDecision::Decision::approve});
    EXPECT_NE(finish(hookOf[two]).find("\"allow\""), std::string::npos);
    ASSERT_TRUE(serveUntil([&] {
        const auto rows = services->agentBridge.agents();
        return rows.size() == 1 && rows[0].approval && rows[0].approval->requestID == second &&
               rows[0].approval->moreWaiting == 0;
    }));
    servePastTheSettle();
    syncWith(phone, view);
    for (const auto& entry : view.trace(session, mark)) EXPECT_EQ(entry, "waitingForApproval");
    EXPECT_EQ(view.cards.size(), 1u);

    view.cards.erase(second);
    phone.session->send(AgentDecision{second, AgentDecision::Decision::deny});
    const std::string denied = finish(hookOf[one]);
    EXPECT_NE(denied.find("\"deny\""), std::string::npos);
    EXPECT_NE(denied.find("Denied from Tarnwick."), std::string::npos) << denied;
    EXPECT_TRUE(serveUntil([&] {
        return countLog("companion: agent approve over localNetwork answered=true") == 1 &&
               countLog("companion: agent deny over localNetwork answered=true") == 1;
    }));
}

// Codex asks for two calls of one response at once, with no call id in its
// hook input, and writes both calls in its rollout before asking. Both cards
// reach the phone within moments and stay while held, whatever comes of the
// other call, and each answer reaches its own hook.
TEST_F(CompanionWiringTest, TwoCodexCallsAskedAtOnceReachThePhoneAndEachItsOwnHook) {
    Phone phone = watchingPhone();
    PhoneView view;

    const std::string session = "codex:" + kCodexSession;
    const Date began = std::chrono::system_clock::now() - std::chrono::seconds(10);
    CodexRollout rollout(root() / "home", began);
    const std::string one = "echo hello > /home/user/out.txt", two = "cat /home/user/notes.txt";
    rollout.turnStarts(began);
    rollout.call("call_one", one, began + std::chrono::seconds(9));
    rollout.call("call_two", two, began + std::chrono::seconds(9));

    std::string asks = fixture("codex/PermissionRequest.json");
    finish(runHook(fixture("codex/UserPromptSubmit.json"), {}, "codex"));
    const auto asked = std::chrono::steady_clock::now();
    QProcess* first = runHook(asks, {"--wait", "60"}, "codex");
    asks.replace(asks.find(one), one.size(), two);
    QProcess* second = runHook(asks, {"--wait", "60"}, "codex");
    const std::size_t mark = view.log.size();
    while (view.cards.size() < 2) {
        const double left = 2 - std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        ASSERT_GT(left, 0) << "both on the phone within 2 s";
        try {
            view.take(phone.receive(left));
        } catch (const std::exception& e) {
            FAIL() << "both on the phone within 2 s: " << e.what();
        }
    }
    ASSERT_TRUE(view.cardFor(one) && view.cardFor(two));
    const Uuid oneID = *view.cardFor(one), twoID = *view.cardFor(two);
    syncWith(phone, view);
    {
        auto trace = view.trace(session, mark);
        trace.erase(trace.begin(), std::find_if(trace.begin(), trace.end(),
                                                [](const std::string& e) { return e.starts_with("card "); }));
        std::erase(trace, "waitingForApproval");
        EXPECT_EQ(trace.size(), 2u) << "each dealt once, the session waiting from the first on";
    }

    // The phone allows the second; Codex runs it and writes its output.
    const std::size_t answered = view.log.size();
    view.cards.erase(twoID);
    phone.session->send(AgentDecision{twoID, AgentDecision::Decision::approve});
    EXPECT_NE(finish(second).find("\"allow\""), std::string::npos);
    // To the millisecond, as written.
    const Date ran = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now() + 2s);
    rollout.output("call_two", ran);
    // A poll that read it.
    awaitActivity(session, ran, 15s);
    servePastTheSettle();
    syncWith(phone, view);
    EXPECT_EQ(first->state(), QProcess::Running) << "nothing of the other call ends it";
    for (const auto& entry : view.trace(session, answered)) EXPECT_EQ(entry, "waitingForApproval");
    EXPECT_EQ(view.cards.size(), 1u);
    EXPECT_TRUE(view.cards.contains(oneID));

    const std::size_t last = view.log.size();
    view.cards.erase(oneID);
    phone.session->send(AgentDecision{oneID, AgentDecision::Decision::deny});
    EXPECT_NE(finish(first).find("\"deny\""), std::string::npos);
    ASSERT_TRUE(serveUntil([&] { return services->agentBridge.pendingApprovals().empty(); }));
    syncWith(phone, view);
    const auto after = view.trace(session, last);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "running");
    EXPECT_TRUE(serveUntil([&] {
        return countLog("agent approval codex Bash: allow") == 1 && countLog("agent approval codex Bash: deny") == 1;
    }));
}

// Codex asks for two calls of one response that run the same command. The
// phone allows the first; Codex runs it, and that call's output, named by
// its call's id, leaves the other one held, its card up, until the phone
// answers it too. `pollFirst`: a poll read the rollout before the first
// answer, and another once both were answered.
void CompanionWiringTest::twoCallsOfOneCommand(bool pollFirst) {
    Phone phone = watchingPhone();
    PhoneView view;

    const std::string session = "codex:" + kCodexSession;
    const std::string command = "echo hello > /home/user/out.txt";
    const Date began = std::chrono::system_clock::now() - std::chrono::seconds(10);
    CodexRollout rollout(root() / "home", began);
    rollout.turnStarts(began);
    rollout.call("call_one", command, began + std::chrono::seconds(9));
    rollout.call("call_two", command, began + std::chrono::seconds(9));
    finish(runHook(fixture("codex/UserPromptSubmit.json"), {}, "codex"));
    // Asked in the order of their calls, as Codex asks.
    const std::size_t mark = view.log.size();
    std::vector<std::pair<QProcess*, Uuid>> asked;
    for (int i = 0; i < 2; ++i) {
        QProcess* hook = runHook(fixture("codex/PermissionRequest.json"), {"--wait", "60"}, "codex");
        const std::size_t dealt = view.cards.size();
        while (view.cards.size() == dealt) view.take(phone.receive());
        asked.emplace_back(hook, view.dealt.back());
    }
    syncWith(phone, view);
    {
        auto trace = view.trace(session, mark);
        std::erase(trace, "running");
        std::erase(trace, "waitingForApproval");
        EXPECT_EQ(trace, (std::vector<std::string>{"card " + command, "card " + command}));
    }
    // A poll that read the rollout after both were asked.
    if (pollFirst) awaitPoll();

    const std::size_t allowed = view.log.size();
    view.cards.erase(asked[0].second);
    phone.session->send(AgentDecision{asked[0].second, AgentDecision::Decision::approve});
    EXPECT_NE(finish(asked[0].first).find("\"allow\""), std::string::npos);
    // Codex runs it: its output, in the rollout and in its hook.
    rollout.output("call_one", std::chrono::system_clock::now());
    std::string ran = fixture("codex/PostToolUse.json");
    ran.replace(ran.find("call_mock0002"), 13, "call_one");
    const Date sent = std::chrono::system_clock::now();
    finish(runHook(ran, {}, "codex"));
    awaitActivity(session, sent);
    servePastTheSettle();
    syncWith(phone, view);
    EXPECT_EQ(asked[1].first->state(), QProcess::Running) << "the other call's output ends it";
    for (const auto& entry : view.trace(session, allowed)) EXPECT_EQ(entry, "waitingForApproval");
    EXPECT_EQ(view.cards.size(), 1u);
    EXPECT_TRUE(view.cards.contains(asked[1].second));

    const std::size_t last = view.log.size();
    view.cards.erase(asked[1].second);
    phone.session->send(AgentDecision{asked[1].second, AgentDecision::Decision::approve});
    EXPECT_NE(finish(asked[1].first).find("\"allow\""), std::string::npos);
    ASSERT_TRUE(serveUntil([&] { return services->agentBridge.pendingApprovals().empty(); }));
    // Nothing held any more, and the hooks found no Codex to name: a poll
    // that reads the open turn, held by no Codex it can see, leaves it running.
    if (pollFirst) awaitPoll();
    syncWith(phone, view);
    // The state before the answer may still reach the phone after the mark,
    // as the broadcast's settling goes at the machine's pace; after it,
    // running and nothing else.
    auto after = view.trace(session, last);
    while (!after.empty() && after.front() == "waitingForApproval") after.erase(after.begin());
    EXPECT_EQ(after, (std::vector<std::string>{"running"}));
    EXPECT_EQ(countLog("agent approval codex Bash: allow"), 2);
}

TEST_F(CompanionWiringTest, TwoCodexCallsOfOneCommandEachWaitForTheirOwnAnswer) {
    twoCallsOfOneCommand(true);
}

// The user answers the first within moments, long before the folders' next
// poll is due.
TEST_F(CompanionWiringTest, TwoCodexCallsOfOneCommandAnsweredAtOnceEachWaitForTheirOwnAnswer) {
    AgentBridge::Options options;
    options.pollInterval = 3600;
    services = std::make_unique<TestServices>(options);
    twoCallsOfOneCommand(false);
}

// The user stops two background agents whose requests the phone holds:
// Claude Code ends both hooks at once, one after the other. Their cards go
// together; neither is dealt again on the way.
TEST_F(CompanionWiringTest, StoppedAgentsCardsGoTogether) {
    Phone phone = watchingPhone();
    PhoneView view;

    std::istringstream lines(fixture("claude-code/subagents/stopped-by-the-user.jsonl"));
    std::vector<QProcess*> asking;
    std::string session;
    std::size_t stopped = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto record = nlohmann::json::parse(line);
        if (record["phase"] == "signal") {
            // Both at once: the recording ends them in the same millisecond.
            if (stopped) continue;
            while (view.cards.size() < 2) view.take(phone.receive());
            syncWith(phone, view);
            stopped = view.log.size();
            for (QProcess* hook : asking) ::kill(static_cast<pid_t>(hook->processId()), SIGTERM);
            for (QProcess* hook : asking) EXPECT_EQ(finish(hook), "") << "they ask in the terminal";
            ASSERT_TRUE(serveUntil([&] {
                return countLog("agent approval claudeCode Bash: fallback (the hook hung up)") == 2;
            }));
            continue;
        }
        const std::string input = record["stdin"].dump();
        session = "claudeCode:" + record["stdin"]["session_id"].get<std::string>();
        if (record["event"] == "PermissionRequest")
            asking.push_back(runHook(input, {"--wait", "60"}));
        else
            finish(runHook(input));
    }
    ASSERT_GT(stopped, 0u);
    // The last event, the session's end, was applied.
    ASSERT_TRUE(serveUntil([&] {
        const auto rows = services->agentBridge.agents();
        return rows.size() == 1 && rows[0].state == AgentStatus::State::done;
    }));
    syncWith(phone, view);
    auto trace = view.trace(session, stopped);
    trace.erase(trace.begin(), std::find_if(trace.begin(), trace.end(),
                                            [](const std::string& e) { return e != "waitingForApproval"; }));
    EXPECT_EQ(trace, (std::vector<std::string>{"idle", "running", "finished"}));
}

// Nobody answers a held request: when its hold runs out the agent asks in
// its own terminal, where the phone cannot answer it. The status sent at once
// takes the phone's card down while the panel still tells of the terminal,
// and a tap that comes afterwards is logged as late, never as an answer. The
// main agent and a background subagent alike.
TEST_F(CompanionWiringTest, AHoldThatRunsOutTakesTheCardOffThePhone) {
    Phone phone = pairedPhone();
    startCompanion();
    services->agentBridge.start();
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());

    struct Case {
        const char* name;
        std::vector<std::string> before;  // the session's events up to the request
        std::string asked;
        std::string rowID;
        AgentDecision::Decision late;
    };
    std::vector<Case> cases;
    cases.push_back({"main agent",
                     {fixture("claude-code/SessionStart.json"), fixture("claude-code/UserPromptSubmit.json")},
                     fixture("claude-code/PermissionRequest.json"),
                     kClaudeRow,
                     AgentDecision::Decision::approve});
    // Two subagents started in the background, the main agent's turn ended,
    // and the first of them asks.
    Case subagent{"background subagent", {}, {}, "", AgentDecision::Decision::deny};
    std::istringstream lines(fixture("claude-code/subagents/two-task-staggered.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        const auto record = nlohmann::json::parse(line);
        if (record["phase"] != "start") continue;
        if (record["event"] == "PermissionRequest") {
            subagent.asked = record["stdin"].dump();
            subagent.rowID = "claudeCode:" + record["stdin"]["session_id"].get<std::string>();
            break;
        }
        subagent.before.push_back(record["stdin"].dump());
    }
    cases.push_back(subagent);

    int late = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stateOf = [&](const Status& s) -> std::optional<Status::Agent::State> {
            for (const auto& a : s.agents)
                if (a.id == c.rowID) return a.state;
            return std::nullopt;
        };
        for (const auto& event : c.before) finish(runHook(event));
        constexpr double wait = 3;
        QProcess* hook = runHook(c.asked, {"--wait", QString::number(wait)});

        std::optional<AgentEvent> asked;
        std::optional<std::chrono::steady_clock::time_point> waitingSince;
        bool cardDown = false;
        while (!cardDown) {
            // Once the card is up it goes when the hold runs out, within a
            // few seconds; before, the request is on its way.
            double seconds = 10;
            if (waitingSince)
                seconds =
                    wait + 5 - std::chrono::duration<double>(std::chrono::steady_clock::now() - *waitingSince).count();
            ASSERT_GT(seconds, 0) << "the phone still shows the card";
            std::optional<Message> m;
            try {
                m.emplace(phone.receive(seconds));
            } catch (const std::exception& e) {
                FAIL() << "the phone still shows the card: " << e.what();
            }
            if (const auto* e = m->as<AgentEvent>(); e && e->kind == AgentEvent::Kind::needsApproval) asked = *e;
            const auto* status = m->as<Status>();
            if (!status) continue;
            const auto state = stateOf(*status);
            if (state == Status::Agent::State::waitingForApproval) {
                if (!waitingSince) waitingSince = std::chrono::steady_clock::now();
            } else if (waitingSince && asked) {
                cardDown = true;
                EXPECT_EQ(state, Status::Agent::State::idle) << "it waits in the terminal, doing nothing";
            }
        }
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->agentID, c.rowID);
        EXPECT_EQ(finish(hook), "") << "the agent asks in its terminal";

        const auto rows = services->agentBridge.agents();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const AgentStatus& r) { return r.id == c.rowID; });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->state, AgentStatus::State::needsApproval);
        EXPECT_EQ(row->detail, "Waiting for an answer in the terminal");
        EXPECT_FALSE(row->approval);

        // The user taps the card the phone showed a moment ago.
        phone.session->send(AgentDecision{asked->eventID, c.late});
        ++late;
        const char* word = c.late == AgentDecision::Decision::approve ? "approve" : "deny";
        EXPECT_TRUE(serveUntil([&] {
            return countLog(std::string("companion: agent ") + word +
                            " over localNetwork answered=false (the request is no longer held)") == 1;
        }));
        EXPECT_EQ(countLog("agent approval claudeCode Bash: fallback (the wait ran out)"), late);
    }
    EXPECT_EQ(countLog("agent approval claudeCode Bash: allow") + countLog("agent approval claudeCode Bash: deny"), 0);
}

// Two background subagents of one session ask at once and the phone holds
// both cards; the first one's hold runs out. The phone takes a session's
// cards down only when its status stops saying it waits for approval: the
// first card must go within moments, and the second stay, answerable.
TEST_F(CompanionWiringTest, OfTwoHeldRequestsTheOneThatRunsOutLeavesThePhoneAndTheOtherStays) {
    Phone phone = pairedPhone();
    startCompanion();
    services->agentBridge.start();
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());

    std::vector<std::string> asks;
    std::istringstream lines(fixture("claude-code/subagents/two-task-staggered.jsonl"));
    for (std::string line; std::getline(lines, line) && asks.size() < 2;) {
        const auto record = nlohmann::json::parse(line);
        if (record["phase"] != "start") continue;
        if (record["event"] == "PermissionRequest")
            asks.push_back(record["stdin"].dump());
        else
            finish(runHook(record["stdin"].dump()));
    }
    ASSERT_EQ(asks.size(), 2u);
    constexpr double shortWait = 5;

    // The phone's cards, as it keeps them from what it is sent.
    std::map<Uuid, AgentEvent> cards;
    std::optional<Status::Agent::State> shown;
    std::set<Uuid> told;
    const auto receive = [&](double seconds) {
        const Message m = phone.receive(seconds);
        if (const auto* e = m.as<AgentEvent>(); e && e->kind == AgentEvent::Kind::needsApproval) {
            cards[e->eventID] = *e;
            told.insert(e->eventID);
        }
        if (const auto* s = m.as<Status>())
            for (const auto& a : s->agents) {
                if (a.state != Status::Agent::State::waitingForApproval)
                    std::erase_if(cards, [&](const auto& c) { return c.second.agentID == a.id; });
                shown = a.state;
            }
    };

    // The first subagent's request may wait a few seconds, the other's a minute.
    QProcess* first = runHook(asks[0], {"--wait", QString::number(shortWait)});
    QProcess* second = runHook(asks[1], {"--wait", "60"});
    while (told.size() < 2) receive(10);
    ASSERT_EQ(cards.size(), 2u) << "both held at once";
    const auto idOf = [&](const std::string& command) {
        return std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c.second.detail == command; })
            ->first;
    };
    const Uuid firstID = idOf("echo two > /home/user/run/out2.txt");
    const Uuid secondID = idOf("echo hello > /home/user/run/out.txt");

    const auto asked = std::chrono::steady_clock::now();
    while (cards.contains(firstID) || shown != Status::Agent::State::waitingForApproval) {
        const double left =
            shortWait + 5 - std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        ASSERT_GT(left, 0) << "the phone still shows the card whose hold ran out";
        try {
            receive(left);
        } catch (const std::exception& e) {
            FAIL() << "the phone still shows the card whose hold ran out: " << e.what();
        }
    }
    EXPECT_EQ(finish(first), "") << "the first one asks in its terminal";
    ASSERT_TRUE(cards.contains(secondID)) << "the other card stays";
    EXPECT_EQ(cards.size(), 1u);

    phone.session->send(AgentDecision{secondID, AgentDecision::Decision::approve});
    EXPECT_NE(finish(second).find("\"allow\""), std::string::npos);
    EXPECT_EQ(countLog("companion: agent approve over localNetwork answered=true"), 1);
    EXPECT_EQ(countLog("agent approval claudeCode Bash: fallback (the wait ran out)"), 1);
}

TEST_F(CompanionWiringTest, ApprovalsAreHeldOnlyForAReachablePhoneThatWantsThem) {
    Phone phone = pairedPhone();
    startCompanion();
    services->agentBridge.start();

    // No session open: the agent asks in its terminal.
    EXPECT_EQ(finish(runHook(fixture("claude-code/PermissionRequest.json"), {"--wait", "60"})), "");

    // Reachable, but the user keeps approvals on the desktop.
    open(phone);
    controller->setSendsApprovalsToPhone(false);
    EXPECT_EQ(services->defaults().value("companion.sendsApprovalsToPhone"), nlohmann::json(false));
    EXPECT_EQ(finish(runHook(fixture("claude-code/PermissionRequest.json"), {"--wait", "60"})), "");
    EXPECT_TRUE(services->agentBridge.pendingApprovals().empty());

    // The setting is read back by the next controller.
    wiring.reset();
    controller.reset();
    startCompanion(false);
    EXPECT_FALSE(controller->sendsApprovalsToPhone());
}

TEST_F(CompanionWiringTest, ControlsThatCannotRunAreRefusedOrReportedAsFailed) {
    Phone phone = pairedPhone();
    startCompanion();
    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());
    announceControls(phone);

    const struct {
        Action action;
        ActionResult expected;
        const char* logged;
    } cases[] = {
        // No shortcuts tool on the test machine's path is configured.
        {Action{Action::RunShortcut{"Backup"}},
         {ActionResult::Kind::runShortcut, "Backup", false, ActionResult::Refusal::unsupported, std::nullopt},
         "companion: refused runShortcut: unsupported"},
        // The in-memory platform has no display whose gamma can be changed:
        // the phone must not be told the displays went dark.
        {Action{Action::DimDisplay{true}},
         {ActionResult::Kind::dimDisplay, "on", false, ActionResult::Refusal::failed,
          std::string(DisplayDimmer::kCannotDim)},
         nullptr},
    };
    for (const auto& c : cases) {
        phone.session->send(c.action);
        const Message m = phone.receiveAnswer();
        ASSERT_TRUE(m.as<ActionResult>()) << kMessageKindTexts.text(m.kind());
        EXPECT_EQ(*m.as<ActionResult>(), c.expected);
        if (c.logged) {
            EXPECT_EQ(countLog(c.logged), 1);
        }
    }
}

TEST_F(CompanionWiringTest, AlertsWaitForTheNextSessionNewestTenAndOnlyWithinTheirLifetime) {
    Phone phone = pairedPhone();
    startCompanion(false);
    const auto alert = [](int i) {
        Alert a;
        a.title = "Alert " + std::to_string(i);
        return a;
    };
    const auto queuedAt = now;
    for (int i = 0; i < 11; ++i) controller->publish(alert(i));
    EXPECT_EQ(controller->queuedAlerts(), 10u);

    // Exactly at the end of its lifetime an alert is dropped; just before, kept.
    for (const auto& [age, delivered] : {std::pair{3600.0, 0}, std::pair{3599.0, 10}}) {
        SCOPED_TRACE(age);
        if (delivered == 10)
            for (int i = 1; i < 11; ++i) controller->publish(alert(i));
        now = queuedAt +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(age));
        open(phone);
        ASSERT_TRUE(phone.receive().as<Status>()) << "the status comes first";
        for (int i = 1; i <= delivered; ++i) {
            const Message m = phone.receive();
            ASSERT_TRUE(m.as<Alert>()) << kMessageKindTexts.text(m.kind());
            EXPECT_EQ(m.as<Alert>()->title, "Alert " + std::to_string(i));
        }
        EXPECT_EQ(controller->queuedAlerts(), 0u);
        phone.session->close();
        ASSERT_TRUE(serveUntil([&] { return controller->sessionCount() == 0; }));
        now = queuedAt;
    }
}

// The link ended, but the GUI thread has not heard of it yet: what was sent
// on it waits for the next session instead of being lost.
TEST_F(CompanionWiringTest, AnAlertSentOnALinkThatJustEndedWaitsForTheNextSession) {
    Phone phone = pairedPhone();
    startCompanion(false);
    auto [mine, theirs] = LoopbackConnection::pair(TransportKind::bluetooth);
    controller->handle(theirs);
    phone.session = whileServing([&, c = mine] { return PhoneLink::open(c, phone.identity, phone.mac, 10); });
    ASSERT_TRUE(phone.receive().as<Status>());

    theirs->close();
    controller->publish(Alert{Uuid::random(), Alert::Severity::critical, "Battery at 5%"});
    ASSERT_TRUE(serveUntil([&] { return controller->sessionCount() == 0; }));
    ASSERT_TRUE(serveUntil([&] { return controller->queuedAlerts() == 1; }));

    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());
    const Message alert = phone.receive();
    ASSERT_TRUE(alert.as<Alert>()) << kMessageKindTexts.text(alert.kind());
    EXPECT_EQ(alert.as<Alert>()->title, "Battery at 5%");
}

TEST_F(CompanionWiringTest, AnAlertAndAPhotoGoOverTheLocalNetworkWhenBothLinksAreUp) {
    Phone overBluetooth = pairedPhone();
    Phone overNetwork = overBluetooth;
    startCompanion(false);
    open(overBluetooth, TransportKind::bluetooth);
    ASSERT_TRUE(overBluetooth.receive().as<Status>());
    open(overNetwork);
    ASSERT_TRUE(overNetwork.receive().as<Status>());

    const fs::path photo = dataHome() / "attempt.jpg";
    QImage image(800, 600, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(QString::fromStdString(photo.string()), "JPEG"));

    controller->publish(Alert{Uuid::random(), Alert::Severity::warning, "Disk almost full"});
    controller->publishIntruderPhoto({Uuid::random(), now, 3, photo});
    controller->publishIntruderPhoto({Uuid::random(), now, 4, dataHome() / "deleted.jpg"});

    ASSERT_TRUE(overNetwork.receive().as<Alert>());
    const Message part = overNetwork.receive();
    ASSERT_TRUE(part.as<IntruderPhoto>()) << kMessageKindTexts.text(part.kind());
    EXPECT_EQ(part.as<IntruderPhoto>()->failedAttempts, 3);
    EXPECT_TRUE(IntruderPhotoTransfer::isJPEG(part.as<IntruderPhoto>()->jpegData));
    ASSERT_TRUE(serveUntil([&] { return countLog("companion: intruder photo could not be encoded") == 1; }));
    ASSERT_TRUE(serveUntil([&] {
        for (const auto& line : logLines())
            if (line.starts_with("companion: intruder photo sent over localNetwork (") && line.ends_with(" 1 parts)"))
                return true;
        return false;
    }));
    EXPECT_EQ(controller->queuedPhotos(), 0u) << "a file that cannot be read is not queued";

    // A status goes to both; the Bluetooth phone saw nothing else.
    controller->setLocked(true);
    EXPECT_TRUE(overNetwork.receive().as<Status>());
    const Message onBluetooth = overBluetooth.receive();
    EXPECT_TRUE(onBluetooth.as<Status>()) << kMessageKindTexts.text(onBluetooth.kind());
}

TEST_F(CompanionWiringTest, TextFocusGoesOnlyToAPhoneWithItsTrackpadOpen) {
    Phone typing = pairedPhone();
    Phone other = typing;
    startCompanion(false);
    open(typing);
    ASSERT_TRUE(typing.receive().as<Status>());
    open(other);
    ASSERT_TRUE(other.receive().as<Status>());
    typing.session->send(Hello{DeviceRole::phone, typing.identity.deviceID, "Ada's phone", "1.0",
                               std::vector<std::string>{Hello::Feature::remoteInput}});
    typing.session->send(TrackpadSession{true});
    // Its trackpad is open, but it never said it takes remote input.
    other.session->send(TrackpadSession{true});
    // An unlock request over the network is answered at once: once the
    // answer is back, everything sent before it has been handled.
    for (Phone* p : {&typing, &other}) {
        p->session->send(UnlockRequest{Uuid::random()});
        ASSERT_TRUE(p->receiveAnswer().as<UnlockResult>());
    }

    controller->publishTextFocus(TextInputFocus{true, false, std::string("Editor")});
    controller->setLocked(true);
    const Message focus = typing.receive();
    ASSERT_TRUE(focus.as<TextInputFocus>()) << kMessageKindTexts.text(focus.kind());
    EXPECT_EQ(focus.as<TextInputFocus>()->appName, "Editor");
    const Message next = other.receive();
    EXPECT_TRUE(next.as<Status>()) << kMessageKindTexts.text(next.kind());
}

TEST_F(CompanionWiringTest, TheProviderTellsObserversOnlyOfRealChanges) {
    Phone phone = pairedPhone();
    startCompanion(false);
    int changes = 0;
    controller->observe([&] { ++changes; });
    // The store keeps the time to the millisecond.
    ASSERT_TRUE(controller->companionStatus().pairedAt);
    EXPECT_LT(std::chrono::abs(*controller->companionStatus().pairedAt - pairedAt), std::chrono::milliseconds(1));
    EXPECT_EQ(controller->companionStatus().connection, CompanionConnection::disconnected())
        << "never seen since launch";

    open(phone);
    ASSERT_TRUE(phone.receive().as<Status>());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(controller->companionStatus().connection,
              CompanionConnection::connected(CompanionConnection::Transport::localNetwork));
    EXPECT_TRUE(controller->isPhoneReachable());

    // Writing what is there already changes nothing.
    controller->setUnlockWithFaceID(controller->unlockWithFaceID());
    EXPECT_EQ(changes, 1);

    // A second link over Bluetooth shows as Bluetooth.
    Phone second = phone;
    open(second, TransportKind::bluetooth);
    ASSERT_TRUE(second.receive().as<Status>());
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(controller->companionStatus().connection,
              CompanionConnection::connected(CompanionConnection::Transport::bluetooth));
    EXPECT_EQ(controller->linkState(), (PhoneLinkState{PhoneLinkState::Connected{true, true}}));

    second.session->close();
    phone.session->close();
    ASSERT_TRUE(serveUntil([&] { return controller->sessionCount() == 0; }));
    const CompanionStatus closed = controller->companionStatus();
    const auto* gone = closed.connection.as<CompanionConnection::Disconnected>();
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->lastSeen);
    EXPECT_FALSE(controller->isPhoneReachable());
    const int afterClose = changes;

    controller->forgetPhone();
    EXPECT_EQ(changes, afterClose + 1);
    EXPECT_FALSE(controller->companionStatus().pairedAt);
    EXPECT_EQ(controller->companionStatus().connection, CompanionConnection::disconnected())
        << "an unpaired phone has no last sighting";
}

TEST(CompanionStatusMappingTest, ProximityFollowsTheSignalAndTheLink) {
    const PhoneLinkState connected{PhoneLinkState::Connected{true, false}};
    const PhoneLinkState disconnected{PhoneLinkState::Disconnected{}};
    const struct {
        WalkAwaySignal signal;
        CompanionProximity whileConnected, otherwise;
    } cases[] = {
        {WalkAwaySignal::near, CompanionProximity::near, CompanionProximity::near},
        {WalkAwaySignal::away, CompanionProximity::away, CompanionProximity::away},
        {WalkAwaySignal::measuring, CompanionProximity::unknown, CompanionProximity::unknown},
        {WalkAwaySignal::silent, CompanionProximity::away, CompanionProximity::away},
        {WalkAwaySignal::disconnected, CompanionProximity::away, CompanionProximity::unknown},
        {WalkAwaySignal::bluetoothOff, CompanionProximity::bluetoothOff, CompanionProximity::bluetoothOff},
        {WalkAwaySignal::bluetoothUnavailable, CompanionProximity::bluetoothUnavailable,
         CompanionProximity::bluetoothUnavailable},
    };
    using Bluetooth = WalkAwayDetector::BluetoothState;
    for (const auto& c : cases) {
        for (const Bluetooth known : {Bluetooth::on, Bluetooth::unknown}) {
            EXPECT_EQ(CompanionStatusMapping::proximity(c.signal, connected, known), c.whileConnected);
            EXPECT_EQ(CompanionStatusMapping::proximity(c.signal, disconnected, known), c.otherwise);
        }
        // The desktop's Bluetooth off or unusable is so whatever the monitor
        // last published (it may not have ticked since).
        for (const auto* link : {&connected, &disconnected}) {
            EXPECT_EQ(CompanionStatusMapping::proximity(c.signal, *link, Bluetooth::off),
                      CompanionProximity::bluetoothOff);
            EXPECT_EQ(CompanionStatusMapping::proximity(c.signal, *link, Bluetooth::unavailable),
                      CompanionProximity::bluetoothUnavailable);
        }
    }
    EXPECT_EQ(CompanionStatusMapping::signal({WalkAwaySignal::near, {}, -60, -70}), -60);
    EXPECT_EQ(CompanionStatusMapping::signal({WalkAwaySignal::near, {}, std::nullopt, -70}), -70);
    EXPECT_EQ(CompanionStatusMapping::signal({WalkAwaySignal::near, {}, std::nullopt, std::nullopt}), std::nullopt);
}

TEST(CompanionStatusMappingTest, WalkAwayActivityIsOffWithoutLockOrPhoneAndPausedWhileCalibrating) {
    using Plain = WalkAwayActivity::Plain;
    const Date now = std::chrono::system_clock::now();
    const Date lockAt = now + std::chrono::seconds(10);
    const WalkAwayCalibrationPhase idle{WalkAwayCalibrationPhase::Idle{}};
    const WalkAwayCalibrationPhase walking{WalkAwayCalibrationPhase::WalkingToSpot{now}};
    const WalkAwayCalibrationPhase finished{WalkAwayCalibrationPhase::Finished{-80, -60}};
    const WalkAwayState counting{WalkAwayState::CountingDown{5}};
    const WalkAwayState watching{WalkAwayState::Watching{}};
    const struct {
        bool on, paired;
        WalkAwayCalibrationPhase calibration;
        WalkAwayState state;
        std::optional<Date> lockAt;
        WalkAwayActivity expected;
    } cases[] = {
        {false, true, idle, watching, std::nullopt, WalkAwayActivity::plain(Plain::off)},
        {true, false, walking, counting, lockAt, WalkAwayActivity::plain(Plain::off)},
        {true, true, walking, counting, lockAt, WalkAwayActivity::plain(Plain::paused)},
        {true, true, finished, watching, std::nullopt, WalkAwayActivity::plain(Plain::watching)},
        {true, true, idle, counting, lockAt, WalkAwayActivity::countingDown(lockAt)},
        {true, true, idle, counting, std::nullopt, WalkAwayActivity::countingDown(now)},
        {true, true, idle, WalkAwayState{WalkAwayState::Locked{}}, std::nullopt,
         WalkAwayActivity::plain(Plain::paused)},
        {true, true, idle, WalkAwayState{WalkAwayState::NotPaired{}}, std::nullopt,
         WalkAwayActivity::plain(Plain::off)},
        {true, true, idle, WalkAwayState{WalkAwayState::HeldByActivity{}}, std::nullopt,
         WalkAwayActivity::plain(Plain::heldByActivity)},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(CompanionStatusMapping::activity(c.on, c.paired, c.calibration, c.state, c.lockAt, now), c.expected)
            << "case " << i;
    }
}

TEST(CompanionStatusMappingTest, MetricsForThePhone) {
    MetricsSnapshot none;
    const Status::Metrics empty = CompanionAgentWiring::statusMetrics(none);
    EXPECT_EQ(empty, Status::Metrics{}) << "before the first sample nothing is known, not even the heat";

    MetricsSnapshot s;
    s.date = std::chrono::system_clock::now();
    s.cpu = 0.5;
    s.memoryUsed = 12;
    s.memoryTotal = 10;  // a reading taken across a change of memory
    s.thermal = ThermalLevel::serious;
    s.battery = BatteryStatus{0.4, true, BatteryStatus::PowerSource::battery, std::nullopt};
    const Status::Metrics m = CompanionAgentWiring::statusMetrics(s);
    EXPECT_EQ(m.cpuUsage, 0.5);
    EXPECT_EQ(m.memoryUsage, 1.0);
    EXPECT_EQ(m.memoryUsedBytes, 12u);
    EXPECT_EQ(m.thermal, StatusMetrics::Thermal::serious);
    EXPECT_EQ(m.batteryLevel, 0.4);
    EXPECT_EQ(m.isCharging, true);
}

}  // namespace
}  // namespace tarnwick::test
