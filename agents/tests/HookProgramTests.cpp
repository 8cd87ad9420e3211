// The hook program, run as the agents run it: the real binary as a child
// process, its standard input fed, against a real bridge socket.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <thread>

#include "AgentProcess.h"
#include "ApprovalBroker.h"
#include "Base64.h"
#include "BridgeSocket.h"
#include "HookProgram.h"
#include "TestSupport.h"

using namespace tarnwick;
using test::Recorder;
using test::TempFolder;

namespace {

const std::string kAllow =
    R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})";
const std::string kDenyDefault =
    R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Denied from Tarnwick."},)"
    R"("hookEventName":"PermissionRequest"}})";

std::string permission(const char* agent) {
    return test::readFixture(std::string(agent) + "/PermissionRequest.json");
}

std::string b64(const std::string& s) {
    return base64Encode(asBytes(s));
}

}  // namespace

TEST(HookProgram, UsageTextForAnUnknownMode) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"Claude"}, {"statusLine"}, {"--wait", "3"}}) {
        const auto r = test::runHook(args, "");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, hook::kUsage);
    }
}

TEST(HookProgram, PrintsTheDecisionBytes) {
    TempFolder dir;
    const std::string sock = dir / "agents.sock";
    Recorder rec;
    BridgeServer server(sock, rec.handler());
    server.start();

    struct Case {
        const char* mode;
        const char* agent;
        AgentTool tool;
        std::optional<BridgeReply> reply;
        std::string printed;
    } cases[] = {
        {"claude", "claude-code", AgentTool::claudeCode, BridgeReply{ApprovalOutcome::allow, {}}, kAllow},
        {"codex", "codex", AgentTool::codex, BridgeReply{ApprovalOutcome::allow, {}}, kAllow},
        {"claude", "claude-code", AgentTool::claudeCode, BridgeReply{ApprovalOutcome::deny, {}}, kDenyDefault},
        {"codex", "codex", AgentTool::codex, BridgeReply{ApprovalOutcome::deny, "no /etc \"here\"\n"},
         R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"no \/etc \"here\"\n"},)"
         R"("hookEventName":"PermissionRequest"}})"},
        {"claude", "claude-code", AgentTool::claudeCode, BridgeReply{ApprovalOutcome::fallback, {}}, ""},
        {"codex", "codex", AgentTool::codex, std::nullopt, ""},
    };
    EXPECT_EQ(kAllow.size(), 92u);
    EXPECT_EQ(kDenyDefault.size(), 125u);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.printed);
        {
            std::lock_guard l(rec.m);
            rec.reply = c.reply;
            rec.seen.clear();
        }
        const auto r = test::runHook({c.mode, "--socket", sock}, permission(c.agent));
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.printed);
        EXPECT_EQ(r.err, "");
        const auto seen = rec.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, BridgeRequest::Kind::approval);
        EXPECT_EQ(seen[0].tool, c.tool);
        EXPECT_EQ(seen[0].waitSeconds, 90);
        ASSERT_TRUE(seen[0].hook);
        EXPECT_EQ(seen[0].hook->command, "echo hello > /home/user/out.txt");
    }
}

TEST(HookProgram, WaitOption) {
    TempFolder dir;
    const std::string sock = dir / "agents.sock";
    Recorder rec;
    rec.reply = BridgeReply{ApprovalOutcome::allow, {}};
    BridgeServer server(sock, rec.handler());
    server.start();
    const std::pair<std::vector<std::string>, double> cases[] = {
        {{"--wait", "1000"}, 600},
        {{"--wait", "0.25"}, 0.25},
        {{"--wait", "0"}, 0},
        {{"--wait", "5", "--wait", "7"}, 7},
        {{"--wait", "-3"}, 0},
        // Unreadable values keep the previous one rather than skipping approval.
        {{"--wait", "abc"}, 90},
        {{"--wait", "nan"}, 90},
        {{"--wait", "inf"}, 90},
        {{"--wait", "-1e999"}, 90},
        {{"--wait", "5", "--wait", "nan"}, 5},
        {{"--wait", " 5"}, 90},
        {{"--wait"}, 90},
    };
    for (const auto& [extra, sent] : cases) {
        std::vector<std::string> args{"claude", "--socket", sock};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto before = rec.requests().size();
        EXPECT_EQ(test::runHook(args, permission("claude-code")).out, kAllow) << extra.back();
        const auto seen = rec.requests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().waitSeconds, sent) << extra.back();
    }
}

