#pragma once
// Whether the receiving end may act on a message at all, by its kind, the
// transport of the session and, on the desktop, whether it is locked. Pure.
//
// Each kind travels one way (hello and unpair both ways); the unlock and
// proximity exchanges need the short-range Bluetooth link; a locked desktop
// takes only lock, unpair, decisions, icon requests, Bluetooth unlock and
// proximity messages, and the actions that cannot reach past the lock screen.

#include "../Message.h"
#include "TransportKind.h"

namespace tarnwick {

struct CompanionPolicy {
    static bool macAccepts(const Message& message, TransportKind transport, bool macLocked);
    static bool phoneAccepts(const Message& message, TransportKind transport);
    // The actions a locked desktop still carries out.
    static bool allowedWhileLocked(const Action& action);
};

}  // namespace tarnwick
