#pragma once
// One view of the machine's sound output for the panel and the phone: the
// outputs, the default one, its volume and mute. It follows changes made
// elsewhere through the sound server's notifications and changes volume, mute
// and the default output on request.
//
// GUI thread only. The platform's change notices arrive on a thread of their
// own and are posted here; they stop when the object is destroyed. The
// SoundOutputs must outlive this object.

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PhoneControls.h"
#include "SoundOutputs.h"

namespace tarnwick {

class SystemAudio : public QObject {
    Q_OBJECT
public:
    explicit SystemAudio(SoundOutputs& outputs);
    ~SystemAudio() override;

    // Follows the server's changes and loads everything; a second call does nothing.
    void start();

    const std::vector<AudioStatus::Device>& devices() const { return devices_; }
    const std::optional<std::string>& currentDeviceID() const { return currentDeviceID_; }
    std::optional<double> volume() const { return volume_; }
    bool muted() const { return muted_; }
    bool canMute() const { return canMute_; }
    AudioStatus status() const { return {volume_, muted_, currentDeviceID_, devices_}; }

    // Called after every refresh of the levels.
    std::function<void()> onChange;

    void setVolume(double level);
    void setMuted(bool muted);
    // `id` is only looked up among the outputs; an unknown one changes nothing.
    void setOutputDevice(const std::string& id);

signals:
    // One of the observable values changed.
    void changed();

private:
    void reload();
    void reloadLevels();
    template <class T>
    void assign(T& field, T value);

    SoundOutputs& outputs_;
    bool started_ = false;
    std::vector<AudioStatus::Device> devices_;
    std::optional<std::string> currentDeviceID_;
    std::optional<double> volume_;
    bool muted_ = false;
    bool canMute_ = false;
    std::optional<std::string> currentDevice_;
};

}  // namespace tarnwick
