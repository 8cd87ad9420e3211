#pragma once
// What the panel shows of one agent session, and how the bridge merges its
// usage estimates into the real readings. Pure values, no Qt.

#include <optional>
#include <string>
#include <vector>

#include "Models.h"

namespace tarnwick {

// The approval card of a held permission request. `requestID` is the request
// the card shows: approving or denying from the card decides exactly that
// request, never a later one of the same session.
struct AgentApproval {
    enum class Kind { command, edit };
    Kind kind = Kind::command;
    std::string subject;
    std::string workingDirectory;
    int linesAdded = 0;
    int linesRemoved = 0;
    Uuid requestID;
    // The session's other held requests, shown one after the other once
    // this one is decided.
    int moreWaiting = 0;
    // Asked by one of Claude Code's subagents, which shows nothing of it in
    // its terminal while we hold it.
    bool fromSubagent = false;

    bool operator==(const AgentApproval&) const = default;
};

struct AgentStatus {
    enum class State { running, needsApproval, done };

    std::string id;
    std::string name;
    std::string project;
    State state = State::running;
    Date startedAt;
    std::optional<Date> endedAt;
    std::optional<std::string> detail;
    std::optional<AgentApproval> approval;

    // `held` is the request parked for this session, if any.
    static AgentStatus make(const AgentSnapshot& snapshot, const ApprovalRequest* held, Date now);

    bool operator==(const AgentStatus&) const = default;
};

// One entry per real limit, in order: the first estimate of the same window
// observed later than the limit takes its place. An estimate never adds a
// window of its own.
std::vector<UsageLimit> mergeEstimates(const std::vector<UsageLimit>& limits, const std::vector<UsageLimit>& estimates);

}  // namespace tarnwick
