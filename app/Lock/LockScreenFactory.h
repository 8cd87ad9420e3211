#pragma once
// The lock screen the application makes on its first lock: the lock
// controller over the X11 input guard and the fingerprint reader, reading the
// settings store and checking the password record. With a camera, a failed
// attempt takes a photo when the settings ask for one. The backgrounds follow
// the settings; the blur and transparent kinds read the screens before the
// lock windows appear, and the desktop picture sets how bright they are. The
// reader, the camera and the desktop picture must outlive every lock screen
// the factory makes.

#include "App/LockerControlling.h"

namespace tarnwick {

class BiometricAuth;
class DesktopPicture;
class FailedAttemptCamera;

LockerFactory lockScreenFactory(BiometricAuth& fingerprint, FailedAttemptCamera* camera = nullptr,
                                DesktopPicture* desktopPicture = nullptr);

}  // namespace tarnwick
