#include "Controls/SystemAudio.h"

#include <algorithm>

#include "Logging/AppLog.h"

namespace tarnwick {

SystemAudio::SystemAudio(SoundOutputs& outputs) : outputs_(outputs) {}

SystemAudio::~SystemAudio() {
    // Notices already posted die with this object; none come after this.
    if (started_) outputs_.setChangeHandler({});
}

template <class T>
void SystemAudio::assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    emit changed();
}

void SystemAudio::start() {
    if (started_) return;
    started_ = true;
    outputs_.setChangeHandler([this](SoundOutputs::Change change) {
        QMetaObject::invokeMethod(
            this,
            [this, change] {
                if (change == SoundOutputs::Change::outputs)
                    reload();
                else
                    reloadLevels();
            },
            Qt::QueuedConnection);
    });
    reload();
    AppLog::write("audio: started, " + std::to_string(devices_.size()) + " outputs");
}

void SystemAudio::reload() {
    std::vector<AudioStatus::Device> devices;
    for (auto& o : outputs_.outputs()) {
        if (o.id.empty()) continue;
        devices.push_back({o.id, o.name.empty() ? "Output" : o.name});
    }
    assign(devices_, std::move(devices));
    currentDevice_ = outputs_.defaultOutput();
    assign(currentDeviceID_, currentDevice_);
    reloadLevels();
}

void SystemAudio::reloadLevels() {
    std::optional<SoundOutputs::Levels> levels;
    if (currentDevice_) levels = outputs_.levels(*currentDevice_);
    assign(volume_, levels ? levels->volume : std::nullopt);
    assign(muted_, levels ? levels->muted : false);
    assign(canMute_, levels ? levels->canMute : false);
    if (onChange) onChange();
}

void SystemAudio::setVolume(double level) {
    level = std::clamp(level, 0.0, 1.0);
    if (!currentDevice_) return;
    auto levels = outputs_.levels(*currentDevice_);
    if (!levels || !levels->volume) return;
    if (int rc = outputs_.setVolume(*currentDevice_, level); rc != 0)
        AppLog::write("audio: set volume failed " + std::to_string(rc));
    if (level > 0 && muted_)
        setMuted(false);
    else
        reloadLevels();
}

void SystemAudio::setMuted(bool muted) {
    if (!currentDevice_) return;
    auto levels = outputs_.levels(*currentDevice_);
    if (!levels || !levels->canMute) return;
    if (int rc = outputs_.setMuted(*currentDevice_, muted); rc != 0)
        AppLog::write("audio: set mute failed " + std::to_string(rc));
    reloadLevels();
}

void SystemAudio::setOutputDevice(const std::string& id) {
    auto all = outputs_.outputs();
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& o) { return !o.id.empty() && o.id == id; });
    if (it == all.end()) {
        AppLog::write("audio: unknown output device");
        return;
    }
    if (int rc = outputs_.setDefaultOutput(it->id); rc != 0)
        AppLog::write("audio: set output device failed " + std::to_string(rc));
    reload();
}

}  // namespace tarnwick