TEST(HookProgram, NoDecisionPrintsNothingWithinItsLimits) {
    TempFolder dir;
    const std::string input = permission("claude-code");

    // How long a run of the hook takes against its quickest path (the usage
    // text, with no input to read). Taken in turns, each against the baseline
    // run just before it, and the closest pair counts: a busy machine slows
    // some runs and not others, while a hook that lingers does so in every one.
    constexpr double kNoMoreThan = 3.0;
    const auto timesTheQuickestPath = [](const std::function<double()>& seconds) {
        double closest = std::numeric_limits<double>::infinity();
        for (int round = 0; round < 5; ++round) {
            const double baseline = test::runHook({}, "").seconds;
            closest = std::min(closest, seconds() / baseline);
        }
        return closest;
    };

    // No application listening: nothing to wait for, so the hook must end
    // as soon as its quickest path does.
    test::ProcessResult r;
    const double lingering = timesTheQuickestPath([&] {
        r = test::runHook({"claude", "--socket", dir / "none.sock"}, input);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        return r.seconds;
    });
    std::printf("[ no application: %.2f times the quickest path ]\n", lingering);
    EXPECT_LT(lingering, kNoMoreThan) << "with no application the hook took " << lingering
                                      << " times as long as its quickest path";

    // A reply that is not a reply.
    const std::string garbled = dir / "garbled.sock";
    UniqueFd listener = test::listenAt(garbled);
    std::thread peer([&] {
        UniqueFd c = test::acceptFrom(listener);
        test::readLineFrom(c);
        test::sendAll(c, "{\"outcome\":\"yes\"}\n");
        c.reset();
    });
    r = test::runHook({"codex", "--socket", garbled}, permission("codex"));
    peer.join();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");

    // The broker's time runs out: the short wait the hook asked for bounds it.
    ApprovalBroker broker(90);
    const std::string held = dir / "held.sock";
    BridgeServer server(held, [&](const BridgeRequest& req, std::stop_token stop) {
        const auto card = req.hook->approvalRequest(req.tool, Uuid::random(), req.sentAt);
        return std::optional<BridgeReply>(BridgeReply{broker.submit(card, *req.waitSeconds, stop), {}});
    });
    server.start();
    // Past the wait it costs what a hook with no application does, not the
    // reply's own limit (the wait plus 5 s).
    const double pastTheWait = timesTheQuickestPath([&] {
        r = test::runHook({"claude", "--socket", held, "--wait", "0.3"}, input);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_GE(r.seconds, 0.3);
        return r.seconds - 0.3;
    });
    std::printf("[ past the wait: %.2f times the quickest path ]\n", pastTheWait);
    EXPECT_LT(pastTheWait, kNoMoreThan) << "past the wait the hook took " << pastTheWait
                                        << " times as long as its quickest path";

    // A server that takes the request and never answers: the reply time-out
    // (the wait plus 5 seconds) ends it.
    r = test::runHook({"claude", "--socket", garbled + "x", "--wait", "0"}, input);  // nothing there: quick
    EXPECT_EQ(r.out, "");
    std::thread silent([&] {
        UniqueFd c = test::acceptFrom(listener);
        test::readToEnd(c, 10);
        c.reset();
    });
    r = test::runHook({"claude", "--socket", garbled, "--wait", "0"}, input);
    silent.join();
    listener.reset();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_GE(r.seconds, 4.9);
    EXPECT_LT(r.seconds, 8.0);
}

TEST(HookProgram, ServerKilledWhileHolding) {
    TempFolder dir;
    const std::string sock = dir / "agents.sock";
    auto ready = UniquePipe::open();
    ASSERT_TRUE(ready);
    const pid_t server = ::fork();
    if (server == 0) {
        UniqueFd l = test::listenAt(sock);
        (void)!::write(ready->write.get(), "l", 1);
        UniqueFd c = test::acceptFrom(l);
        test::readLineFrom(c);
        (void)!::write(ready->write.get(), "r", 1);
        for (;;) ::pause();
    }
    char c;
    ASSERT_EQ(::read(ready->read.get(), &c, 1), 1);
    test::PipedProcess hook({TARNWICK_HOOK_BINARY, "claude", "--socket", sock});
    hook.writeInput(permission("claude-code"));
    ASSERT_EQ(::read(ready->read.get(), &c, 1), 1);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    const auto r = hook.finish();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.seconds, 5.0);
}

