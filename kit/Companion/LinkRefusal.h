#pragma once
// Why the Mac drops a companion connection, carried by a `refused` link frame.

#include "CompanionJson.h"

namespace tarnwick {

enum class LinkRefusal { unpaired, pairingFailed, handshakeFailed, wrongMac, busy };

inline constexpr cjson::RawTable<LinkRefusal> kLinkRefusalTexts{{{LinkRefusal::unpaired, "unpaired"},
                                                                 {LinkRefusal::pairingFailed, "pairingFailed"},
                                                                 {LinkRefusal::handshakeFailed, "handshakeFailed"},
                                                                 {LinkRefusal::wrongMac, "wrongMac"},
                                                                 {LinkRefusal::busy, "busy"}}};

// A permanent refusal means retrying with the same pairing cannot succeed.
inline bool isPermanent(LinkRefusal r) { return r == LinkRefusal::unpaired || r == LinkRefusal::wrongMac; }

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::LinkRefusal> {
    static Json encode(LinkRefusal v) { return kLinkRefusalTexts.encode(v); }
    static LinkRefusal decode(const Json& j) { return kLinkRefusalTexts.decode(j); }
};
