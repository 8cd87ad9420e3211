#pragma once
// Proves that the person at the keyboard is this account's owner before a
// sensitive action: a finger where one is enrolled, else the account password.
//
// GUI thread only. The completion runs on the GUI thread, after the call that
// started it has returned, exactly once per authentication (never when the
// object is destroyed first). Cancelling, a wrong password and every failure
// are all `false`: the caller then changes nothing. A new authentication while
// one is open ends the open one with `false` first.

#include <functional>
#include <string>

namespace tarnwick {

class OwnerAuthenticator {
public:
    using Completion = std::function<void(bool authenticated)>;

    virtual ~OwnerAuthenticator() = default;
    // `reason` completes the sentence "Tarnwick wants to …" shown to the owner.
    virtual void authenticate(const std::string& reason, Completion completion) = 0;
};

}  // namespace tarnwick
