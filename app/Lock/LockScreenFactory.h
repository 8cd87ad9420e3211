#pragma once
// The lock screen the application makes on its first lock: the lock
// controller over the X11 input guard, reading the settings store and
// checking the password record. With a camera, a failed attempt takes a
// photo when the settings ask for one; the camera must outlive the lock screen.

#include "App/LockerControlling.h"

namespace tarnwick {

class FailedAttemptCamera;

LockerFactory lockScreenFactory(FailedAttemptCamera* camera = nullptr);

}  // namespace tarnwick
