#pragma once
// The services of a Linux desktop session: user defaults in the XDG
// configuration folder, hot keys on the X display, the session lock and power
// inhibitors through logind on the system bus, the fingerprint reader through
// fprintd on the system bus, an XDG autostart login item, sound outputs
// through the PulseAudio server, display gamma through RandR.
// A service that the session lacks (no X display, no system bus) falls back to
// its in-memory form, and a line in `notes` says so.
// Needs a QCoreApplication; call on the GUI thread.

#include <filesystem>

#include "Platform.h"

namespace tarnwick {

std::unique_ptr<Platform> makeLinuxPlatform(const std::filesystem::path& executable);

}  // namespace tarnwick
