#include "Agents/HeldRequestRule.h"

namespace tarnwick::HeldRequestRule {

namespace {

// Claude Code names a failed tool run with an event of its own, which the
// hook input reader does not tell apart from other unknown events.
constexpr std::string_view kToolFailed = "PostToolUseFailure";

// The call's own id where both name one: two calls of a response may run
// the same command on the same target. Else the same tool on the same
// target: the agents send no call id with the request, and where its owner
// has not tied it to its call, the tool's name and what it acts on tell a
// call from those that may run beside it.
bool sameCall(const HookInput& later, const HookInput& asked) {
    if (later.toolUseID && asked.toolUseID) return later.toolUseID == asked.toolUseID;
    return later.toolName == asked.toolName && later.command == asked.command && later.filePath == asked.filePath &&
           later.url == asked.url;
}

// Claude Code's agents, the main one and each subagent, ask for one call at
// a time and for the next only once the last was answered: in its terminal
// when a hold of ours has not ended. Codex asks for the calls of a response
// side by side, within a fraction of a second.
bool asksOneCallAtATime(AgentTool tool) {
    return tool == AgentTool::claudeCode;
}

}  // namespace

Effect effectOf(const HookInput& later, const HookInput& asked, AgentTool tool) {
    using E = HookInput::Event;
    if (later.event() == E::sessionEnd) return Effect::movedPast;
    // Another agent of the session: the main agent's turn ends while its
    // subagents still wait, and subagents ask side by side.
    if (later.subagentID != asked.subagentID) return Effect::none;
    switch (later.event()) {
        case E::userPromptSubmit:
        case E::stop:
        case E::stopFailure:
        case E::sessionEnd:
        // Only a subagent sends it, for itself.
        case E::subagentStop:
            return Effect::movedPast;
        case E::permissionRequest:
            return asksOneCallAtATime(tool) ? Effect::movedPast : Effect::none;
        case E::postToolUse:
            return sameCall(later, asked) ? Effect::callRan : Effect::none;
        case E::other:
            return later.eventName == kToolFailed && sameCall(later, asked) ? Effect::callRan : Effect::none;
        case E::notification:
        // Comes before the request is asked, or from a call running beside it.
        case E::preToolUse:
        // A resumed session may run in a second process while the first one
        // still waits for its answer.
        case E::sessionStart:
        case E::subagentStart:
            return Effect::none;
    }
    return Effect::none;
}

}  // namespace tarnwick::HeldRequestRule
