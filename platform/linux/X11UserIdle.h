#pragma once
// The user's idle time from the X server's screen-saver extension, on a
// display connection of its own.

#include <memory>

#include "UserIdle.h"

namespace tarnwick {

// Absent when there is no display or it lacks the extension.
std::unique_ptr<UserIdle> makeX11UserIdle();

}  // namespace tarnwick
