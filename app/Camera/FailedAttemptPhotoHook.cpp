#include "Camera/FailedAttemptPhotoHook.h"

namespace tarnwick {

std::function<void(int, int)> failedAttemptPhotoHook(FailedAttemptCamera& camera,
                                                     std::function<void(const std::string&)> log,
                                                     std::function<void(const std::filesystem::path&, int)> deliver) {
    return [&camera, log = std::move(log), deliver = std::move(deliver)](int attempt, int maxPhotos) {
        camera.capture(maxPhotos, [log, deliver, attempt](const CaptureResult& result) {
            if (const auto* failure = std::get_if<CaptureFailure>(&result)) {
                if (log) log("failed attempt photo failed: " + failure->description);
                return;
            }
            const auto& photo = std::get<std::filesystem::path>(result);
            if (log) log("failed attempt photo saved: " + photo.string());
            if (deliver) deliver(photo, attempt);
        });
    };
}

}  // namespace tarnwick
