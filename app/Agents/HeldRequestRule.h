#pragma once
// When a later hook event of a session ends a permission request that one of
// the session's agents asked: one we hold for a decision, or one its agent
// asks in its own terminal (never held, or its hold ran out). The one place
// that decides it.
//
// Agents send events of their own while they wait for an answer (Claude Code
// says "Claude needs your permission" a few seconds after asking), tools that
// need no answer may run beside the one that does, and Claude Code's
// subagents run beside the main agent in the same session, each asking for
// itself. Only an event of the agent that asked, showing it has gone on from
// the request, ends it: the request's own tool ran or failed (answered in the
// terminal), a new prompt was submitted, the turn stopped, the subagent
// stopped, or, for an agent that asks for one call at a time, the agent
// asked for something else. Codex asks for every call of a response at once
// and sends no call id with them: another request of its tells nothing of
// the earlier ones, whose ends its rollout and their hooks tell; a call's
// output names the call by its id, which its rollout ties to the request.
// The end of the session ends every request. Pure.

#include "HookInput.h"

namespace tarnwick::HeldRequestRule {

enum class Effect {
    // The request still waits for its answer.
    none,
    // The agent went on without it.
    movedPast,
    // Its own call ran: the agent was answered elsewhere.
    callRan,
};

// `asked` is the permission request as `tool` sent it, with the id of the
// call it asks for (`toolUseID`) where its owner tied it to one; `later` an
// event of the same session that came after it.
Effect effectOf(const HookInput& later, const HookInput& asked, AgentTool tool);

}  // namespace tarnwick::HeldRequestRule
