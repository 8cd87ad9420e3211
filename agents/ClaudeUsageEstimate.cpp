#include "ClaudeUsageEstimate.h"

#include <algorithm>

namespace tarnwick::ClaudeUsageEstimate {

std::optional<UsageLimit> estimate(const UsageLimit& limit, const TranscriptTokenLedger& ledger, Date now) {
    if (limit.isEstimate == true) return std::nullopt;
    if (!(secondsBetween(limit.observedAt, now) > freshFor)) return std::nullopt;
    if (!(limit.usedPercent >= minimumCalibrationPercent)) return std::nullopt;
    if (!limit.resetsAt || !(*limit.resetsAt > now)) return std::nullopt;
    const auto length = limit.duration();
    if (!length) return std::nullopt;
    const Date start = addSeconds(*limit.resetsAt, -*length);
    const double before = ledger.tokens(start, limit.observedAt);
    const double since = ledger.tokens(limit.observedAt, addSeconds(now, TranscriptTokenLedger::bucketSeconds));
    if (!(before > 0) || !(since > 0)) return std::nullopt;
    const double used = limit.usedPercent;
    const double value = std::clamp(used + used * since / before, 0.0, 100.0);
    return UsageLimit(limit.tool, limit.window, value, limit.resetsAt, now, limit.source, true);
}

}  // namespace tarnwick::ClaudeUsageEstimate
