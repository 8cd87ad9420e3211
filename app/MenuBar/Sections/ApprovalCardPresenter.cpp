#include "MenuBar/Sections/ApprovalCardPresenter.h"

#include "MenuBar/Sections/AgentText.h"
#include "MenuBar/StatusProviders.h"

namespace tarnwick {

ApprovalCardPresenter ApprovalCardPresenter::make(const AgentStatus& agent, const AgentApproval& approval,
                                                  const std::optional<std::string>& phoneName) {
    ApprovalCardPresenter c;
    c.kind = approval.kind;
    c.rowID = agent.id;
    c.requestID = approval.requestID;
    if (approval.kind == AgentApproval::Kind::edit) {
        c.fileName = AgentText::visibleLine(AgentText::fileName(approval.subject));
        c.filePath = AgentText::visibleLine(approval.subject);
        c.fileAccessible = "Edits " + c.filePath;
        // Built from the numbers out: GCC 12 warns falsely (-Wrestrict) on
        // a short literal assigned or added first.
        std::string change = std::to_string(approval.linesAdded);
        change.insert(change.begin(), '+');
        change.append(" \xE2\x88\x92");  // minus sign
        change.append(std::to_string(approval.linesRemoved));
        c.changeText = std::move(change);
        c.changeAccessible =
            std::to_string(approval.linesAdded) + " lines added, " + std::to_string(approval.linesRemoved) + " removed";
    } else {
        if (!approval.workingDirectory.empty())
            c.runsIn = "Runs in " + AgentText::visibleLine(approval.workingDirectory);
        c.command = AgentText::visibleBlock(approval.subject);
        c.commandAccessible = "Command: " + c.command;
    }
    if (phoneName) c.alsoOn = "Also on " + AgentText::visibleLine(*phoneName);
    // The session's agents may each wait on a request; they come one after
    // the other, oldest first.
    if (approval.moreWaiting > 0)
        c.moreWaiting = std::to_string(approval.moreWaiting) +
                        (approval.moreWaiting == 1 ? " more request waiting" : " more requests waiting");
    // The main agent shows its own prompt beside ours at once; a subagent
    // shows nothing until we let the request go, so the owner must not wait
    // for the terminal to ask.
    if (approval.fromSubagent)
        c.subagentNote = "A subagent asks: " + agent.name +
                         "'s terminal shows this only if nobody answers here or on the phone within 90\xC2\xA0s.";
    return c;
}

void ApprovalCardPresenter::deny(AgentStatusProviding& agents) const {
    agents.deny(rowID, requestID);
}

void ApprovalCardPresenter::allow(AgentStatusProviding& agents) const {
    agents.approve(rowID, requestID);
}

}  // namespace tarnwick
