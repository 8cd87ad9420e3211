#include "HookInput.h"

#include <array>
#include <utility>

namespace tarnwick {

namespace {

using cjson::Json;

// Agents may nest tool input deeply; the cap only keeps a hostile document from
// exhausting the stack. Deeper input fails to parse and the agent asks itself.
constexpr int kHookInputMaxDepth = 512;

constexpr std::array<std::pair<HookInput::Event, const char*>, 12> kEventNames{{
    {HookInput::Event::sessionStart, "SessionStart"},
    {HookInput::Event::sessionEnd, "SessionEnd"},
    {HookInput::Event::userPromptSubmit, "UserPromptSubmit"},
    {HookInput::Event::preToolUse, "PreToolUse"},
    {HookInput::Event::postToolUse, "PostToolUse"},
    {HookInput::Event::permissionRequest, "PermissionRequest"},
    {HookInput::Event::notification, "Notification"},
    {HookInput::Event::stop, "Stop"},
    {HookInput::Event::stopFailure, "StopFailure"},
    {HookInput::Event::subagentStart, "SubagentStart"},
    {HookInput::Event::subagentStop, "SubagentStop"},
    {HookInput::Event::other, "other"},
}};

std::optional<std::string> stringAt(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The first key present decides, whatever its value holds.
const Json* firstPresent(const Json& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const auto it = obj.find(k);
        if (it != obj.end()) return &*it;
    }
    return nullptr;
}

std::optional<std::string> stringOf(const Json* j) {
    if (!j || !j->is_string()) return std::nullopt;
    return j->get<std::string>();
}

bool isShell(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name == "bash" || name == "zsh" || name == "sh";
}

// Codex sends the command as an argument vector; `sh -c <script>` shows as the script.
std::optional<std::string> commandString(const Json* j) {
    if (!j) return std::nullopt;
    if (j->is_string()) return j->get<std::string>();
    if (!j->is_array()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& e : *j) {
        if (!e.is_string()) return std::nullopt;
        parts.push_back(e.get<std::string>());
    }
    if (parts.size() == 3 && isShell(parts[0]) && !parts[1].empty() && parts[1][0] == '-' &&
        parts[1].find('c') != std::string::npos)
        return parts[2];
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += ' ';
        joined += parts[i];
    }
    return joined;
}

// The prompt Claude Code submits itself when a background subagent ended:
// `<task-notification>` holding `<task-id>` with the subagent's id.
std::optional<std::string> notifiedTask(std::string_view prompt) {
    constexpr std::string_view kHead = "<task-notification>", kOpen = "<task-id>", kClose = "</task-id>";
    if (!prompt.starts_with(kHead)) return std::nullopt;
    const auto open = prompt.find(kOpen);
    if (open == std::string_view::npos) return std::nullopt;
    const auto from = open + kOpen.size();
    const auto close = prompt.find(kClose, from);
    if (close == std::string_view::npos || close == from) return std::nullopt;
    return std::string(prompt.substr(from, close - from));
}

// The prompt Claude Code submits itself when the user stopped its background
// subagents: `2 background agents were stopped by the user: "a", "b".`. The
// names, in order; empty when they cannot be told apart for sure (their count
// differs from the one the prompt gives).
std::optional<std::vector<std::string>> stoppedByTheUser(std::string_view prompt) {
    std::size_t digits = 0;
    while (digits < prompt.size() && digits < 6 && prompt[digits] >= '0' && prompt[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    const std::size_t count = std::stoul(std::string(prompt.substr(0, digits)));
    std::string_view rest = prompt.substr(digits);
    bool matched = false;
    for (const std::string_view head : {" background agents were stopped by the user", " background agent was stopped by the user"})
        if (rest.starts_with(head)) {
            rest.remove_prefix(head.size());
            matched = true;
        }
    if (!matched) return std::nullopt;
    std::vector<std::string> names;
    if (!rest.starts_with(": \"")) return names;
    rest.remove_prefix(3);
    for (;;) {
        const auto next = rest.find("\", \"");
        if (next == std::string_view::npos) break;
        names.emplace_back(rest.substr(0, next));
        rest.remove_prefix(next + 4);
    }
    if (!rest.ends_with("\".") && !rest.ends_with("\"")) return std::vector<std::string>{};
    names.emplace_back(rest.substr(0, rest.rfind('"')));
    if (names.size() != count) names.clear();
    return names;
}

}  // namespace

std::optional<HookInput::Event> HookInput::eventFromRawValue(std::string_view name) {
    for (const auto& [e, n] : kEventNames)
        if (name == n) return e;
    return std::nullopt;
}

const char* HookInput::eventRawName(Event e) {
    for (const auto& [c, n] : kEventNames)
        if (c == e) return n;
    return "other";
}

std::optional<std::string> HookInput::commandOf(const Json& toolInput) {
    return commandString(firstPresent(toolInput, {"command", "cmd"}));
}

HookInput HookInput::parse(std::string_view bytes) {
    Json root;
    try {
        root = cjson::read(bytes, kHookInputMaxDepth);
    } catch (const cjson::DecodingError&) {
        throw ParseError(ParseError::Kind::notAnObject);
    }
    if (!root.is_object()) throw ParseError(ParseError::Kind::notAnObject);

    HookInput h;
    auto event = stringAt(root, "hook_event_name");
    if (!event || event->empty()) throw ParseError(ParseError::Kind::missingField, "hook_event_name");
    auto session = stringAt(root, "session_id");
    if (!session || session->empty()) throw ParseError(ParseError::Kind::missingField, "session_id");
    h.eventName = std::move(*event);
    h.sessionID = std::move(*session);
    h.cwd = stringAt(root, "cwd").value_or("");
    h.transcriptPath = stringAt(root, "transcript_path");

    if (const auto it = root.find("model"); it != root.end()) {
        if (it->is_string())
            h.model = it->get<std::string>();
        else if (it->is_object())
            h.model = stringAt(*it, "id");
    }
    h.toolName = stringAt(root, "tool_name");

    static const Json kEmpty = Json::object();
    const auto ti = root.find("tool_input");
    const Json& toolInput = (ti != root.end() && ti->is_object()) ? *ti : kEmpty;
    h.command = commandOf(toolInput);
    h.filePath = stringOf(firstPresent(toolInput, {"file_path", "path", "notebook_path"}));
    h.url = stringAt(toolInput, "url");
    h.toolDescription = stringAt(toolInput, "description");

    h.notificationType = stringAt(root, "notification_type");
    h.message = stringAt(root, "message");
    h.source = stringOf(firstPresent(root, {"source", "reason"}));
    h.permissionMode = stringAt(root, "permission_mode");
    h.toolUseID = stringAt(root, "tool_use_id");
    h.subagentID = stringAt(root, "agent_id");
    h.subagentType = stringAt(root, "agent_type");

    // Only a launch in the background: a subagent in the foreground ends
    // within the call, and no turn of its own tells of it.
    if (const auto tr = root.find("tool_response"); h.toolName == "Agent" && tr != root.end() && tr->is_object())
        if (const auto async = tr->find("isAsync"); async != tr->end() && *async == true)
            h.launchedSubagentID = stringAt(*tr, "agentId");
    if (const auto tasks = root.find("background_tasks"); tasks != root.end() && tasks->is_array()) {
        std::vector<std::string> running;
        for (const auto& task : *tasks)
            if (task.is_object() && stringAt(task, "type") == "subagent" && stringAt(task, "status") == "running")
                if (auto id = stringAt(task, "id")) running.push_back(std::move(*id));
        h.runningSubagents = std::move(running);
    }
    if (const auto prompt = stringAt(root, "prompt"); prompt && h.event() == Event::userPromptSubmit) {
        h.notifiedSubagentID = notifiedTask(*prompt);
        h.stoppedSubagents = stoppedByTheUser(*prompt);
    }
    return h;
}

}  // namespace tarnwick

namespace tarnwick::cjson {

Json Codec<HookInput>::encode(const HookInput& h) {
    Json j = Json::object();
    put(j, "eventName", h.eventName);
    put(j, "sessionID", h.sessionID);
    put(j, "cwd", h.cwd);
    put(j, "transcriptPath", h.transcriptPath);
    put(j, "model", h.model);
    put(j, "toolName", h.toolName);
    put(j, "command", h.command);
    put(j, "filePath", h.filePath);
    put(j, "url", h.url);
    put(j, "toolDescription", h.toolDescription);
    put(j, "notificationType", h.notificationType);
    put(j, "message", h.message);
    put(j, "source", h.source);
    put(j, "permissionMode", h.permissionMode);
    put(j, "subagentID", h.subagentID);
    put(j, "subagentType", h.subagentType);
    put(j, "launchedSubagentID", h.launchedSubagentID);
    put(j, "notifiedSubagentID", h.notifiedSubagentID);
    put(j, "stoppedSubagents", h.stoppedSubagents);
    put(j, "runningSubagents", h.runningSubagents);
    put(j, "agentProcess", h.agentProcess);
    put(j, "toolUseID", h.toolUseID);
    return j;
}

HookInput Codec<HookInput>::decode(const Json& j) {
    HookInput h;
    h.eventName = field<std::string>(j, "eventName");
    h.sessionID = field<std::string>(j, "sessionID");
    h.cwd = field<std::string>(j, "cwd");
    h.transcriptPath = optionalField<std::string>(j, "transcriptPath");
    h.model = optionalField<std::string>(j, "model");
    h.toolName = optionalField<std::string>(j, "toolName");
    h.command = optionalField<std::string>(j, "command");
    h.filePath = optionalField<std::string>(j, "filePath");
    h.url = optionalField<std::string>(j, "url");
    h.toolDescription = optionalField<std::string>(j, "toolDescription");
    h.notificationType = optionalField<std::string>(j, "notificationType");
    h.message = optionalField<std::string>(j, "message");
    h.source = optionalField<std::string>(j, "source");
    h.permissionMode = optionalField<std::string>(j, "permissionMode");
    h.subagentID = optionalField<std::string>(j, "subagentID");
    h.subagentType = optionalField<std::string>(j, "subagentType");
    h.launchedSubagentID = optionalField<std::string>(j, "launchedSubagentID");
    h.notifiedSubagentID = optionalField<std::string>(j, "notifiedSubagentID");
    h.stoppedSubagents = optionalField<std::vector<std::string>>(j, "stoppedSubagents");
    h.runningSubagents = optionalField<std::vector<std::string>>(j, "runningSubagents");
    h.agentProcess = optionalField<AgentProcess>(j, "agentProcess");
    h.toolUseID = optionalField<std::string>(j, "toolUseID");
    return h;
}

}  // namespace tarnwick::cjson
