#pragma once
// What the machine and the phone say about coding agents and alerts: an agent
// session's event (started, finished, failed, or a tool use waiting for
// approval), the phone's answer to an approval, and an alert the machine
// raised. Plain values; the producers live in the agents library and the app.

#include <optional>
#include <string>

#include "Iso8601.h"
#include "PayloadCoding.h"
#include "Uuid.h"

namespace tarnwick {

struct AgentEvent {
    enum class Kind { started, needsApproval, finished, failed };
    // Copied one for one from the approval request's kind.
    enum class ApprovalKind { command, edit, other };

    Uuid eventID{};
    std::string agentID{};    // tool identifier, ":", session identifier
    std::string agentName{};  // tool display name, " · ", project name
    Kind kind = Kind::started;
    std::string summary{};
    std::optional<std::string> detail{};
    std::optional<std::string> workingDirectory{};
    std::optional<ApprovalKind> approvalKind{};

    bool operator==(const AgentEvent&) const = default;
};

struct AgentDecision {
    enum class Decision { approve, deny };

    Uuid eventID{};  // the needsApproval event answered
    Decision decision = Decision::deny;

    bool operator==(const AgentDecision&) const = default;
};

struct Alert {
    enum class Severity { info, warning, critical };

    // Categories are open text so that a reader accepts ones it does not know.
    struct Category {
        static constexpr const char* cpu = "cpu";
        static constexpr const char* thermal = "thermal";
        static constexpr const char* memory = "memory";
        static constexpr const char* disk = "disk";
        static constexpr const char* lowBattery = "lowBattery";
        static constexpr const char* onBattery = "onBattery";
        static constexpr const char* agentStuck = "agentStuck";
        static constexpr const char* usageLimit = "usageLimit";
    };

    Uuid alertID{};
    Severity severity = Severity::info;
    std::string title{};
    std::optional<std::string> body{};
    std::optional<std::string> category{};
    std::optional<Date> raisedAt{};

    bool operator==(const Alert&) const = default;
};

inline constexpr cjson::RawTable<AgentEvent::Kind> kAgentEventKindTexts{{
    {AgentEvent::Kind::started, "started"},
    {AgentEvent::Kind::needsApproval, "needsApproval"},
    {AgentEvent::Kind::finished, "finished"},
    {AgentEvent::Kind::failed, "failed"},
}};
inline constexpr cjson::RawTable<AgentEvent::ApprovalKind> kApprovalKindTexts{{
    {AgentEvent::ApprovalKind::command, "command"},
    {AgentEvent::ApprovalKind::edit, "edit"},
    {AgentEvent::ApprovalKind::other, "other"},
}};
inline constexpr cjson::RawTable<AgentDecision::Decision> kDecisionTexts{{
    {AgentDecision::Decision::approve, "approve"},
    {AgentDecision::Decision::deny, "deny"},
}};
inline constexpr cjson::RawTable<Alert::Severity> kSeverityTexts{{
    {Alert::Severity::info, "info"},
    {Alert::Severity::warning, "warning"},
    {Alert::Severity::critical, "critical"},
}};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::AgentEvent::Kind>
    : tarnwick::RawTableCodec<tarnwick::AgentEvent::Kind, tarnwick::kAgentEventKindTexts> {};
template <>
struct tarnwick::cjson::Codec<tarnwick::AgentEvent::ApprovalKind>
    : tarnwick::RawTableCodec<tarnwick::AgentEvent::ApprovalKind, tarnwick::kApprovalKindTexts> {};
template <>
struct tarnwick::cjson::Codec<tarnwick::AgentDecision::Decision>
    : tarnwick::RawTableCodec<tarnwick::AgentDecision::Decision, tarnwick::kDecisionTexts> {};
template <>
struct tarnwick::cjson::Codec<tarnwick::Alert::Severity>
    : tarnwick::RawTableCodec<tarnwick::Alert::Severity, tarnwick::kSeverityTexts> {};

template <>
struct tarnwick::cjson::Codec<tarnwick::AgentEvent> {
    static Json encode(const AgentEvent& e) {
        Json j = Json::object();
        put(j, "eventID", e.eventID);
        put(j, "agentID", e.agentID);
        put(j, "agentName", e.agentName);
        put(j, "kind", e.kind);
        put(j, "summary", e.summary);
        put(j, "detail", e.detail);
        put(j, "workingDirectory", e.workingDirectory);
        put(j, "approvalKind", e.approvalKind);
        return j;
    }
    static AgentEvent decode(const Json& j) {
        return {field<Uuid>(j, "eventID"),
                field<std::string>(j, "agentID"),
                field<std::string>(j, "agentName"),
                field<AgentEvent::Kind>(j, "kind"),
                field<std::string>(j, "summary"),
                optionalField<std::string>(j, "detail"),
                optionalField<std::string>(j, "workingDirectory"),
                optionalField<AgentEvent::ApprovalKind>(j, "approvalKind")};
    }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::AgentDecision> {
    static Json encode(const AgentDecision& d) {
        Json j = Json::object();
        put(j, "eventID", d.eventID);
        put(j, "decision", d.decision);
        return j;
    }
    static AgentDecision decode(const Json& j) {
        return {field<Uuid>(j, "eventID"), field<AgentDecision::Decision>(j, "decision")};
    }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::Alert> {
    static Json encode(const Alert& a) {
        Json j = Json::object();
        put(j, "alertID", a.alertID);
        put(j, "severity", a.severity);
        put(j, "title", a.title);
        put(j, "body", a.body);
        put(j, "category", a.category);
        put(j, "raisedAt", a.raisedAt);
        return j;
    }
    static Alert decode(const Json& j) {
        return {field<Uuid>(j, "alertID"),
                field<Alert::Severity>(j, "severity"),
                field<std::string>(j, "title"),
                optionalField<std::string>(j, "body"),
                optionalField<std::string>(j, "category"),
                optionalField<Date>(j, "raisedAt")};
    }
};
