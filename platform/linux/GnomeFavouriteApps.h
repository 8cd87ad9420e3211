#pragma once
// The desktop's favourite applications (GNOME's org.gnome.shell favorite-apps
// key, a list of desktop-file ids), read with the `gsettings` program started
// directly (no shell) with a time limit. None where there is no such program,
// schema or key, or the value is not a list of texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Once `stopFd` (-1: none) is readable, the program is ended and the answer is none.
std::optional<std::vector<std::string>> readGnomeFavouriteApps(int stopFd = -1);

// A GVariant string array as `gsettings get` prints it: ['a', "b"] or @as [].
std::optional<std::vector<std::string>> parseGSettingsStringArray(std::string_view s);

}  // namespace tarnwick
