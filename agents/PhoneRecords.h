#pragma once
// The agent library's values as the phone sees them: a session as a status
// entry, a held approval as an agent event, a usage limit as a usage window.
// Kept apart from Models.h so that the hook program, which sends none of
// these, does not pull in their coding.

#include "AgentEvent.h"
#include "Models.h"
#include "Status.h"
#include "UsageWindow.h"

namespace tarnwick {

// "<display name> · <project>", the name the phone shows for a session.
std::string agentDisplayName(AgentTool tool, const std::string& project);

// Waiting for approval only while a request of the session is held for an
// answer from here or the phone.
Status::Agent statusAgent(const AgentSnapshot& snapshot);
AgentEvent agentEvent(const ApprovalRequest& request);
UsageWindow wire(const UsageLimit& limit);

}  // namespace tarnwick
