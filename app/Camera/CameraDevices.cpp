#include "Camera/CameraDevices.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <utility>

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

CameraDevices::~CameraDevices() {
    const std::lock_guard lock(state_->sourceMutex);
    state_->source = nullptr;
}

void CameraDevices::refreshSurvey(std::function<void()> done) {
    auto state = state_;
    if (done) state->waiting.push_back(std::move(done));
    if (state->out) return;
    state->out = true;
    // Listing reads the media framework's own list, which belongs to this
    // thread; only the open of the device node goes to the worker.
    Survey survey;
    survey.devices = source_.devices();
    survey.resolved = resolveDevice();
    {
        const std::lock_guard lock(state->sourceMutex);
        state->source = &source_;
    }
    std::weak_ptr<State> weak = state;
    QThreadPool::globalInstance()->start([weak, survey = std::move(survey)]() mutable {
        if (auto s = weak.lock(); s && survey.resolved) {
            const std::lock_guard lock(s->sourceMutex);
            if (s->source != nullptr) survey.opens = s->source->canOpen(*survey.resolved);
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
