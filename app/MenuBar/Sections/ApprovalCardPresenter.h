#pragma once
// What the approval card under an agent row shows, and the decisions it
// hands to the provider. The card is made for one held request and carries
// that request's id, so Allow and Deny decide exactly what the card showed:
// a different request that arrives meanwhile (even while the owner is
// authenticating) is never decided unseen. Every agent text is made visible
// (see AgentText). Pure apart from the provider call.

#include <optional>
#include <string>

#include "Agents/AgentStatus.h"

namespace tarnwick {

class AgentStatusProviding;

struct ApprovalCardPresenter {
    AgentApproval::Kind kind = AgentApproval::Kind::command;
    std::string rowID;
    Uuid requestID;

    // Edit requests.
    std::string fileName;          // last path component, made visible
    std::string filePath;          // the whole path, made visible: tooltip
    std::string fileAccessible;    // "Edits <path>"
    std::string changeText;        // "+3 −1" (U+2212)
    std::string changeAccessible;  // "3 lines added, 1 removed"

    // Command requests.
    std::optional<std::string> runsIn;  // "Runs in <folder>"
    std::string command;                // every line, made visible
    std::string commandAccessible;      // "Command: <command>"

    std::optional<std::string> alsoOn;       // "Also on <phone>"
    std::optional<std::string> moreWaiting;  // "1 more request waiting"
    // A subagent's request: where its agent shows it, and when.
    std::optional<std::string> subagentNote;

    bool operator==(const ApprovalCardPresenter&) const = default;

    static ApprovalCardPresenter make(const AgentStatus& agent, const AgentApproval& approval,
                                      const std::optional<std::string>& phoneName);

    // Deny decides at once; Allow asks the owner first (the provider does).
    void deny(AgentStatusProviding& agents) const;
    void allow(AgentStatusProviding& agents) const;
};

}  // namespace tarnwick
