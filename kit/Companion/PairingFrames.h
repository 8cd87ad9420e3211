#pragma once
// The two records of the pairing exchange as they travel in link frames. The
// pairing code builds and checks their contents; the link only carries them.

#include "Base64.h"
#include "Uuid.h"

namespace tarnwick {

// Phone to Mac: the first frame of a connection that pairs.
struct PairRequest {
    Uuid macID;
    ByteVector ephemeralKey;
    ByteVector sealed;
    bool operator==(const PairRequest&) const = default;
};

// Mac to phone: the answer to an accepted request.
struct PairAccept {
    ByteVector sealed;
    bool operator==(const PairAccept&) const = default;
};

}  // namespace tarnwick
