#include "Camera/FailedAttemptCamera.h"

#include <algorithm>
#include <system_error>

#include "Camera/FailedAttemptStore.h"

namespace tarnwick {
namespace {

int milliseconds(double seconds) {
    return static_cast<int>(std::clamp(seconds, 0.0, 86'400.0) * 1000);
}

CaptureFailure failureOf(const CameraFailure& failure) {
    switch (failure.kind) {
        case CameraFailure::Kind::cannotConfigure:
            return CaptureFailure::of(CameraError::cannotConfigure);
        case CameraFailure::Kind::noPhotoData:
            return CaptureFailure::of(CameraError::noPhotoData);
        case CameraFailure::Kind::device:
            break;
    }
    return CaptureFailure::system(failure.message.empty() ? "The camera reported an error." : failure.message);
}

}  // namespace

FailedAttemptCamera::FailedAttemptCamera(CameraDevices& devices, Timing timing, std::function<Date()> now)
    : devices_(devices), timing_(timing), now_(std::move(now)) {
    warmUp_.setSingleShot(true);
    watchdog_.setSingleShot(true);
    QObject::connect(&warmUp_, &QTimer::timeout, &context_, [this] {
        if (!session_) return;
        const unsigned generation = generation_;
        session_->capturePhoto([this, generation](CameraSession::Photo photo) {
            if (generation == generation_) later([this, photo = std::move(photo)] { photoTaken(photo); });
        });
    });
    QObject::connect(&watchdog_, &QTimer::timeout, &context_,
                     [this] { finish(CaptureFailure::of(CameraError::timedOut)); });
    storePool_.setMaxThreadCount(1);
}

FailedAttemptCamera::~FailedAttemptCamera() {
    ++generation_;
    storePool_.waitForDone();
}

template <class F>
void FailedAttemptCamera::later(F f) {
    QMetaObject::invokeMethod(
        &context_,
        [this, generation = generation_, f = std::move(f)]() mutable {
            if (generation == generation_ && capturing_) f();
        },
        Qt::QueuedConnection);
}

void FailedAttemptCamera::capture(int maxPhotos, std::function<void(CaptureResult)> completion) {
    if (capturing_) {
        // The capture in progress goes on undisturbed.
        if (completion) completion(CaptureFailure::of(CameraError::captureInProgress));
        return;
    }
    capturing_ = true;
    maxPhotos_ = std::clamp(maxPhotos, 1, 100);
    completion_ = std::move(completion);
    ++generation_;
    watchdog_.start(milliseconds(timing_.watchdogSeconds));

    const auto device = devices_.resolveDevice();
    if (!device) return finish(CaptureFailure::of(CameraError::noCamera));
    if (!devices_.canOpen(*device)) return finish(CaptureFailure::of(CameraError::permissionDenied));
    auto opened = devices_.source().openSession(*device);
    if (auto* failure = std::get_if<CameraFailure>(&opened)) return finish(failureOf(*failure));
    session_ = std::move(std::get<std::unique_ptr<CameraSession>>(opened));
    const unsigned generation = generation_;
    session_->start([this, generation](std::optional<CameraFailure> failure) {
        if (generation == generation_) later([this, failure = std::move(failure)] { started(failure); });
    });
}

void FailedAttemptCamera::started(std::optional<CameraFailure> failure) {
    if (failure) return finish(failureOf(*failure));
    // The first frames of a camera that has just started are often dark or
    // out of balance.
    warmUp_.start(milliseconds(timing_.warmUpSeconds));
}

void FailedAttemptCamera::photoTaken(CameraSession::Photo photo) {
    if (auto* failure = std::get_if<CameraFailure>(&photo)) return finish(failureOf(*failure));
    auto& jpeg = std::get<std::vector<std::uint8_t>>(photo);
    if (jpeg.empty()) return finish(CaptureFailure::of(CameraError::noPhotoData));
    // The camera has answered, which is all the watchdog waits for; writing
    // the file is ours and finishes on its own.
    watchdog_.stop();
    session_.reset();
    saveInBackground(std::move(jpeg));
}

void FailedAttemptCamera::saveInBackground(std::vector<std::uint8_t> jpeg) {
    const Date savedAt = now_();
    const std::size_t maxPhotos = static_cast<std::size_t>(maxPhotos_);
    const unsigned generation = generation_;
    storePool_.start([this, generation, jpeg = std::move(jpeg), savedAt, maxPhotos] {
        CaptureResult result;
        try {
            const auto path = FailedAttemptStore::save(jpeg, savedAt);
            result = path;
            // The new photo is in the folder already, so it counts.
            FailedAttemptStore::prune(maxPhotos);
        } catch (const std::system_error& e) {
            // When only pruning failed, the new photo stays on disk.
            result = CaptureFailure::system(e.what());
        }
        // This object waits for the pool before it goes, so `context_` is
        // still there to receive the result.
        QMetaObject::invokeMethod(
            &context_,
            [this, generation, result = std::move(result)] {
                if (generation == generation_ && capturing_) finish(result);
            },
            Qt::QueuedConnection);
    });
}

void FailedAttemptCamera::finish(CaptureResult result) {
    if (!capturing_) return;
    warmUp_.stop();
    watchdog_.stop();
    // Stops the camera and releases the device; nothing it started reaches
    // us afterwards.
    session_.reset();
    capturing_ = false;
    ++generation_;
    if (auto completion = std::exchange(completion_, nullptr)) completion(std::move(result));
}

}  // namespace tarnwick
