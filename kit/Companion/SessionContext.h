#pragma once
// The facts of one open secure session that a phone unlock is bound to: the
// peer phone, the session's binding (the handshake transcript hash, unique per
// session) and the transport it runs over. A plain value.

#include "../Base64.h"
#include "../Uuid.h"
#include "TransportKind.h"

namespace tarnwick {

struct SessionContext {
    Uuid phoneID;
    ByteVector binding;  // the handshake transcript hash, 32 bytes
    TransportKind transport = TransportKind::bluetooth;
    bool operator==(const SessionContext&) const = default;
};

}  // namespace tarnwick
