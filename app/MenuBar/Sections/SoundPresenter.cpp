#include "MenuBar/Sections/SoundPresenter.h"

#include <algorithm>
#include <cmath>

namespace tarnwick {

namespace SoundPresenter {

std::string menuLabel(const SoundSnapshot& s) {
    if (auto d = s.audio.currentDevice()) return d->name;
    return "No output";
}

std::string menuAccessibilityLabel(const SoundSnapshot& s) {
    const auto d = s.audio.currentDevice();
    return "Output device, " + (d ? d->name : std::string("none"));
}

std::vector<SoundDeviceItem> menuItems(const SoundSnapshot& s) {
    std::vector<SoundDeviceItem> items;
    items.reserve(s.audio.devices.size());
    for (const auto& d : s.audio.devices)
        items.push_back({d.id, d.name, s.audio.currentDeviceID && d.id == *s.audio.currentDeviceID});
    return items;
}

std::string muteSymbol(const SoundSnapshot& s) {
    return s.audio.muted ? "speaker.slash.fill" : "speaker.wave.2.fill";
}

std::string muteLabel(const SoundSnapshot& s) {
    return s.audio.muted ? "Unmute" : "Mute";
}

bool muteEnabled(const SoundSnapshot& s) {
    return s.canMute;
}

bool showsSlider(const SoundSnapshot& s) {
    return s.audio.volume.has_value();
}

int percent(double volume) {
    // A level the server reports out of range or not at all is shown at the
    // nearest end rather than as a number no slider can hold.
    if (!std::isfinite(volume)) return 0;
    return static_cast<int>(std::lround(std::clamp(volume, 0.0, 1.0) * 100));
}

std::string volumeText(const SoundSnapshot& s) {
    if (s.audio.muted) return "Muted";
    return std::to_string(percent(s.audio.volume.value_or(0))) + "%";
}

std::string sliderAccessibilityValue(const SoundSnapshot& s) {
    if (s.audio.muted) return "Muted";
    return std::to_string(percent(s.audio.volume.value_or(0))) + " percent";
}

}  // namespace SoundPresenter

namespace DisplayPresenter {

std::string symbol(bool dimmed) {
    return dimmed ? "moon.fill" : "sun.min";
}

std::string subtitle(bool dimmed) {
    return dimmed ? "Dimmed · press any key to bring it back" : "Turns every screen down to black";
}

}  // namespace DisplayPresenter

}  // namespace tarnwick
