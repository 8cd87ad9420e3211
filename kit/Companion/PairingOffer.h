#pragma once
// The Mac's side of pairing: one invitation and the answer to the phone's
// request for it. Single use: the first phone accepted uses it up, and three
// failed attempts exhaust it, so a guessed or replayed request cannot be
// tried for long.
//
// A value owned by the companion service, which calls accept() for one
// request at a time; not safe for concurrent mutation.

#include <cstdint>
#include <string>

#include "../Iso8601.h"
#include "DeviceIdentity.h"
#include "PairedDevices.h"
#include "PairingFrames.h"
#include "PairingInvitation.h"

namespace tarnwick {

class PairingOffer {
public:
    static constexpr std::int64_t maxFailedAttempts = 3;
    // Names from the peer are kept to this many user-perceived characters.
    static constexpr std::size_t maxNameCharacters = 64;

    struct Accepted {
        PairedPhone phone;
        PairAccept accept;
    };

    // A fresh invitation: new 32-byte secret, the identity's id, key and name
    // (first 64 characters), expiring `lifetime` seconds after `now`.
    PairingOffer(const MacIdentity& identity, std::string serviceName, Date now,
                 double lifetime = PairingInvitation::lifetime);

    const PairingInvitation& invitation() const { return invitation_; }
    bool isUsed() const { return isUsed_; }
    std::int64_t failedAttempts() const { return failedAttempts_; }
    bool isExhausted() const { return isUsed_ || failedAttempts_ >= maxFailedAttempts; }
    bool isExpired(Date now) const { return invitation_.expiresAt <= wholeUnixSeconds(now); }

    // Checks the request and returns the phone's record with the answer to
    // send. Refusals before any cryptography change nothing:
    //   another Mac                          pairingOfferUnknown
    //   used, or 3 failed attempts           pairingOfferUsed
    //   expired (whole seconds)              pairingOfferExpired
    // Every later failure first counts one failed attempt:
    //   bad ephemeral key, zero agreement    handshakeFailed
    //   box does not open                    pairingProofInvalid
    //   body is not a request body           frameMalformed
    //   bad phone keys or proof              pairingProofInvalid
    //   any other failure                    pairingProofInvalid
    Accepted accept(const PairRequest& request, const MacIdentity& identity, Date now);

    // The same offer with a given invitation; for tests.
    explicit PairingOffer(PairingInvitation invitation) : invitation_(std::move(invitation)) {}

private:
    Accepted exchange(const PairRequest& request, const MacIdentity& identity, Date now);

    PairingInvitation invitation_;
    bool isUsed_ = false;
    std::int64_t failedAttempts_ = 0;
};

}  // namespace tarnwick
