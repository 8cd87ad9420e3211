#pragma once
// Registers the keep-awake, sound, display and phone sections with the
// panel: the "Awake" tab's keep-awake section, the sound and display rows
// of the "Mac" tab (after whatever that tab already holds), and the phone
// section with its extras on the "iPhone" tab. The services must outlive
// the panel.

#include "MenuBar/PanelSections.h"

namespace tarnwick {

class DisplayDimmer;
class KeepAwakeController;
class SleepHelperClient;
class SystemAudio;

struct SystemSectionServices {
    KeepAwakeController& keepAwake;
    SleepHelperClient& sleepHelper;
    SystemAudio& audio;
    DisplayDimmer& dimmer;
};

void addSystemSections(PanelSections& sections, const SystemSectionServices& services);

}  // namespace tarnwick
