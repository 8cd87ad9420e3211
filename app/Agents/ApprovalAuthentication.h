#pragma once
// The owner's authentication for allowing a held permission request from the
// panel. It lives exactly as long as its request: when the request ends in
// any other way (decided on the phone or by Deny, its wait run out, its agent
// gone on, its hook gone, the bridge stopped), end() cancels it and closes
// its dialog, so that no dialog is left asking about a request that no
// longer exists and a password typed afterwards decides nothing.
//
// One runs at a time (the authenticator shows one dialog); a new one replaces
// it. GUI thread only; the authenticator must outlive this object.

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Models.h"
#include "OwnerAuthenticator.h"

namespace tarnwick {

class ApprovalAuthentication final : public QObject {
public:
    explicit ApprovalAuthentication(OwnerAuthenticator& authenticator) : authenticator_(authenticator) {}

    // Asks the owner, with `reason`, to allow `request`. `allowed` runs once
    // the owner authenticated, and only when the request has not ended meanwhile.
    void begin(const ApprovalRequest& request, const std::string& reason, std::function<void()> allowed);
    // `requestID` ended because of `why` (words for the log, no secrets). Its
    // authentication, if one is open, is cancelled, with one log line.
    void end(const Uuid& requestID, std::string_view why);
    // Ends whatever request's authentication is open.
    void endAny(std::string_view why);

    // Why a request the broker settled with `outcome` ended, for end();
    // `hookGone`: its hook hung up (or the bridge let it go) first.
    static std::string_view endedBy(ApprovalOutcome outcome, bool hookGone);

    // The request the owner is being asked about.
    std::optional<Uuid> openRequest() const;

private:
    struct Open {
        Uuid requestID;
        std::string requestName;
        OwnerAuthenticator::Ticket ticket = 0;
    };

    OwnerAuthenticator& authenticator_;
    std::optional<Open> open_;
};

}  // namespace tarnwick
