#pragma once
// Readers of what Claude Code keeps on disk and hands to its status-line
// command. Stateless; nothing here throws, logs or writes: whatever cannot be
// read or parsed is passed over.

#include <string_view>
#include <vector>

#include "Models.h"

namespace tarnwick::ClaudeLocalData {

// The "rate_limits" of Claude Code's status-line input, in the order five-hour,
// weekly, spend; a window whose reset time has passed is left out.
std::vector<UsageLimit> usageFromStatusLine(std::string_view statusLine, Date now);

}  // namespace tarnwick::ClaudeLocalData
