#pragma once
// The phone's answer to an unlock challenge. No program of ours runs it in
// production; it is the peer the phone app mirrors and our tests use.
// Stateless; blocks while the signing key signs.

#include <cstdint>
#include <span>

#include "../Iso8601.h"
#include "../UnlockMessages.h"
#include "DeviceIdentity.h"
#include "PairedDevices.h"

namespace tarnwick::PhoneUnlock {

// The signed response for `challenge`, received on the session with
// `binding`. Throws wrongPeer (a challenge from another Mac), frameMalformed
// (a nonce that is not 32 bytes), unlockChallengeStale (`now` at or after
// expiresAt), or the signing key's own error, unchanged.
UnlockResponse respond(const UnlockChallenge& challenge, const PhoneIdentity& phone, const PairedMac& mac,
                       std::span<const std::uint8_t> binding, std::int64_t rssi, Date now);

}  // namespace tarnwick::PhoneUnlock
