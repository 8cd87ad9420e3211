#pragma once
// What the lock screen does with a failed attempt when photos are on: asks
// the camera for one photo, writes the outcome to the log, and hands a saved
// photo with its attempt number to `deliver`.
//
// Main thread. `camera` must outlive every use of the returned function;
// `deliver` is called only with a saved photo and must itself check that its
// receiver still exists.

#include <filesystem>
#include <functional>
#include <string>

#include "Camera/FailedAttemptCamera.h"

namespace tarnwick {

std::function<void(int attempt, int maxPhotos)> failedAttemptPhotoHook(
    FailedAttemptCamera& camera, std::function<void(const std::string& line)> log,
    std::function<void(const std::filesystem::path& photo, int attempt)> deliver);

}  // namespace tarnwick
