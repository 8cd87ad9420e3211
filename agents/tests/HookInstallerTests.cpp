#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "HookInstaller.h"
#include "TestSupport.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace HookInstaller;
using cjson::Json;

const Config kConfig{"/opt/tarnwick/tarnwick-hook", "/tmp/a.sock", 90};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

Json readJson(const fs::path& p) {
    return cjson::read(slurp(p));
}

std::vector<std::string> eventsOf(const Json& root) {
    std::vector<std::string> out;
    for (const auto& [k, v] : root["hooks"].items()) out.push_back(k);
    return out;
}

int ourGroups(const Json& groups) {
    int n = 0;
    for (const auto& g : groups)
        for (const auto& e : g["hooks"])
            if (e.contains("command") && e["command"].get<std::string>().find("tarnwick-hook") != std::string::npos)
                ++n;
    return n;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(HookInstaller, CommandTextAndQuoting) {
    EXPECT_EQ(command(AgentTool::claudeCode, {"/Applications/X.app/Contents/Helpers/tarnwick-hook", "/tmp/a.sock", 90}),
              "'/Applications/X.app/Contents/Helpers/tarnwick-hook' claude --socket '/tmp/a.sock' --wait 90");
    EXPECT_EQ(shellQuote("/Users/a/it's here/tarnwick-hook"), "'/Users/a/it'\\''s here/tarnwick-hook'");
    EXPECT_EQ(statusLineCommand(kConfig), "'/opt/tarnwick/tarnwick-hook' statusline --socket '/tmp/a.sock'");
}

// The agent hands the command to a shell: whatever the paths hold, exactly
// our program runs, with exactly our arguments.
TEST(HookInstaller, TheShellRunsExactlyOurProgram) {
    test::TempFolder dir;
    const fs::path folder = fs::path(dir.path()) / "it's $(touch pwned); `id` x";
    fs::create_directories(folder);
    const fs::path helper = folder / "tarnwick-hook";
    const fs::path out = fs::path(dir.path()) / "args";
    writeFile(helper, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + "'\n");
    fs::permissions(helper, fs::perms::owner_all);
    const Config config{helper.string(), (folder / "a;b $HOME.sock").string(), 45};
    for (const AgentTool tool : kAllAgentTools) {
        const std::string cmd = command(tool, config);
        test::PipedProcess sh({"/bin/sh", "-c", cmd}, {"PWD=" + dir.path().string()});
        const auto r = sh.finish();
        ASSERT_EQ(r.exitCode, 0) << cmd << r.err;
        EXPECT_EQ(slurp(out), std::string(tool == AgentTool::claudeCode ? "claude" : "codex") + "\n--socket\n" +
                                  config.socketPath + "\n--wait\n45\n");
    }
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

// The program each of our commands starts is read back as the shell reads
// it, so that the settings page can tell whether it is still there.
TEST(HookInstaller, TheProgramOurCommandsStartIsReadAsTheShellReadsIt) {
    const struct {
        std::string command;
        std::optional<std::string> program;
    } cases[] = {
        {command(AgentTool::claudeCode, kConfig), "/opt/tarnwick/tarnwick-hook"},
        {shellQuote("/Users/a/it's here/tarnwick-hook") + " codex", "/Users/a/it's here/tarnwick-hook"},
        {"  /usr/bin/tarnwick-hook claude", "/usr/bin/tarnwick-hook"},
        {R"("/a b/tarnwick-hook" claude)", "/a b/tarnwick-hook"},
        {R"("/a\"b\\c/tarnwick-hook")", R"(/a"b\c/tarnwick-hook)"},
        {R"(/a\ b/tarnwick-hook claude)", "/a b/tarnwick-hook"},
        // Only running it would tell what these name.
        {"$HOME/bin/tarnwick-hook claude", std::nullopt},
        {R"("$HOME/bin/tarnwick-hook")", std::nullopt},
        {"~/bin/tarnwick-hook claude", std::nullopt},
        {"`which tarnwick-hook` claude", std::nullopt},
        {"'/unterminated/tarnwick-hook claude", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(firstWord(c.command), c.program) << c.command;

    // Hooks and status line, each program once; foreign commands are not ours.
    Json root = installHooks(Json::object(), AgentTool::claudeCode, kConfig);
    root = wrapStatusLine(std::move(root), {"/other/tarnwick-hook", "/tmp/a.sock", 90}, true);
    root["hooks"]["Stop"].push_back(
        Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", "/bin/notify"}}})}});
    EXPECT_EQ(installedPrograms(root),
              (std::vector<std::string>{"/opt/tarnwick/tarnwick-hook", "/other/tarnwick-hook"}));

    test::TempFolder dir;
    EXPECT_EQ(claudeInstallation(dir.path()), Installation{}) << "no file, nothing installed";
    connectClaude(dir.path(), kConfig, false, false);
    EXPECT_EQ(claudeInstallation(dir.path()), (Installation{true, {"/opt/tarnwick/tarnwick-hook"}, true}));
    // Connected by an earlier version, which hooked fewer events: before the
    // tools' ends, and before the subagents' start and stop.
    const Json current = readJson(fs::path(dir.path()) / "settings.json");
    for (const auto& missing : std::vector<std::vector<const char*>>{
             {"PostToolUse", "PostToolUseFailure", "SubagentStart", "SubagentStop"},
             {"SubagentStart", "SubagentStop"}}) {
        Json earlier = current;
        for (const char* event : missing) earlier["hooks"].erase(event);
        writeFile(fs::path(dir.path()) / "settings.json", earlier.dump());
        EXPECT_EQ(claudeInstallation(dir.path()), (Installation{true, {"/opt/tarnwick/tarnwick-hook"}, false}))
            << missing.size();
    }
    connectCodex(dir.path(), kConfig);
    EXPECT_TRUE(codexInstallation(dir.path()).complete) << "Codex hooks no tool's end";
}

TEST(HookInstaller, ConnectIntoAnEmptyFolder) {
    test::TempFolder dir;
    const fs::path conf = fs::path(dir.path()) / "deep" / ".claude";
    const auto written = connectClaude(conf, kConfig, false, true);
    EXPECT_EQ(written, conf / "settings.json");
    const Json root = readJson(written);
    EXPECT_EQ(eventsOf(root),
              (std::vector<std::string>{"Notification", "PermissionRequest", "PostToolUse", "PostToolUseFailure",
                                        "SessionEnd", "SessionStart", "Stop", "StopFailure", "SubagentStart",
                                        "SubagentStop", "UserPromptSubmit"}));
    EXPECT_FALSE(root.contains("statusLine"));
    EXPECT_FALSE(fs::exists(conf / "settings.json.tarnwick-backup"));
    const Json& perm = root["hooks"]["PermissionRequest"][0];
    EXPECT_EQ(perm["matcher"], "*");
    EXPECT_EQ(perm["hooks"][0]["timeout"], 120);
    EXPECT_FALSE(root["hooks"]["Stop"][0].contains("matcher"));
    EXPECT_EQ(root["hooks"]["Stop"][0]["hooks"][0]["timeout"], 10);
    // Every call's end, so that a request answered in the terminal ends here too.
    for (const char* ran : {"PostToolUse", "PostToolUseFailure"}) {
        EXPECT_EQ(root["hooks"][ran][0]["matcher"], "*") << ran;
        EXPECT_EQ(root["hooks"][ran][0]["hooks"][0]["timeout"], 5) << ran;
    }
    // Every subagent's start and stop, whatever its type.
    for (const char* subagent : {"SubagentStart", "SubagentStop"}) {
        EXPECT_FALSE(root["hooks"][subagent][0].contains("matcher")) << subagent;
        EXPECT_EQ(root["hooks"][subagent][0]["hooks"][0]["timeout"], 5) << subagent;
    }
    // Whole numbers on disk, slashes plain, one line feed at the end.
    const std::string text = slurp(written);
    EXPECT_NE(text.find("\"timeout\": 120"), std::string::npos);
    EXPECT_EQ(text.find("120.0"), std::string::npos);
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(isClaudeConnected(conf));

    test::TempFolder both;
    connectClaude(both.path(), kConfig, true, true);
    EXPECT_EQ(readJson(fs::path(both.path()) / "settings.json")["statusLine"],
              (Json{{"type", "command"}, {"command", statusLineCommand(kConfig)}}));

    test::TempFolder codex;
    connectCodex(codex.path(), kConfig);
    const Json c = readJson(fs::path(codex.path()) / "hooks.json");
    EXPECT_EQ(eventsOf(c), (std::vector<std::string>{"PermissionRequest", "SessionStart", "Stop", "UserPromptSubmit"}));
    EXPECT_EQ(c["hooks"]["Stop"][0]["hooks"][0]["command"], command(AgentTool::codex, kConfig));
    EXPECT_FALSE(c.contains("statusLine"));
    EXPECT_TRUE(isCodexConnected(codex.path()));
    EXPECT_FALSE(isClaudeConnected(codex.path()));
}

// The user's settings survive a reconnect and a disconnect; the backup keeps
// the file as it was before we first touched it; the mode stays.
TEST(HookInstaller, ConnectConnectDisconnectKeepsTheUsersSettings) {
    test::TempFolder dir;
    const fs::path conf = dir.path(), settings = conf / "settings.json";
    const std::string original =
        R"({"zeta":1,"model":"opus","statusLine":{"type":"command","command":"~/bin/my line.sh","padding":2},
"hooks":{"Stop":[{"hooks":[{"type":"command","command":"notify-send done"}]}],
"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"audit"}]}]}})";
    writeFile(settings, original);
    ::chmod(settings.c_str(), 0600);

    connectClaude(conf, kConfig, true, false);
    const std::string firstCommand = readJson(settings)["hooks"]["Stop"][1]["hooks"][0]["command"];
    connectClaude(conf, {kConfig.helperPath, "/run/other.sock", 90}, true, false);
    Json root = readJson(settings);
    EXPECT_EQ(modeOf(settings), 0600);
    EXPECT_EQ(slurp(conf / "settings.json.tarnwick-backup"), original);
    EXPECT_EQ(root["zeta"], 1);
    EXPECT_EQ(root["hooks"]["PreToolUse"],
              cjson::read(R"([{"matcher":"Bash","hooks":[{"type":"command","command":"audit"}]}])"));
    for (const auto& [event, groups] : root["hooks"].items())
        if (event != "PreToolUse") {
            EXPECT_EQ(ourGroups(groups), 1) << event;
        }
    ASSERT_EQ(root["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(root["hooks"]["Stop"][0]["hooks"][0]["command"], "notify-send done");
    EXPECT_NE(root["hooks"]["Stop"][1]["hooks"][0]["command"].get<std::string>().find("/run/other.sock"),
              std::string::npos);
    const std::string line = root["statusLine"]["command"];
    EXPECT_EQ(line.rfind(statusLineCommand({kConfig.helperPath, "/run/other.sock", 90}) + " --wrap ", 0), 0u);
    EXPECT_EQ(line.find("--wrap", line.find("--wrap") + 1), std::string::npos);  // wrapped once
    EXPECT_EQ(root["statusLine"]["padding"], 2);
    // The file comes out with its keys sorted.
    const std::string text = slurp(settings);
    EXPECT_LT(text.find("\"hooks\""), text.find("\"model\""));
    EXPECT_LT(text.find("\"statusLine\""), text.find("\"zeta\""));

    // The same configuration gives the same command text, byte for byte.
    connectClaude(conf, kConfig, true, false);
    EXPECT_EQ(readJson(settings)["hooks"]["Stop"][1]["hooks"][0]["command"], firstCommand);

    disconnectClaude(conf);
    root = readJson(settings);
    EXPECT_EQ(root, cjson::read(original));
    EXPECT_EQ(modeOf(settings), 0600);
    EXPECT_EQ(slurp(conf / "settings.json.tarnwick-backup"), original);
    EXPECT_FALSE(isClaudeConnected(conf));
}

TEST(HookInstaller, RemovingKeepsForeignEntries) {
    const std::string ours = command(AgentTool::claudeCode, kConfig);
    const Json root = {
        {"hooks",
         {{"Stop", Json::array({Json{{"matcher", "x"},
                                     {"hooks", Json::array({Json{{"command", "mine"}}, Json{{"command", ours}}})}},
                                Json{{"hooks", Json::array()}}, "odd"})},
          {"Empty", Json::array()},
          {"Odd", 5}}}};
    const Json removed = removeHooks(root);
    // Only what our removal emptied goes; the user's own empty array and
    // group stay.
    EXPECT_EQ(removed["hooks"]["Stop"],
              Json::array({Json{{"matcher", "x"}, {"hooks", Json::array({Json{{"command", "mine"}}})}},
                           Json{{"hooks", Json::array()}}, "odd"}));
    EXPECT_EQ(removed["hooks"]["Empty"], Json::array());
    EXPECT_EQ(removed["hooks"]["Odd"], 5);
    EXPECT_EQ(removeHooks(installHooks(Json::object(), AgentTool::codex, kConfig)), Json::object());
    const Json userEmpty = {{"hooks", Json::object()}};
    EXPECT_EQ(removeHooks(userEmpty), userEmpty);
    EXPECT_EQ(
        removeHooks(installHooks(Json{{"hooks", {{"PreCompact", Json::array()}}}}, AgentTool::claudeCode, kConfig)),
        (Json{{"hooks", {{"PreCompact", Json::array()}}}}));
}

TEST(HookInstaller, StatusLineCases) {
    const std::string own = statusLineCommand(kConfig);
    struct Case {
        const char* name;
        Json line;
        std::optional<Json> afterDisconnect;  // absent: removed
    };
    const std::string userScript = "printf '%s' \"$(date)\" | ünïcode";
    const Case cases[] = {
        {"user's own line", Json{{"type", "command"}, {"command", "my-line"}},
         Json{{"type", "command"}, {"command", "my-line"}}},
        {"our line without wrap", Json{{"type", "command"}, {"command", own}}, std::nullopt},
        {"our line with bad base64", Json{{"type", "command"}, {"command", own + " --wrap !!!"}}, std::nullopt},
        {"our line wrapping bad UTF-8",
         Json{{"type", "command"}, {"command", own + " --wrap " + base64Encode(asBytes("\xff\xfe"))}}, std::nullopt},
        {"our line wrapping a script",
         Json{{"type", "command"},
              {"command", own + " --wrap  " + base64Encode(asBytes(userScript)) + " extra"},
              {"padding", 1}},
         Json{{"type", "command"}, {"command", userScript}, {"padding", 1}}},
    };
    for (const auto& c : cases) {
        const Json after = unwrapStatusLine(Json{{"statusLine", c.line}});
        if (c.afterDisconnect)
            EXPECT_EQ(after["statusLine"], *c.afterDisconnect) << c.name;
        else
            EXPECT_FALSE(after.contains("statusLine")) << c.name;
    }
    // Our bare line, usage tracked but no line to be created: it goes and stays gone.
    EXPECT_FALSE(wrapStatusLine(Json{{"statusLine", Json{{"command", own}}}}, kConfig, false).contains("statusLine"));
    EXPECT_EQ(wrapStatusLine(Json{{"statusLine", "odd"}}, kConfig, true)["statusLine"]["command"], own);
    // Connecting without usage tracking leaves the status line alone.
    test::TempFolder dir;
    writeFile(fs::path(dir.path()) / "settings.json", R"({"statusLine":{"command":"mine"}})");
    connectClaude(dir.path(), kConfig, false, true);
    EXPECT_EQ(readJson(fs::path(dir.path()) / "settings.json")["statusLine"], (Json{{"command", "mine"}}));
}

// Files we must not rewrite are left exactly as they were, with no backup.
TEST(HookInstaller, RefusesWhatItCannotReadAndLeavesItAlone) {
    test::TempFolder dir;
    const fs::path d = dir.path();
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool installError;
    };
    const Case cases[] = {
        {"array", [](const fs::path& p) { writeFile(p, "[1,2]"); }, true},
        {"broken", [](const fs::path& p) { writeFile(p, "{\"hooks\":"); }, true},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
        {"folder", [](const fs::path& p) { fs::create_directories(p); }, true},
        {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, true},
        {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, true},
        // Values the reader could not give back exactly, like a comment.
        {"comment", [](const fs::path& p) { writeFile(p, "{\"a\":1 // mine\n}"); }, true},
        {"integer beyond 64 bits", [](const fs::path& p) { writeFile(p, R"({"a":[1,18446744073709551616]})"); }, true},
        {"negative integer beyond 64 bits",
         [](const fs::path& p) { writeFile(p, R"({"a":{"b":-9223372036854775809}})"); }, true},
        {"text after a NUL", [](const fs::path& p) { writeFile(p, std::string("{\"a\":1}\0{\"b\":2}", 15)); }, true},
    };
    for (const auto& c : cases) {
        const fs::path conf = d / c.name;
        fs::create_directories(conf);
        const fs::path settings = conf / "settings.json";
        c.make(settings);
        const auto before = fs::symlink_status(settings).type();
        const std::string bytes = fs::is_regular_file(fs::symlink_status(settings)) ? slurp(settings) : "";
        const auto expectRefused = [&](const std::function<void()>& op) {
            try {
                op();
                ADD_FAILURE() << c.name << ": not refused";
            } catch (const InstallError&) {
                EXPECT_TRUE(c.installError) << c.name;
            } catch (const std::exception& e) {
                EXPECT_FALSE(c.installError) << c.name << ": " << e.what();
            }
        };
        expectRefused([&] { connectClaude(conf, kConfig, true, true); });
        expectRefused([&] { disconnectClaude(conf); });
        EXPECT_EQ(fs::symlink_status(settings).type(), before) << c.name;
        if (!bytes.empty()) {
            EXPECT_EQ(slurp(settings), bytes) << c.name;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(conf / "settings.json.tarnwick-backup"))) << c.name;
        EXPECT_FALSE(isClaudeConnected(conf)) << c.name;
    }
}

TEST(HookInstaller, KeepsEveryValueItCanGiveBackExactly) {
    test::TempFolder dir;
    const std::string text =
        R"({"max":18446744073709551615,"min":-9223372036854775808,"big in text":"123456789012345678901234",)"
        R"("escaped nul":"a\u0000b","float":1.5e300,"quote":"\"-99999999999999999999\""})";
    writeFile(fs::path(dir.path()) / "settings.json", text);
    connectClaude(dir.path(), kConfig, false, false);
    Json root = readJson(fs::path(dir.path()) / "settings.json");
    root.erase("hooks");
    EXPECT_EQ(root, cjson::read(text));
    EXPECT_EQ(root["max"].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(root["escaped nul"].get<std::string>(), std::string("a\0b", 3));
}

// Disconnecting gives the user's file back as they wrote it when nothing
// else changed; otherwise only what we added goes, in their indentation.
TEST(HookInstaller, DisconnectRestoresTheUsersOwnBytes) {
    test::TempFolder dir;
    const fs::path settings = fs::path(dir.path()) / "settings.json";
    const std::string original =
        "{\n    \"zeta\": 1,\n    \"hooks\": {\n        \"PreCompact\": [],\n        \"Stop\": [{\"hooks\": "
        "[{\"type\": \"command\", \"command\": \"notify-send done\"}]}],\n        \"PostToolUse\": [{\"matcher\": "
        "\"Edit\", \"hooks\": [{\"type\": \"command\", \"command\": \"prettier -w .\"}]}]\n    },\n"
        "    \"alpha\": true\n}\n";
    writeFile(settings, original);
    connectClaude(dir.path(), kConfig, true, true);
    // Ours runs after the user's own hook of the same event.
    const Json connected = readJson(settings);
    ASSERT_EQ(connected["hooks"]["PostToolUse"].size(), 2u);
    EXPECT_EQ(connected["hooks"]["PostToolUse"][0]["matcher"], "Edit");
    disconnectClaude(dir.path());
    EXPECT_EQ(slurp(settings), original);

    connectClaude(dir.path(), kConfig, true, true);
    Json edited = readJson(settings);
    edited["model"] = "opus";
    writeFile(settings, edited.dump(4) + "\n");
    disconnectClaude(dir.path());
    const std::string text = slurp(settings);
    Json expected = cjson::read(original);
    expected["model"] = "opus";
    EXPECT_EQ(cjson::read(text), expected) << text;
    EXPECT_NE(text.find("\n    \"alpha\": true"), std::string::npos) << "the user's indentation stays: " << text;
    EXPECT_EQ(cjson::read(text)["hooks"]["PreCompact"], Json::array());
    EXPECT_EQ(slurp(settings.string() + ".tarnwick-backup"), original);

    // A file of one line gets the usual indentation, not none.
    writeFile(settings, "{\"model\": \"opus\"}\n");
    connectClaude(dir.path(), kConfig, false, false);
    EXPECT_NE(slurp(settings).find("\n  \"hooks\": {\n    \""), std::string::npos) << slurp(settings);

    // Codex's file the same way.
    const fs::path hooks = fs::path(dir.path()) / "hooks.json";
    writeFile(hooks, "{\"hooks\":{\"PreToolUse\":[]}}");
    connectCodex(dir.path(), kConfig);
    disconnectCodex(dir.path());
    EXPECT_EQ(slurp(hooks), "{\"hooks\":{\"PreToolUse\":[]}}");
}

// An event the user keeps with no groups holds ours while connected; once
// disconnected the file is theirs again, byte for byte, keys out of order.
TEST(HookInstaller, DisconnectGivesBackEventsTheUserLeftEmpty) {
    const struct {
        const char* name;
        AgentTool tool;
        std::string original;
    } cases[] = {
        {"one hooked event", AgentTool::claudeCode, "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"SubagentStop\": []\n  }\n}\n"},
        {"every hooked event and others",
         AgentTool::claudeCode,
         "{\"zeta\": 1, \"hooks\": {\"Notification\": [], \"PreCompact\": [], \"PermissionRequest\": [], \"PostToolUse\": "
         "[],\n\t\"SessionEnd\": [], \"SubagentStart\": [], \"Stop\": [{\"hooks\": [{\"type\": \"command\", "
         "\"command\": \"notify-send done\"}]}]}, \"alpha\": []}"},
        {"an empty hooks object", AgentTool::claudeCode, "{\"hooks\": {}, \"a\": 0}\n"},
        {"codex", AgentTool::codex, "{\"hooks\":{\"Stop\":[],\"SessionStart\":[],\"PreToolUse\":[]}}"},
    };
    for (const auto& c : cases) {
        test::TempFolder dir;
        const fs::path file = c.tool == AgentTool::codex ? codexHooksURL(dir.path()) : claudeSettingsURL(dir.path());
        writeFile(file, c.original);
        if (c.tool == AgentTool::codex) {
            connectCodex(dir.path(), kConfig);
            ASSERT_TRUE(isCodexConnected(dir.path())) << c.name;
            disconnectCodex(dir.path());
        } else {
            connectClaude(dir.path(), kConfig, true, true);
            ASSERT_TRUE(isClaudeConnected(dir.path())) << c.name;
            disconnectClaude(dir.path());
        }
        EXPECT_EQ(slurp(file), c.original) << c.name;
    }

    // With no file before the first connect, the backup is first written at
    // the disconnect, from the connected file: it is never what comes back.
    for (const AgentTool tool : {AgentTool::claudeCode, AgentTool::codex}) {
        test::TempFolder dir;
        if (tool == AgentTool::codex) {
            connectCodex(dir.path(), kConfig);
            disconnectCodex(dir.path());
            EXPECT_FALSE(isCodexConnected(dir.path()));
        } else {
            connectClaude(dir.path(), kConfig, true, true);
            disconnectClaude(dir.path());
            EXPECT_FALSE(isClaudeConnected(dir.path()));
        }
    }
}

TEST(HookInstaller, DisconnectOverADanglingLinkDoesNothing) {
    test::TempFolder dir;
    const fs::path settings = fs::path(dir.path()) / "settings.json";
    fs::create_symlink("nowhere.json", settings);
    fs::create_symlink("nowhere.json", fs::path(dir.path()) / "hooks.json");
    EXPECT_NO_THROW(disconnectClaude(dir.path()));
    EXPECT_NO_THROW(disconnectCodex(dir.path()));
    EXPECT_TRUE(fs::is_symlink(settings));
    EXPECT_FALSE(fs::exists(settings));
    EXPECT_FALSE(isClaudeConnected(dir.path()));
    // Connecting there is still refused: the link's target is the user's to make.
    EXPECT_THROW(connectClaude(dir.path(), kConfig, false, false), InstallError);
    EXPECT_FALSE(fs::exists(settings));
}

TEST(HookInstaller, TemporaryFilesLeftByAKillGoAtTheNextUpdate) {
    test::TempFolder dir;
    const fs::path d = dir.path();
    writeFile(d / "settings.json", "{}");
    const std::vector<std::string> leftovers = {".settings.json.tmp-0123456789ab",
                                                ".settings.json.tarnwick-backup.tmp-abcdef012345"};
    const std::vector<std::string> others = {".settings.json.tmp-notours", ".other.json.tmp-0123456789ab",
                                             ".settings.json.tmp-0123456789abc", "settings.json.tmp-0123456789ab"};
    for (const auto& n : leftovers) writeFile(d / n, "{\"half\":");
    for (const auto& n : others) writeFile(d / n, "keep");
    connectClaude(d, kConfig, false, false);
    for (const auto& n : leftovers) EXPECT_FALSE(fs::exists(d / n)) << n;
    for (const auto& n : others) EXPECT_EQ(slurp(d / n), "keep") << n;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d)) ++entries;
    EXPECT_EQ(entries, 2 + others.size()) << "the file, its backup and the files that are not ours";
}

// Another program saves the file while we update it: its save is never lost.
TEST(HookInstaller, AConcurrentSaveIsNeverOverwritten) {
    struct Reset {
        ~Reset() { testing::beforeReplace = nullptr; }
    } reset;
    test::TempFolder dir;
    const fs::path d = dir.path(), settings = d / "settings.json";
    int saves = 0;
    int saveUntil = 0;
    // The editor's save, an atomic replacement, from its own thread.
    testing::beforeReplace = [&](const fs::path& target) {
        if (saves >= saveUntil) return;
        ++saves;
        std::thread editor([&] {
            const fs::path temp = target.string() + ".editor";
            writeFile(temp, "{\"editor\":" + std::to_string(saves) + "}");
            fs::rename(temp, target);
        });
        editor.join();
    };

    // Saved once during the first cycle: the next cycle builds on the save.
    writeFile(settings, R"({"editor":0})");
    saveUntil = 1;
    connectClaude(d, kConfig, false, false);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(readJson(settings)["editor"], 1);
    EXPECT_TRUE(hasHooks(readJson(settings)));
    EXPECT_EQ(slurp(settings.string() + ".tarnwick-backup"), R"({"editor":0})");

    // Created while we were creating it.
    fs::remove(settings);
    fs::remove(settings.string() + ".tarnwick-backup");
    saves = 0;
    saveUntil = 1;
    connectClaude(d, kConfig, false, false);
    EXPECT_EQ(readJson(settings)["editor"], 1);
    EXPECT_TRUE(hasHooks(readJson(settings)));

    // Saved during every cycle: after three we give up, and the file holds
    // exactly the editor's last save.
    saves = 0;
    saveUntil = 100;
    try {
        disconnectClaude(d);
        ADD_FAILURE() << "not refused";
    } catch (const InstallError& e) {
        EXPECT_EQ(e.kind(), InstallError::Kind::keptChanging);
        EXPECT_NE(std::string(e.what()).find("kept changing"), std::string::npos) << e.what();
    }
    EXPECT_EQ(saves, 3);
    EXPECT_EQ(slurp(settings), "{\"editor\":3}");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d)) ++entries;
    EXPECT_EQ(entries, 2u) << "no temporary file is left";
}

TEST(HookInstaller, FollowsALinkToARegularFile) {
    test::TempFolder dir;
    const fs::path real = fs::path(dir.path()) / "dotfiles" / "settings.json";
    writeFile(real, R"({"keep":true})");
    const fs::path conf = fs::path(dir.path()) / "conf";
    fs::create_directories(conf);
    fs::create_symlink(real, conf / "settings.json");
    connectClaude(conf, kConfig, false, false);
    EXPECT_TRUE(fs::is_symlink(conf / "settings.json"));
    EXPECT_TRUE(readJson(real)["keep"]);
    EXPECT_TRUE(hasHooks(readJson(real)));
    EXPECT_EQ(slurp(real.string() + ".tarnwick-backup"), R"({"keep":true})");
    EXPECT_FALSE(fs::exists(conf / "settings.json.tarnwick-backup"));
}

TEST(HookInstaller, BlankFileIsEmptyAndMissingFileStaysMissing) {
    test::TempFolder dir;
    const fs::path settings = fs::path(dir.path()) / "settings.json";
    disconnectClaude(dir.path());
    disconnectCodex(dir.path());
    EXPECT_FALSE(fs::exists(settings));
    writeFile(settings, " \n\t\r\n");
    connectClaude(dir.path(), kConfig, false, false);
    EXPECT_TRUE(hasHooks(readJson(settings)));
    EXPECT_EQ(slurp(settings.string() + ".tarnwick-backup"), " \n\t\r\n");
    disconnectClaude(dir.path());
    EXPECT_EQ(slurp(settings), " \n\t\r\n") << "what the backup holds comes back byte for byte";
}

}  // namespace
}  // namespace tarnwick
