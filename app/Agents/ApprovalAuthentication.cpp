#include "Agents/ApprovalAuthentication.h"

#include <QPointer>
#include <memory>

#include "Logging/AppLog.h"

namespace tarnwick {

void ApprovalAuthentication::begin(const ApprovalRequest& request, const std::string& reason,
                                   std::function<void()> allowed) {
    // The completion runs only after authenticate() has returned, so it
    // learns its own ticket through `mine`; an answer whose ticket is no
    // longer the open one (replaced, or its request ended) changes nothing.
    auto mine = std::make_shared<OwnerAuthenticator::Ticket>(0);
    const auto ticket = authenticator_.authenticate(
        reason, [self = QPointer<ApprovalAuthentication>(this), mine, allowed = std::move(allowed)](bool ok) {
            if (!self || !self->open_ || self->open_->ticket != *mine) return;
            self->open_.reset();
            if (ok) allowed();
        });
    *mine = ticket;
    open_ = Open{request.id, rawValue(request.tool) + " " + request.toolName + " " + request.id.string(), ticket};
}

void ApprovalAuthentication::end(const Uuid& requestID, std::string_view why) {
    if (!open_ || open_->requestID != requestID) return;
    const Open ended = *open_;
    open_.reset();
    // A completion already on its way (the owner answered in this same
    // turn) finds nothing open and changes nothing: no line for it.
    if (authenticator_.cancel(ended.ticket))
        AppLog::write("agent approval " + ended.requestName + ": owner authentication cancelled, " + std::string(why));
}

void ApprovalAuthentication::endAny(std::string_view why) {
    if (open_) end(open_->requestID, why);
}

std::string_view ApprovalAuthentication::endedBy(ApprovalOutcome outcome, bool hookGone) {
    // An allow or deny that did not come from the panel came from the phone:
    // the panel's own Deny ends the authentication before it decides, and
    // its Allow is the authentication.
    switch (outcome) {
        case ApprovalOutcome::allow:
            return "allowed on the phone";
        case ApprovalOutcome::deny:
            return "denied on the phone";
        case ApprovalOutcome::fallback:
            break;
    }
    return hookGone ? "its hook hung up" : "its wait ran out";
}

std::optional<Uuid> ApprovalAuthentication::openRequest() const {
    if (!open_) return std::nullopt;
    return open_->requestID;
}

}  // namespace tarnwick
