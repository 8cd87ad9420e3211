// Reaches from the kit into the lock screen's model.
#include "Lock/LockSession.h"
