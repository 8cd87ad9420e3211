#pragma once
// One hook event as Claude Code or Codex hands it to the hook program on
// standard input, read into one record for both agents.
//
// parse() reads the agent's object (snake_case keys, extra keys ignored);
// the cjson codec is the record's own form inside a bridge request (field
// names). approvalRequest() builds the card a permission request is decided
// on; it lives in its own source file because it needs ICU for grapheme
// clusters and case mapping, which the hook program does not link.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AgentProcess.h"
#include "Models.h"

namespace tarnwick {

struct HookInput {
    enum class Event {
        sessionStart,
        sessionEnd,
        userPromptSubmit,
        preToolUse,
        postToolUse,
        permissionRequest,
        notification,
        stop,
        stopFailure,
        // Claude Code's subagents, each under its own `subagentID`.
        subagentStart,
        subagentStop,
        other
    };

    class ParseError : public std::exception {
    public:
        enum class Kind { notAnObject, missingField };
        ParseError(Kind kind, std::string key = {}) : kind_(kind), key_(std::move(key)) {}
        Kind kind() const { return kind_; }
        // The agent's key that was missing ("hook_event_name" or "session_id").
        const std::string& key() const { return key_; }
        const char* what() const noexcept override { return "hook input"; }
        bool operator==(const ParseError& o) const { return kind_ == o.kind_ && key_ == o.key_; }

    private:
        Kind kind_;
        std::string key_;
    };

    std::string eventName;
    std::string sessionID;
    std::string cwd;
    std::optional<std::string> transcriptPath;
    std::optional<std::string> model;
    std::optional<std::string> toolName;
    std::optional<std::string> command;
    std::optional<std::string> filePath;
    std::optional<std::string> url;
    std::optional<std::string> toolDescription;
    std::optional<std::string> notificationType;
    std::optional<std::string> message;
    std::optional<std::string> source;
    std::optional<std::string> permissionMode;
    // Claude Code's subagents run beside the main agent in its session and
    // send their events under its session id; only these tell them apart.
    // Absent for the main agent and for Codex.
    std::optional<std::string> subagentID;
    std::optional<std::string> subagentType;
    // Claude Code's background subagents, as the main agent's events tell of
    // them: the one a call of its Agent tool launched (in that call's
    // PostToolUse), the one whose end a turn of its own reports (a prompt
    // Claude Code writes itself), and those the user stopped, named by the
    // descriptions their Agent calls gave them (empty when the prompt names
    // them in a way not understood).
    std::optional<std::string> launchedSubagentID;
    std::optional<std::string> notifiedSubagentID;
    std::optional<std::vector<std::string>> stoppedSubagents;
    // The background subagents Claude Code lists as still running when an
    // agent's turn ends (`background_tasks`), by id.
    std::optional<std::vector<std::string>> runningSubagents;
    // The agent's process that ran the hook, as the hook program found it
    // among its ancestors (Codex's; Claude Code's files name its own).
    // Never read from the agent's object.
    std::optional<AgentProcess> agentProcess;
    // The call a tool event tells of, by the agent's own id for it
    // ("tool_use_id"; Codex's is its rollout's call id). Neither agent sends
    // it with a permission request.
    std::optional<std::string> toolUseID = std::nullopt;

    // Throws ParseError.
    static HookInput parse(std::string_view bytes);

    static std::optional<Event> eventFromRawValue(std::string_view name);
    static Event eventFromName(std::string_view name) { return eventFromRawValue(name).value_or(Event::other); }
    static const char* eventRawName(Event e);
    Event event() const { return eventFromName(eventName); }

    // What a tool's input runs ("command", else "cmd"), as `command` holds
    // it; also what a Codex rollout's call runs, from its arguments.
    static std::optional<std::string> commandOf(const cjson::Json& toolInput);

    // The card a permission request is decided on. Never fails.
    ApprovalRequest approvalRequest(AgentTool tool, Uuid id, Date now) const;

    bool operator==(const HookInput&) const = default;
};

}  // namespace tarnwick

namespace tarnwick::cjson {
template <>
struct Codec<HookInput> {
    static Json encode(const HookInput& h);
    static HookInput decode(const Json& j);
};
}  // namespace tarnwick::cjson
