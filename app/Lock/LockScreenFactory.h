#pragma once
// The lock screen the application makes on its first lock: the lock
// controller over the X11 input guard, reading the settings store and
// checking the password record.

#include "App/LockerControlling.h"

namespace tarnwick {

LockerFactory lockScreenFactory();

}  // namespace tarnwick
