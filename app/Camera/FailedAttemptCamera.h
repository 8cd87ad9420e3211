#pragma once
// One photo after a failed unlock attempt: resolves the camera, opens and
// starts it, waits for it to settle, takes one still, saves it in the photo
// folder and keeps only the newest photos.
//
// Main thread only. `capture` calls its completion exactly once, on the main
// thread: at once when it cannot start (a capture already in progress, no
// camera, no access), else when the photo is saved or the capture failed. A
// camera that does not answer within the watchdog's time is stopped and the
// capture fails with `timedOut`, so it never blocks later photos. Saving and
// pruning run on a worker thread. Destroying the object stops a capture in
// progress without calling its completion.

#include <QObject>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

#include "Camera/CameraDevices.h"
#include "Camera/CameraError.h"
#include "Iso8601.h"

namespace tarnwick {

struct FailedAttemptCameraTiming {
    double warmUpSeconds = 0.35;  // from a running camera to the still
    double watchdogSeconds = 10;  // from the request to the camera's photo
};

class FailedAttemptCamera {
public:
    using Timing = FailedAttemptCameraTiming;

    // `devices` must outlive this object. `now` names the saved file.
    explicit FailedAttemptCamera(
        CameraDevices& devices, Timing timing = {},
        std::function<Date()> now = [] { return std::chrono::system_clock::now(); });
    ~FailedAttemptCamera();
    FailedAttemptCamera(const FailedAttemptCamera&) = delete;
    FailedAttemptCamera& operator=(const FailedAttemptCamera&) = delete;

    // Keeps the newest `maxPhotos` (clamped to 1...100) after saving.
    void capture(int maxPhotos, std::function<void(CaptureResult)> completion);
    bool isCapturing() const { return capturing_; }

private:
    void started(std::optional<CameraFailure> failure);
    void photoTaken(CameraSession::Photo photo);
    void saveInBackground(std::vector<std::uint8_t> jpeg);
    void finish(CaptureResult result);
    // Runs `f` on a later turn of the event loop, unless this capture has
    // finished by then: a session never sees itself destroyed from inside
    // its own callback, and a late answer is dropped.
    template <class F>
    void later(F f);

    CameraDevices& devices_;
    Timing timing_;
    std::function<Date()> now_;
    QObject context_;  // receives every queued step; gone with this object
    std::unique_ptr<CameraSession> session_;
    std::function<void(CaptureResult)> completion_;
    int maxPhotos_ = 20;
    bool capturing_ = false;
    unsigned generation_ = 0;
    QTimer warmUp_;
    QTimer watchdog_;
    // One thread, so two captures' saves and prunes never overlap; declared
    // last so that it waits for a running save before anything else goes.
    QThreadPool storePool_;
};

}  // namespace tarnwick
