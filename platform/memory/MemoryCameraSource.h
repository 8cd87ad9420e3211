#pragma once
// A camera held in memory, for tests and for runs where the system offers no
// camera library: the test sets the devices and how a session answers
// (a given JPEG, a failure, or never), and reads what was asked of it.
// Answers arrive through the Qt event loop, as a real camera's do.

#include <QObject>
#include <memory>
#include <set>

#include "CameraSource.h"

namespace tarnwick {

class MemoryCameraSource final : public CameraSource {
public:
    enum class Answer { photo, failStart, failCapture, noPhotoData, hangOnStart, hangOnCapture };

    std::vector<CameraDevice> deviceList;
    std::optional<CameraDevice> defaultCamera;
    std::set<std::string> unopenable;  // device ids canOpen refuses
    std::optional<CameraFailure> openFailure;
    Answer answer = Answer::photo;
    std::vector<std::uint8_t> jpeg;  // what Answer::photo delivers
    std::string failureMessage = "the camera broke";

    // Read by tests.
    std::vector<std::string> opened;  // device ids, in order
    int captures = 0;
    int liveSessions() const { return *live_; }

    std::vector<CameraDevice> devices() override { return deviceList; }
    std::optional<CameraDevice> defaultDevice() override { return defaultCamera; }
    bool canOpen(const CameraDevice& device) override { return !unopenable.contains(device.uniqueID); }
    std::variant<std::unique_ptr<CameraSession>, CameraFailure> openSession(const CameraDevice& device) override;

private:
    class Session;
    std::shared_ptr<int> live_ = std::make_shared<int>(0);
};

}  // namespace tarnwick
