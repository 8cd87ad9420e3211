#pragma once
// Cameras through Qt Multimedia (V4L2 underneath). A session is one QCamera
// with a still-image capture; the captured frame is written as a JPEG with
// Qt's default quality on a worker thread, so the GUI thread never encodes.

#include "CameraSource.h"

namespace tarnwick {

class QtCameraSource final : public CameraSource {
public:
    std::vector<CameraDevice> devices() override;
    std::optional<CameraDevice> defaultDevice() override;
    // The video capture nodes as the media framework's V4L2 backend lists
    // them (the node's path as identifier, the driver's card name), without
    // starting that framework: its first start scans every plugin.
    bool listsFromAnyThread() const override { return true; }
    std::vector<CameraDevice> devicesFromAnyThread() override;
    // Opens the device node for reading and writing and closes it again. An
    // identifier that names no device node cannot be checked here; then the
    // session's own start reports a refusal.
    bool canOpen(const CameraDevice& device) override;
    std::variant<std::unique_ptr<CameraSession>, CameraFailure> openSession(const CameraDevice& device) override;
};

}  // namespace tarnwick
