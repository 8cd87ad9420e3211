#include "Camera/CameraDevices.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <utility>

namespace tarnwick {
namespace {

// The chosen camera while it is listed, else the list's first, which is the
// system's default where the list comes straight from the system.
std::optional<CameraDevice> resolveFrom(const std::vector<CameraDevice>& devices,
                                        const std::optional<std::string>& chosen) {
    if (chosen)
        for (const auto& device : devices)
            if (device.uniqueID == *chosen) return device;
    if (devices.empty()) return std::nullopt;
    return devices.front();
}

}  // namespace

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

CameraDevices::~CameraDevices() {
    const std::lock_guard lock(state_->sourceMutex);
    state_->source = nullptr;
}

void CameraDevices::refreshSurvey(std::function<void()> done) {
    auto state = state_;
    if (done) state->waiting.push_back(std::move(done));
    if (state->out) return;
    state->out = true;
    // Where the source can list from any thread, the listing, the device
    // probes it makes and the open all happen on the worker; otherwise the
    // list is the media framework's own, which belongs to this thread.
    Survey survey;
    const auto chosen = preferredUniqueID();
    const bool listHere = !source_.listsFromAnyThread();
    if (listHere) {
        survey.devices = source_.devices();
        survey.resolved = resolveDevice();
    }
    {
        const std::lock_guard lock(state->sourceMutex);
        state->source = &source_;
    }
    std::weak_ptr<State> weak = state;
    QThreadPool::globalInstance()->start([weak, listHere, chosen, survey = std::move(survey)]() mutable {
        if (auto s = weak.lock()) {
            const std::lock_guard lock(s->sourceMutex);
            if (s->source != nullptr && !listHere) {
                survey.devices = s->source->devicesFromAnyThread();
                survey.resolved = resolveFrom(survey.devices, chosen);
            }
            if (s->source != nullptr && survey.resolved) survey.opens = s->source->canOpen(*survey.resolved);
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, survey = std::move(survey)]() mutable {
                auto s = weak.lock();
                if (!s) return;
                s->survey = std::move(survey);
                s->out = false;
                auto waiting = std::exchange(s->waiting, {});
                for (auto& w : waiting) w();
            },
            Qt::QueuedConnection);
    });
}

bool CameraDevices::requestAccess() {
    const auto device = resolveDevice();
    return device && source_.canOpen(*device);
}

}  // namespace tarnwick