// The agent kills a hook whose prompt it no longer needs: the held approval
// must leave the desktop at once, settled as no decision.
TEST(HookProgram, HookKilledWhileHeldIsReleasedPromptly) {
    TempFolder dir;
    const std::string sock = dir / "agents.sock";
    ApprovalBroker broker(90);
    std::promise<ApprovalOutcome> resolved;
    BridgeServer server(sock, [&](const BridgeRequest& req, std::stop_token stop) {
        const auto card = req.hook->approvalRequest(req.tool, Uuid::random(), req.sentAt);
        const auto outcome = broker.submit(card, *req.waitSeconds, stop);
        resolved.set_value(outcome);
        return std::optional<BridgeReply>(BridgeReply{outcome, {}});
    });
    server.start();

    test::PipedProcess hook({TARNWICK_HOOK_BINARY, "claude", "--socket", sock});
    hook.writeInput(permission("claude-code"));
    std::stop_source giveUp;
    std::jthread timer([&](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        if (!cv.wait_for(l, st, std::chrono::seconds(10), [] { return false; })) giveUp.request_stop();
    });
    std::optional<std::vector<ApprovalRequest>> held;
    while ((held = broker.changes().take(giveUp.get_token())) && held->empty()) {
    }
    ASSERT_TRUE(held) << "the approval never arrived";
    timer.request_stop();

    ASSERT_EQ(::kill(hook.pid(), SIGKILL), 0);
    auto f = resolved.get_future();
    // Far below the broker's own 90 s: only the hook's end settles it this soon.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get(), ApprovalOutcome::fallback);
    EXPECT_TRUE(broker.pendingRequests().empty());
    EXPECT_EQ(hook.waitFor().signal, SIGKILL);
}

TEST(HookProgram, EventsAreFireAndForget) {
    TempFolder dir;
    const std::string sock = dir / "agents.sock";
    std::latch release(1);
    Recorder rec;
    BridgeServer server(sock, [&](const BridgeRequest& r, std::stop_token st) {
        auto out = rec.handler()(r, st);
        release.wait();
        return out;
    });
    server.start();
    const auto r = test::runHook({"codex", "--socket", sock}, test::readFixture("codex/PreToolUse.json"));
    release.count_down();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.seconds, 3.0);
    auto seen = rec.awaitRequests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, BridgeRequest::Kind::event);
    EXPECT_EQ(seen[0].waitSeconds, std::nullopt);
    EXPECT_EQ(seen[0].hook->event(), HookInput::Event::preToolUse);

    // Input past the cap is cut, fails to parse, and nothing is sent.
    const std::string big = R"({"hook_event_name":"Stop","session_id":"s","pad":")" + std::string(300000, 'a') + "\"}";
    EXPECT_EQ(test::runHook({"codex", "--socket", sock}, big).exitCode, 0);
    EXPECT_EQ(test::runHook({"codex", "--socket", sock}, test::readFixture("codex/Stop.json")).exitCode, 0);
    seen = rec.awaitRequests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].hook->event(), HookInput::Event::stop);
}

