#include "Models.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick {

std::string displayName(AgentTool tool) {
    switch (tool) {
        case AgentTool::claudeCode:
            return "Claude Code";
        case AgentTool::codex:
            return "Codex";
    }
    return "";
}

std::string lastPathComponentOrSelf(std::string_view path) {
    std::string_view p = path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    return last.empty() ? std::string(path) : std::string(last);
}

Date dateFromUnixSecondsSaturating(double seconds) {
    using Rep = Date::duration::rep;
    using Period = Date::duration::period;
    const double perSecond = static_cast<double>(Period::den) / static_cast<double>(Period::num);
    // Kept clear of the integer's ends so that later arithmetic has room.
    const double limit = static_cast<double>(std::numeric_limits<Rep>::max()) / perSecond / 2;
    if (std::isnan(seconds)) return Date{};
    if (seconds >= limit) return dateFromUnixSeconds(limit);
    if (seconds <= -limit) return dateFromUnixSeconds(-limit);
    return dateFromUnixSeconds(seconds);
}

// ---- AgentSnapshot -------------------------------------------------------------

AgentSnapshot::AgentSnapshot(AgentTool tool, std::string sessionID, std::string cwd, AgentState state,
                             std::optional<Date> startedAt, std::optional<Date> lastActivity,
                             std::optional<Date> endedAt, std::optional<std::string> model,
                             std::optional<std::int32_t> pid, std::optional<Uuid> pendingApprovalID)
    : tool(tool),
      sessionID(std::move(sessionID)),
      project(projectName(cwd)),
      cwd(std::move(cwd)),
      state(state),
      startedAt(startedAt),
      lastActivity(lastActivity),
      endedAt(endedAt),
      model(std::move(model)),
      pid(pid),
      pendingApprovalID(pendingApprovalID) {}

std::optional<double> AgentSnapshot::elapsed(Date now) const {
    if (!startedAt) return std::nullopt;
    const Date end = endedAt.value_or(now);
    return std::max(0.0, unixSeconds(end) - unixSeconds(*startedAt));
}

// ---- UsageLimit ------------------------------------------------------------------

using Window = UsageLimit::Window;

Window Window::fromMinutes(std::int64_t n) {
    if (n == 300) return fiveHour();
    if (n == 10080) return weekly();
    return minutes(n);
}

std::optional<double> Window::duration() const {
    switch (kind) {
        case Case::fiveHour:
            return 18000.0;
        case Case::weekly:
            return 604800.0;
        case Case::spend:
            return std::nullopt;
        case Case::minutes:
            return n >= 1 ? std::optional<double>(static_cast<double>(n) * 60.0) : std::nullopt;
    }
    return std::nullopt;
}

std::string Window::label() const {
    switch (kind) {
        case Case::fiveHour:
            return "5-hour window";
        case Case::weekly:
            return "Weekly";
        case Case::spend:
            return "Spend limit";
        case Case::minutes:
            if (n % 60 == 0) return std::to_string(n / 60) + "-hour window";
            return std::to_string(n) + "-minute window";
    }
    return "";
}

std::pair<std::string, std::optional<std::int64_t>> Window::wire() const {
    switch (kind) {
        case Case::fiveHour:
            return {"fiveHour", 300};
        case Case::weekly:
            return {"weekly", 10080};
        case Case::spend:
            return {"spend", std::nullopt};
        case Case::minutes:
            return {"other", n};
    }
    return {"other", std::nullopt};
}

std::int64_t Window::orderRank() const {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    switch (kind) {
        case Case::fiveHour:
            return 0;
        case Case::weekly:
            return 1;
        case Case::spend:
            return kMax;
        // Saturates below spend's rank so that spend stays last.
        case Case::minutes:
            return n >= kMax - 2 ? kMax - 1 : n + 2;
    }
    return kMax;
}

UsageLimit::UsageLimit(AgentTool tool, Window window, double usedPercent, std::optional<Date> resetsAt, Date observedAt,
                       std::optional<Source> source, std::optional<bool> isEstimate)
    : tool(tool),
      window(window),
      usedPercent(std::isnan(usedPercent) ? 0.0 : std::clamp(usedPercent, 0.0, 100.0)),
      resetsAt(resetsAt),
      observedAt(observedAt),
      source(source),
      isEstimate(isEstimate) {}

bool UsageLimit::isStale(Date now) const {
    if (resetsAt) return *resetsAt <= now;
    const auto d = window.duration();
    if (!d) return false;
    // In double seconds: the two dates may be far apart.
    return unixSeconds(now) - unixSeconds(observedAt) > *d;
}

// ---- ApprovalRequest -------------------------------------------------------------

ApprovalRequest::ApprovalRequest(Uuid id, AgentTool tool, std::string sessionID, std::string cwd, std::string toolName,
                                 Kind kind, std::string summary, std::optional<std::string> detail, Date createdAt)
    : id(id),
      tool(tool),
      sessionID(std::move(sessionID)),
      cwd(std::move(cwd)),
      project(lastPathComponentOrSelf(this->cwd)),
      toolName(std::move(toolName)),
      kind(kind),
      summary(std::move(summary)),
      detail(std::move(detail)),
      createdAt(createdAt) {}

// ---- JSON --------------------------------------------------------------------------

namespace agentjson {

Date decodeDate(const cjson::Json& j) {
    if (j.is_string() && j.get_ref<const std::string&>().find('.') != std::string::npos)
        cjson::dataCorrupted("Expected date string to be ISO8601-formatted.");
    return cjson::Codec<Date>::decode(j);
}

std::optional<Date> optionalDate(const cjson::Json& obj, std::string_view key) {
    const cjson::Json* j = cjson::optional(obj, key);
    if (!j) return std::nullopt;
    return decodeDate(*j);
}

}  // namespace agentjson

}  // namespace tarnwick

