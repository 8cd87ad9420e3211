#pragma once
// How a failed-attempt photo can fail, with the words the log shows.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick {

enum class CameraError { permissionDenied, noCamera, cannotConfigure, noPhotoData, captureInProgress, timedOut };

std::string_view describe(CameraError error);

// A capture's failure: one of ours, or the words of the camera's or the file
// system's own error (then `error` is empty).
struct CaptureFailure {
    std::optional<CameraError> error;
    std::string description;

    static CaptureFailure of(CameraError e) { return {e, std::string(describe(e))}; }
    static CaptureFailure system(std::string text) { return {std::nullopt, std::move(text)}; }
    bool operator==(const CaptureFailure&) const = default;
};

// The saved photo's file, or why there is none.
using CaptureResult = std::variant<std::filesystem::path, CaptureFailure>;

}  // namespace tarnwick
