#pragma once
// Which camera takes failed-attempt photos: the cameras there are, the
// user's choice (kept in the user defaults under "failedAttemptCameraID")
// and the device a capture uses. Main thread only.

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

private:
    CameraSource& source_;
    Defaults& defaults_;
};

}  // namespace tarnwick
