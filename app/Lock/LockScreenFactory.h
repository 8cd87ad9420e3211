#pragma once
// The lock screen the application makes on its first lock: the lock
// controller over the X11 input guard and the fingerprint reader, reading the
// settings store and checking the password record. With a camera, a failed
// attempt takes a photo when the settings ask for one. The reader and the
// camera must outlive every lock screen the factory makes.

#include "App/LockerControlling.h"

namespace tarnwick {

class BiometricAuth;
class FailedAttemptCamera;

LockerFactory lockScreenFactory(BiometricAuth& fingerprint, FailedAttemptCamera* camera = nullptr);

}  // namespace tarnwick