namespace tarnwick::cjson {

using agentjson::decodeDate;
using agentjson::optionalDate;

Json Codec<UsageLimit::Window>::encode(const UsageLimit::Window& w) {
    using C = UsageLimit::Window::Case;
    switch (w.kind) {
        case C::fiveHour:
            return makeCase("fiveHour");
        case C::weekly:
            return makeCase("weekly");
        case C::spend:
            return makeCase("spend");
        case C::minutes: {
            Json v = Json::object();
            put(v, "_0", w.n);
            return makeCase("minutes", std::move(v));
        }
    }
    return makeCase("spend");
}

UsageLimit::Window Codec<UsageLimit::Window>::decode(const Json& j) {
    const CaseValue c = readCase(j, {"fiveHour", "weekly", "spend", "minutes"});
    if (c.name == "fiveHour") return Window::fiveHour();
    if (c.name == "weekly") return Window::weekly();
    if (c.name == "spend") return Window::spend();
    // A negative or absurd length (over 10^7 minutes) is no length at all.
    const auto n = field<std::int64_t>(*c.values, "_0");
    return Window::minutes(n < 0 || n > 10'000'000 ? 0 : n);
}

Json Codec<AgentSnapshot>::encode(const AgentSnapshot& s) {
    Json j = Json::object();
    put(j, "tool", s.tool);
    put(j, "sessionID", s.sessionID);
    put(j, "project", s.project);
    put(j, "cwd", s.cwd);
    put(j, "state", s.state);
    put(j, "startedAt", s.startedAt);
    put(j, "lastActivity", s.lastActivity);
    put(j, "endedAt", s.endedAt);
    put(j, "model", s.model);
    if (s.pid) j["pid"] = *s.pid;
    put(j, "pendingApprovalID", s.pendingApprovalID);
    if (s.pendingApprovalCount > 0) j["pendingApprovalCount"] = s.pendingApprovalCount;
    return j;
}

AgentSnapshot Codec<AgentSnapshot>::decode(const Json& j) {
    AgentSnapshot s;
    s.tool = field<AgentTool>(j, "tool");
    s.sessionID = field<std::string>(j, "sessionID");
    s.project = field<std::string>(j, "project");
    s.cwd = field<std::string>(j, "cwd");
    s.state = field<AgentState>(j, "state");
    s.startedAt = optionalDate(j, "startedAt");
    s.lastActivity = optionalDate(j, "lastActivity");
    s.endedAt = optionalDate(j, "endedAt");
    s.model = optionalField<std::string>(j, "model");
    if (auto pid = optionalField<int>(j, "pid")) s.pid = static_cast<std::int32_t>(*pid);
    s.pendingApprovalID = optionalField<Uuid>(j, "pendingApprovalID");
    s.pendingApprovalCount = std::max(0, optionalField<int>(j, "pendingApprovalCount").value_or(0));
    return s;
}

Json Codec<UsageLimit>::encode(const UsageLimit& u) {
    Json j = Json::object();
    put(j, "tool", u.tool);
    put(j, "window", u.window);
    put(j, "usedPercent", u.usedPercent);
    put(j, "resetsAt", u.resetsAt);
    put(j, "observedAt", u.observedAt);
    put(j, "source", u.source);
    put(j, "isEstimate", u.isEstimate);
    return j;
}

UsageLimit Codec<UsageLimit>::decode(const Json& j) {
    UsageLimit u;
    u.tool = field<AgentTool>(j, "tool");
    u.window = field<UsageLimit::Window>(j, "window");
    u.usedPercent = field<double>(j, "usedPercent");  // as sent, not clamped
    u.resetsAt = optionalDate(j, "resetsAt");
    u.observedAt = decodeDate(required(j, "observedAt"));
    u.source = optionalField<UsageLimit::Source>(j, "source");
    u.isEstimate = optionalField<bool>(j, "isEstimate");
    return u;
}

Json Codec<ApprovalRequest>::encode(const ApprovalRequest& r) {
    Json j = Json::object();
    put(j, "id", r.id);
    put(j, "tool", r.tool);
    put(j, "sessionID", r.sessionID);
    put(j, "cwd", r.cwd);
    put(j, "project", r.project);
    put(j, "toolName", r.toolName);
    put(j, "kind", r.kind);
    put(j, "summary", r.summary);
    put(j, "detail", r.detail);
    put(j, "createdAt", r.createdAt);
    put(j, "subagentID", r.subagentID);
    return j;
}

ApprovalRequest Codec<ApprovalRequest>::decode(const Json& j) {
    ApprovalRequest r;
    r.id = field<Uuid>(j, "id");
    r.tool = field<AgentTool>(j, "tool");
    r.sessionID = field<std::string>(j, "sessionID");
    r.cwd = field<std::string>(j, "cwd");
    r.project = field<std::string>(j, "project");  // as sent, not recomputed
    r.toolName = field<std::string>(j, "toolName");
    r.kind = field<ApprovalRequest::Kind>(j, "kind");
    r.summary = field<std::string>(j, "summary");
    r.detail = optionalField<std::string>(j, "detail");
    r.createdAt = decodeDate(required(j, "createdAt"));
    r.subagentID = optionalField<std::string>(j, "subagentID");
    return r;
}

}  // namespace tarnwick::cjson
