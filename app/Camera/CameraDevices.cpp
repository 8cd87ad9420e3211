#include "Camera/CameraDevices.h"

namespace tarnwick {

std::optional<std::string> CameraDevices::preferredUniqueID() const {
    return defaults_.string(cameraIDKey);
}

void CameraDevices::setPreferredUniqueID(const std::optional<std::string>& id) {
    if (id)
        defaults_.setString(cameraIDKey, *id);
    else
        defaults_.remove(cameraIDKey);
}

std::optional<CameraDevice> CameraDevices::resolveDevice() {
    if (const auto chosen = preferredUniqueID()) {
        for (auto& device : source_.devices())
            if (device.uniqueID == *chosen) return device;
    }
    if (auto fallback = source_.defaultDevice()) return fallback;
    auto all = source_.devices();
    if (!all.empty()) return all.front();
    return std::nullopt;
}

bool CameraDevices::requestAccess() {
    const auto device = resolveDevice();
    return device && source_.canOpen(*device);
}

}  // namespace tarnwick
