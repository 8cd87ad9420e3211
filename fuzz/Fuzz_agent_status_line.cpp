// What Claude Code hands its status-line command: the usage reader passes over
// whatever it cannot read and never throws; what it gives is well formed.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "ClaudeLocalData.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Date now = Date(std::chrono::seconds(1'797'098'045));
    for (const UsageLimit& limit : ClaudeLocalData::usageFromStatusLine(text, now))
        if (!std::isfinite(limit.usedPercent)) std::abort();
    return 0;
}
