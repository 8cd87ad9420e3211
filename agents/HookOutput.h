#pragma once
// The decision JSON a permission-request hook prints for the agent.

#include <optional>
#include <string>

#include "Models.h"

namespace tarnwick::HookOutput {

inline constexpr const char* deniedMessage = "Denied from Tarnwick.";

// Compact, sorted keys, "/" written as "\/". "fallback" gives nullopt: nothing
// is printed and the agent asks its user itself.
std::optional<std::string> permissionRequest(ApprovalOutcome outcome, const std::optional<std::string>& message);

}  // namespace tarnwick::HookOutput
