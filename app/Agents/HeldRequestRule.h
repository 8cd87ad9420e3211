#pragma once
// When a later hook event of a session ends the permission request that the
// session's agent asked before and that we still hold for a decision.
//
// Agents send events of their own while they wait for an answer (Claude Code
// says "Claude needs your permission" a few seconds after asking), and tools
// that need no answer may run beside the one that does. Only an event that
// shows the agent has gone on from the request ends it: the request's own
// tool ran or failed, a new prompt was submitted, the turn stopped, the
// session ended, or the agent asked for something else. Pure.

#include "HookInput.h"

namespace tarnwick::HeldRequestRule {

// `asked` is the permission request as the agent sent it, `later` an event
// of the same session that came after it.
bool agentMovedPast(const HookInput& later, const HookInput& asked);

}  // namespace tarnwick::HeldRequestRule
