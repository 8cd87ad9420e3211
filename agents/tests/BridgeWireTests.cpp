#include <gtest/gtest.h>

#include "BridgeWire.h"

using namespace tarnwick;

namespace {

const Date kSent = *iso8601::parse("2026-12-12T18:11:31Z");

HookInput permissionInput() {
    return {"PermissionRequest",
            "s-1",
            "/home/user/project",
            {},
            {},
            "Bash",
            "ls /tmp",
            {},
            {},
            {},
            {},
            {},
            {},
            {},
            {},
            {},
            {},
            {},
            {},
            {},
            {}};
}

}  // namespace

TEST(BridgeWire, RequestLineIsCompactSortedWithPlainSlashes) {
    const BridgeRequest approval(BridgeRequest::Kind::approval, AgentTool::claudeCode, permissionInput(), std::nullopt,
                                 90.0, kSent);
    EXPECT_EQ(BridgeCoding::line(approval),
              R"({"hook":{"command":"ls /tmp","cwd":"/home/user/project","eventName":"PermissionRequest",)"
              R"("sessionID":"s-1","toolName":"Bash"},"kind":"approval","sentAt":"2026-12-12T18:11:31Z",)"
              R"("tool":"claudeCode","version":1,"waitSeconds":90})"
              "\n");
    EXPECT_EQ(BridgeCoding::decodeRequest(BridgeCoding::line(approval)), approval);

    const BridgeRequest usage(BridgeRequest::Kind::usage, AgentTool::claudeCode, std::nullopt,
                              std::vector<UsageLimit>{UsageLimit(AgentTool::claudeCode, UsageLimit::Window::fiveHour(),
                                                                 42.5, kSent, kSent, UsageLimit::Source::statusLine)},
                              std::nullopt, kSent);
    EXPECT_EQ(BridgeCoding::line(usage),
              R"({"kind":"usage","sentAt":"2026-12-12T18:11:31Z","tool":"claudeCode","usage":[{"observedAt":)"
              R"("2026-12-12T18:11:31Z","resetsAt":"2026-12-12T18:11:31Z","source":"statusLine","tool":"claudeCode",)"
              R"("usedPercent":42.5,"window":{"fiveHour":{}}}],"version":1})"
              "\n");
    EXPECT_EQ(BridgeCoding::decodeRequest(BridgeCoding::line(usage)), usage);

    // A wait that is not a number cannot be written: the hook then sends nothing.
    BridgeRequest bad = approval;
    bad.waitSeconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW(BridgeCoding::line(bad), cjson::EncodingError);
}

TEST(BridgeWire, RequestsTheServerRefuses) {
    const std::string good = R"({"kind":"event","sentAt":"2026-12-12T18:11:31Z","tool":"codex","version":1)";
    EXPECT_NO_THROW(BridgeCoding::decodeRequest(good + R"(,"extra":[1]})"));
    const std::string bad[] = {
        R"({"kind":"event","sentAt":"2026-12-12T18:11:31.250Z","tool":"codex","version":1})",
        R"({"kind":"event","sentAt":"2026-12-12","tool":"codex","version":1})",
        R"({"kind":"Event","sentAt":"2026-12-12T18:11:31Z","tool":"codex","version":1})",
        R"({"kind":"event","sentAt":"2026-12-12T18:11:31Z","tool":"gemini","version":1})",
        R"({"kind":"event","sentAt":"2026-12-12T18:11:31Z","tool":"codex"})",
        R"({"kind":"event","sentAt":"2026-12-12T18:11:31Z","tool":"codex","version":"1"})",
        good + R"(,"hook":{"eventName":"Stop","sessionID":"s"}})",  // the hook's cwd is required
        "not json",
    };
    for (const auto& text : bad) EXPECT_THROW(BridgeCoding::decodeRequest(text), cjson::DecodingError) << text;
    // Another version still reads; the server drops it by its version.
    EXPECT_EQ(
        BridgeCoding::decodeRequest(R"({"kind":"event","sentAt":"2026-12-12T18:11:31Z","tool":"codex","version":2})")
            .version,
        2);
}

