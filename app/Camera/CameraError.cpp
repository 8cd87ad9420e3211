#include "Camera/CameraError.h"

namespace tarnwick {

std::string_view describe(CameraError error) {
    switch (error) {
        case CameraError::permissionDenied:
            return "Camera permission is not granted.";
        case CameraError::noCamera:
            return "No camera is available.";
        case CameraError::cannotConfigure:
            return "Camera session could not be configured.";
        case CameraError::noPhotoData:
            return "Camera did not return photo data.";
        case CameraError::captureInProgress:
            return "A failed-attempt photo is already being captured.";
        // A camera that never answers would otherwise block every later photo.
        case CameraError::timedOut:
            return "Camera did not answer in time.";
    }
    return {};
}

}  // namespace tarnwick
