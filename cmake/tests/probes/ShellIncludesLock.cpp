// Reaches from the shell into the lock screen, which only start-up may see.
#include "Lock/LockerController.h"
