#pragma once
// Which camera takes failed-attempt photos: the cameras there are, the
// user's choice (kept in the user defaults under "failedAttemptCameraID")
// and the device a capture uses. Main thread only.
//
// For the settings window, which looks each time it is activated, a survey
// lists the cameras and tries the chosen one's device node on a worker
// thread (a busy or broken device can hold an open, and the media
// framework's first listing starts its whole backend); the window reads the
// last survey's answer.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CameraSource.h"
#include "Defaults.h"

namespace tarnwick {

class CameraDevices {
public:
    static constexpr const char* cameraIDKey = "failedAttemptCameraID";

    // Both must outlive this object.
    CameraDevices(CameraSource& source, Defaults& defaults) : source_(source), defaults_(defaults) {}
    // Waits for a device open in progress on the worker.
    ~CameraDevices();
    CameraDevices(const CameraDevices&) = delete;
    CameraDevices& operator=(const CameraDevices&) = delete;

    std::vector<CameraDevice> availableDevices() { return source_.devices(); }

    // The stored choice; nullopt is "automatic". Setting nullopt removes it.
    std::optional<std::string> preferredUniqueID() const;
    void setPreferredUniqueID(const std::optional<std::string>& id);

    // The chosen camera while it is attached, else the system's default,
    // else none. A stale choice falls back silently.
    std::optional<CameraDevice> resolveDevice();

    // Whether the resolved camera can be opened. There is no prompt to show:
    // access to a camera is the device node's, granted outside the program.
    bool requestAccess();
    bool canOpen(const CameraDevice& device) { return source_.canOpen(device); }

    CameraSource& source() { return source_; }

    struct Survey {
        std::vector<CameraDevice> devices;
        std::optional<CameraDevice> resolved;
        // Whether the resolved camera opened; none before the first survey
        // came back, or without a camera.
        std::optional<bool> opens;
    };
    const Survey& survey() const { return state_->survey; }
    // Starts a survey unless one is out; `done` runs on the GUI thread when
    // the survey that answers this call is in (never inside this call, and
    // not once this object is gone).
    void refreshSurvey(std::function<void()> done);

private:
    struct State {
        Survey survey;
        bool out = false;
        std::vector<std::function<void()>> waiting;
        // Held by the worker while it uses the source; cleared (under it) at
        // destruction, after which the worker leaves the source alone.
        std::mutex sourceMutex;
        CameraSource* source = nullptr;
    };

    CameraSource& source_;
    Defaults& defaults_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarnwick
