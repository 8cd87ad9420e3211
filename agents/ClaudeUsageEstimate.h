#pragma once
// Extrapolates an older Claude Code usage reading by the tokens used since it
// was observed, against those used in its window before: the share grows in
// proportion. Stateless.

#include <optional>

#include "Models.h"
#include "TranscriptTokenLedger.h"

namespace tarnwick::ClaudeUsageEstimate {

// A reading this recent is shown as it is.
inline constexpr double freshFor = 900;
// Below this share the proportion says too little.
inline constexpr double minimumCalibrationPercent = 2;

// The estimated reading (observed now, marked as an estimate), or absent
// when the reading is fresh, too small, spent, without a window length, or
// the ledger has no tokens on either side of the observation.
std::optional<UsageLimit> estimate(const UsageLimit& limit, const TranscriptTokenLedger& ledger, Date now);

}  // namespace tarnwick::ClaudeUsageEstimate
