#pragma once
// Proves that the person at the keyboard is this account's owner before a
// sensitive action: a finger where one is enrolled, else the account password.
//
// GUI thread only. The completion runs on the GUI thread, after the call that
// started it has returned, exactly once per authentication (never when the
// object is destroyed first). Cancelling, a wrong password and every failure
// are all `false`: the caller then changes nothing. A new authentication while
// one is open ends the open one with `false` first.
//
// What it is about may end before the owner answers (a permission request
// decided or given up elsewhere): cancel() then ends it, so that no dialog is
// left asking for something that no longer exists.

#include <cstdint>
#include <functional>
#include <string>

namespace tarnwick {

class OwnerAuthenticator {
public:
    using Completion = std::function<void(bool authenticated)>;
    // Names one authentication; never 0.
    using Ticket = std::uint64_t;

    virtual ~OwnerAuthenticator() = default;
    // `reason` completes the sentence "Tarnwick wants to …" shown to the owner.
    virtual Ticket authenticate(const std::string& reason, Completion completion) = 0;
    // Ends the authentication `ticket` names while it is still open: its
    // completion gets `false`, its dialog closes at once, a finger reading
    // stops and a password still being checked is forgotten. True when it was
    // open; false (and nothing happens) once it has ended or was replaced.
    virtual bool cancel(Ticket ticket) = 0;
};

}  // namespace tarnwick
