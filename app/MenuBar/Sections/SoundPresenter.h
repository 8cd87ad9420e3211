#pragma once
// What the panel's sound and display sections show, from the system audio's
// and the display dimmer's current values. Pure functions.

#include <optional>
#include <string>
#include <vector>

#include "PhoneControls.h"

namespace tarnwick {

struct SoundSnapshot {
    AudioStatus audio;
    bool canMute = false;
};

struct SoundDeviceItem {
    std::string id;
    std::string name;
    bool checked = false;
    bool operator==(const SoundDeviceItem&) const = default;
};

namespace SoundPresenter {

inline constexpr const char* kTitle = "Sound";
inline constexpr const char* kFixedVolumeNote = "This output sets its own volume";
inline constexpr const char* kSliderLabel = "Output volume";

// The current device's name, or "No output".
std::string menuLabel(const SoundSnapshot& s);
// "Output device, " and the name, or "none".
std::string menuAccessibilityLabel(const SoundSnapshot& s);
// Every device in the audio's order; only the current one is checked.
std::vector<SoundDeviceItem> menuItems(const SoundSnapshot& s);

std::string muteSymbol(const SoundSnapshot& s);
// "Unmute" while muted, else "Mute" (also the hover help).
std::string muteLabel(const SoundSnapshot& s);
bool muteEnabled(const SoundSnapshot& s);

// The slider and its percentage show only while the output has a volume;
// otherwise the fixed-volume note stands in their place.
bool showsSlider(const SoundSnapshot& s);
// 0.994 gives 99, 0.996 gives 100; halves away from zero.
int percent(double volume);
// "Muted" or "40%".
std::string volumeText(const SoundSnapshot& s);
// "Muted" or "40 percent".
std::string sliderAccessibilityValue(const SoundSnapshot& s);

}  // namespace SoundPresenter

namespace DisplayPresenter {

inline constexpr const char* kTitle = "Dim display";

std::string symbol(bool dimmed);
std::string subtitle(bool dimmed);

}  // namespace DisplayPresenter

}  // namespace tarnwick
