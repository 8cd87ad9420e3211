#pragma once
// The canonical bytes a phone signs to unlock the Mac and the Mac verifies:
// eight length-prefixed fields (label, Mac id, phone id, challenge id, nonce,
// issue time in milliseconds, session binding, signal strength). The phone
// app builds the same bytes; with a 32-byte nonce and binding they are 178
// bytes long. Stateless; any thread.

#include <cstdint>
#include <span>

#include "../Base64.h"
#include "../Iso8601.h"
#include "../Uuid.h"

namespace tarnwick::UnlockSignedData {

// Checks nothing: the caller hands what was issued and received.
ByteVector make(const Uuid& macID, const Uuid& phoneID, const Uuid& challengeID, std::span<const std::uint8_t> nonce,
                Date issuedAt, std::span<const std::uint8_t> binding, std::int64_t rssi);

// Milliseconds since 1970, rounded to nearest with halves away from zero.
std::int64_t unixMilliseconds(Date date);

}  // namespace tarnwick::UnlockSignedData