// Codex runs its hooks through a shell: the hook names the Codex above it,
// by its id and start, with every event, the permission request too.
// Claude Code's hooks name none: its own files name its process.
TEST(HookProgram, NamesTheCodexThatRanIt) {
    TempFolder dir;
    const std::string sock = dir / "agents.sock";
    Recorder rec;
    BridgeServer server(sock, rec.handler());
    server.start();
    // A stand-in Codex: a shell under Codex's name, running the hook through
    // a shell of its own.
    const std::string codex = dir / "codex";
    std::filesystem::copy_file("/bin/sh", codex);
    const struct Case {
        const char* mode;
        const char* event;
        bool named;
    } cases[] = {
        {"codex", "codex/PreToolUse.json", true},
        {"codex", "codex/PermissionRequest.json", true},
        {"claude", "claude-code/PreToolUse.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        const std::size_t before = rec.count();
        test::PipedProcess agent(
            {codex, "-c", R"(/bin/sh -c "$HOOK_COMMAND; exit \$?"; exit $?)"},
            {"HOOK_COMMAND='" + std::string(TARNWICK_HOOK_BINARY) + "' " + c.mode + " --wait 0 --socket " + sock});
        ASSERT_GT(agent.pid(), 0);
        const auto stat = AgentProcesses::readStat(agent.pid());
        ASSERT_TRUE(stat);
        EXPECT_EQ(agent.finish(test::readFixture(c.event)).exitCode, 0);
        const auto seen = rec.awaitRequests(before + 1);
        ASSERT_EQ(seen.size(), before + 1);
        ASSERT_TRUE(seen.back().hook);
        EXPECT_EQ(seen.back().hook->agentProcess,
                  c.named ? std::optional(AgentProcess{agent.pid(), stat->startTime}) : std::nullopt);
    }
}

TEST(HookProgram, SocketPathChoice) {
    TempFolder dir;
    Recorder rec;
    rec.reply = BridgeReply{ApprovalOutcome::allow, {}};
    const std::string viaEnv = dir / "env.sock";
    const std::string viaXdg = BridgePaths::defaultSocketPath([&](const char* name) -> std::optional<std::string> {
        return std::string_view(name) == "XDG_DATA_HOME" ? std::optional(dir.path().string()) : std::nullopt;
    });
    BridgeServer envServer(viaEnv, rec.handler());
    BridgeServer xdgServer(viaXdg, rec.handler());
    envServer.start();
    xdgServer.start();
    const std::string input = permission("claude-code");
    const std::string env = std::string(BridgePaths::socketEnvironmentKey) + "=" + viaEnv;
    const std::string xdg = "XDG_DATA_HOME=" + dir.path().string();

    EXPECT_EQ(test::runHook({"claude", "--socket"}, input, {env, xdg}).out, kAllow);
    EXPECT_EQ(test::runHook({"claude", "--socket", ""}, input, {env}).out, kAllow);
    EXPECT_EQ(test::runHook({"claude", "--socket", dir / "none.sock"}, input, {env}).out, "");
    EXPECT_EQ(test::runHook({"claude"}, input, {std::string(BridgePaths::socketEnvironmentKey) + "=", xdg}).out,
              kAllow);
    EXPECT_EQ(rec.requests().size(), 3u);
}

TEST(HookProgram, StatusLineForwardsUsageAndPrintsItsOwnLine) {
    TempFolder dir;
    const std::string sock = dir / "agents.sock";
    Recorder rec;
    BridgeServer server(sock, rec.handler());
    server.start();

    const std::string withLimits =
        R"({"model":{"id":"m","display_name":"Sonnet 5.5"},"rate_limits":{"five_hour":{"used_percentage":42.5,)"
        R"("resets_at":4102444800},"seven_day":{"used_percentage":17,"resets_at":4102444800}}})";
    auto r = test::runHook({"statusline", "--socket", sock}, withLimits);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Sonnet 5.5 \xC2\xB7 5h 43%\n");
    const auto seen = rec.awaitRequests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, BridgeRequest::Kind::usage);
    EXPECT_EQ(seen[0].tool, AgentTool::claudeCode);
    ASSERT_TRUE(seen[0].usage);
    ASSERT_EQ(seen[0].usage->size(), 2u);
    EXPECT_EQ((*seen[0].usage)[0].usedPercent, 42.5);
    EXPECT_EQ((*seen[0].usage)[1].window, UsageLimit::Window::weekly());

    const std::pair<std::string, std::string> lines[] = {
        {R"({"cwd":"/x"})", "\n"},
        {"not json", "\n"},
        {test::readFixture("claude-code/statusLine.json"), "Opus 5.5\n"},
        {R"({"rate_limits":{"five_hour":{"used_percentage":7}}})", "5h 7%\n"},
    };
    for (const auto& [input, line] : lines)
        EXPECT_EQ(test::runHook({"statusline", "--socket", dir / "none.sock"}, input).out, line) << input;
}

