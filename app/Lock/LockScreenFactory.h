#pragma once
// The lock screen the application makes on its first lock: the lock
// controller over the X11 input guard and the fingerprint reader, reading the
// settings store and checking the password record. The reader must outlive
// every lock screen the factory makes.

#include "App/LockerControlling.h"

namespace tarnwick {

class BiometricAuth;

LockerFactory lockScreenFactory(BiometricAuth& fingerprint);

}  // namespace tarnwick
