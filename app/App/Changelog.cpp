#include "App/Changelog.h"

namespace tarnwick {

const std::vector<Changelog::Entry>& Changelog::entries() {
    static const std::vector<Entry> table{
        {"0.6.0",
         "2026-10-02",
         {"Alerts for heat, memory pressure, low disk space, battery, stuck agents and usage limits.",
          "Keep-awake modes: for a time, until a moment, indefinitely, or until the agents finish.",
          "The machine can stay awake with the lid closed while agents work.",
          "A new panel tab for display and audio.",
          "Usage windows of the coding agents in the panel.",
          "Many smaller fixes and clearer log lines."}},
        {"0.5.3", "2026-09-29", {"Fixes a crash when the phone disconnected during pairing."}},
        {"0.5.2", "2026-09-25", {"Fixes the lock shortcut after the settings window was closed while recording."}},
        {"0.5.1",
         "2026-09-25",
         {"Several lock shortcuts can be kept at once.", "The panel shows the lock shortcut.",
          "Faster start-up."}},
        {"0.5.0",
         "2026-09-25",
         {"Approve or deny agent tool use from the phone.", "Failed-attempt photos are sent to the phone."}},
        {"0.4.0",
         "2026-09-25",
         {"Unlock with the paired phone when it is close by.", "Lock when the phone walks away.",
          "Walk-away calibration in the settings."}},
        {"0.3.1",
         "2026-07-31",
         {"Lock-screen backgrounds: blur, colour, picture or video.", "Choose the display that shows the password field.",
          "PIN keypad.", "Light and dark lock-screen text, chosen automatically.", "Fixes for several displays."}},
        {"0.3.0",
         "2026-06-29",
         {"Recovery code for a forgotten password.", "Photos of failed unlock attempts.",
          "Fingerprint unlock.", "Back-off after failed attempts."}},
        {"0.2.0",
         "2026-06-29",
         {"Settings window.", "Launch at login.", "The lock survives a restart of the application."}},
        {"0.1.0", "2026-06-26", {"First release: a lock screen on every display with a password."}},
    };
    return table;
}

}  // namespace tarnwick