TEST(HookProgram, StatusLineRunsTheWrappedCommand) {
    TempFolder dir;
    const std::string none = dir / "none.sock";
    const std::string copy = dir / "copy";
    const std::string input = R"({"model":{"display_name":"Opus"}})";

    // Same bytes in, its status out, our own line not printed.
    auto r = test::runHook({"statusline", "--socket", none, "--wrap", b64("cat > '" + copy + "'; echo mine; exit 3")},
                           input);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "mine\n");
    std::ifstream in(copy);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), input);

    // A command that reads nothing of a large input neither hangs nor kills us.
    const std::string large(1048576 + 4096, ' ');
    r = test::runHook({"statusline", "--socket", none, "--wrap", b64("echo early")}, large);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "early\n");

    // A command that ends without reading while something it started still
    // holds its input open: the hook ends with the command, not with the
    // holder. The holder lets go only when this test opens the FIFO, so the
    // hook ending while the holder still runs shows it on a machine of any
    // speed.
    const std::string release = dir / "release";
    const std::string holderPID = dir / "holder.pid";
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    r = test::runHook({"statusline", "--socket", none, "--wrap",
                       b64("exec 3<&0; sh -c 'echo $$ > \"$1\"; exec cat \"$2\" >/dev/null' holder '" + holderPID +
                           "' '" + release + "' <&3 >/dev/null 2>&1 & echo ignored")},
                      large);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "ignored\n");
    pid_t holder = 0;
    const auto start = test::Clock::now();
    while (holder <= 0 && test::secondsSince(start) < 10) {
        std::ifstream(holderPID) >> holder;
        if (holder <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(holder, 0);
    EXPECT_EQ(::kill(holder, 0), 0) << "the holder still runs: the hook did not wait for it";
    // Let it go, once it is waiting at the FIFO (never blocking here).
    for (const auto until = test::Clock::now(); test::secondsSince(until) < 10;) {
        const int fd = ::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // A command ended by a signal reports the signal's number.
    r = test::runHook({"statusline", "--socket", none, "--wrap", b64("kill -TERM $$")}, input);
    EXPECT_EQ(r.exitCode, SIGTERM);

    // Not base64, or not UTF-8: our own line instead.
    for (const std::string& bad : {std::string("not base64!"), base64Encode(ByteVector{0xff, 0xfe})}) {
        r = test::runHook({"statusline", "--socket", none, "--wrap", bad}, input);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "Opus\n");
    }
}

TEST(HookProgram, EndingTheHookEndsTheWrappedCommand) {
    TempFolder dir;
    test::PipedProcess hook({TARNWICK_HOOK_BINARY, "statusline", "--socket", dir / "none.sock", "--wrap",
                             b64("echo ready; sleep 30; echo late")});
    hook.writeInput("{}");
    const int out = hook.stdoutFD();
    EXPECT_EQ(test::readLineFrom(out), "ready");
    ::kill(hook.pid(), SIGTERM);
    // The pipe reaches its end only once every process of the command is gone.
    const auto start = test::Clock::now();
    EXPECT_EQ(test::readToEnd(out, 10), "");
    EXPECT_LT(test::secondsSince(start), 5.0);
    const auto r = hook.waitFor();
    EXPECT_EQ(r.signal, SIGTERM);
}

TEST(HookProgram, OptionParsing) {
    const auto o = hook::parseOptions(
        {"tarnwick-hook", "statusline", "--socket", "/s", "--bogus", "--wrap", b64("echo hi"), "--wait", "12.5"});
    EXPECT_EQ(o.mode, "statusline");
    EXPECT_EQ(o.socket, "/s");
    EXPECT_EQ(o.wrap, "echo hi");
    EXPECT_EQ(o.wait, 12.5);
    EXPECT_EQ(hook::parseOptions({"tarnwick-hook"}).mode, "");
    EXPECT_EQ(hook::parseOptions({"tarnwick-hook", "claude", "--wrap", b64("a"), "--wrap", "@@"}).wrap, std::nullopt);

    hook::Options opts;
    const auto env = [](std::map<std::string, std::string> vars) {
        return [vars](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        };
    };
    EXPECT_EQ(hook::socketPath(opts, env({{"HOME", "/home/u"}})),
              "/home/u/.local/share/app.tarnwick.Tarnwick/agents.sock");
    EXPECT_EQ(hook::socketPath(opts, env({{"HOME", "/home/u"}, {"TARNWICK_AGENT_SOCKET", "/e.sock"}})), "/e.sock");
    // A relative home is not a home: the socket never lands under the working folder.
    const std::string fromRelativeHome = hook::socketPath(opts, env({{"HOME", "home/u"}}));
    EXPECT_EQ(fromRelativeHome.front(), '/') << fromRelativeHome;
    EXPECT_EQ(fromRelativeHome, hook::socketPath(opts, env({})));
    opts.socket = "/o.sock";
    EXPECT_EQ(hook::socketPath(opts, env({{"TARNWICK_AGENT_SOCKET", "/e.sock"}})), "/o.sock");
}
