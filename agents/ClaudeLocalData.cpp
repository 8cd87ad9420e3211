#include "ClaudeLocalData.h"

#include <array>
#include <utility>

namespace tarnwick::ClaudeLocalData {

namespace {

using cjson::Json;

// The status line is bounded by its reader; the cap only keeps a hostile
// document from exhausting the stack.
constexpr int kMaxDepth = 512;

// Claude Code's files count booleans as the numbers 1 and 0.
std::optional<double> number(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    return std::nullopt;
}

}  // namespace

std::vector<UsageLimit> usageFromStatusLine(std::string_view statusLine, Date now) {
    Json root;
    try {
        root = cjson::read(statusLine, kMaxDepth);
    } catch (const cjson::DecodingError&) {
        return {};
    }
    if (!root.is_object()) return {};
    const auto limits = root.find("rate_limits");
    if (limits == root.end() || !limits->is_object()) return {};

    const std::array<std::pair<const char*, UsageLimit::Window>, 3> windows{{
        {"five_hour", UsageLimit::Window::fiveHour()},
        {"seven_day", UsageLimit::Window::weekly()},
        {"spend_limit", UsageLimit::Window::spend()},
    }};
    std::vector<UsageLimit> out;
    for (const auto& [key, window] : windows) {
        const auto entry = limits->find(key);
        if (entry == limits->end() || !entry->is_object()) continue;
        const auto used = number(*entry, "used_percentage");
        if (!used) continue;
        std::optional<Date> resetsAt;
        if (const auto r = number(*entry, "resets_at")) resetsAt = dateFromUnixSecondsSaturating(*r);
        UsageLimit limit(AgentTool::claudeCode, window, *used, resetsAt, now, UsageLimit::Source::statusLine);
        if (!limit.isStale(now)) out.push_back(limit);
    }
    return out;
}

}  // namespace tarnwick::ClaudeLocalData