// The process the hook found comes from a peer of the socket: only an id a
// process can have, and a start time, are read; anything else drops the
// request.
TEST(BridgeWire, TheAgentsProcessReadsOnlyAsOne) {
    BridgeRequest event(BridgeRequest::Kind::event, AgentTool::codex, permissionInput(), std::nullopt, std::nullopt,
                        kSent);
    event.hook->agentProcess = AgentProcess{AgentProcess::kMaxPid, 18446744073709551615u};
    const std::string line = BridgeCoding::line(event);
    EXPECT_NE(line.find(R"("agentProcess":{"pid":4194304,"startTime":18446744073709551615})"), std::string::npos)
        << line;
    EXPECT_EQ(BridgeCoding::decodeRequest(line), event);

    const std::string head = R"({"kind":"event","sentAt":"2026-12-12T18:11:31Z","tool":"codex","version":1,)"
                             R"("hook":{"eventName":"Stop","sessionID":"s","cwd":"/w","agentProcess":)";
    EXPECT_EQ(BridgeCoding::decodeRequest(head + R"({"pid":1,"startTime":0}}})").hook->agentProcess,
              (AgentProcess{1, 0}));
    for (const char* bad :
         {R"({"pid":0,"startTime":5})", R"({"pid":-4101,"startTime":5})", R"({"pid":4194305,"startTime":5})",
          R"({"pid":4294971397,"startTime":5})", R"({"pid":4101.5,"startTime":5})", R"({"pid":"4101","startTime":5})",
          R"({"pid":4101,"startTime":-1})", R"({"pid":4101,"startTime":1e30})", R"({"pid":4101})", R"([4101,5])",
          R"(4101)"})
        EXPECT_THROW(BridgeCoding::decodeRequest(head + bad + "}}"), cjson::DecodingError) << bad;
}

TEST(BridgeWire, Replies) {
    EXPECT_EQ(BridgeCoding::decodeReply(R"({"outcome":"deny"})"), (BridgeReply{ApprovalOutcome::deny, std::nullopt}));
    EXPECT_EQ(BridgeCoding::decodeReply(R"({"outcome":"allow","message":"ok","x":1})"),
              (BridgeReply{ApprovalOutcome::allow, "ok"}));
    for (const char* bad : {R"({"outcome":"maybe"})", R"({"message":"x"})", R"("allow")"})
        EXPECT_THROW(BridgeCoding::decodeReply(bad), cjson::DecodingError) << bad;
    EXPECT_EQ(BridgeCoding::line(BridgeReply{ApprovalOutcome::deny, "no /etc"}),
              "{\"message\":\"no /etc\",\"outcome\":\"deny\"}\n");
}

TEST(BridgeWire, SocketPathInTheSupportFolder) {
    struct Case {
        std::optional<std::string> home, xdg;
        std::string path;
    } cases[] = {
        {"/home/me", std::nullopt, "/home/me/.local/share/app.tarnwick.Tarnwick/agents.sock"},
        {"/home/me/", std::nullopt, "/home/me/.local/share/app.tarnwick.Tarnwick/agents.sock"},
        {"/home/me", "/data/", "/data/app.tarnwick.Tarnwick/agents.sock"},
        {"/home/me", "", "/home/me/.local/share/app.tarnwick.Tarnwick/agents.sock"},
        {"/home/me", "relative/data", "/home/me/.local/share/app.tarnwick.Tarnwick/agents.sock"},
        {"relative/home", "/data", "/data/app.tarnwick.Tarnwick/agents.sock"},
    };
    for (const auto& c : cases) {
        const auto env = [&](const char* name) -> std::optional<std::string> {
            return std::string_view(name) == "HOME"            ? c.home
                   : std::string_view(name) == "XDG_DATA_HOME" ? c.xdg
                                                               : std::nullopt;
        };
        EXPECT_EQ(BridgePaths::defaultSocketPath(env), c.path) << c.home.value_or("-") << " " << c.xdg.value_or("-");
    }
}
