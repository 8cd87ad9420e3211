#pragma once
// The launcher's first-run list: the desktop's favourite apps where it has
// them, else a fixed list of common applications, each only when installed,
// never this application itself, at most eight.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::LauncherLogic {

inline constexpr std::size_t kMaxApps = 8;

// Terminal, code editor, web browsers, file manager and the agents' desktop
// app, as the desktop-file ids Linux desktops commonly install them under.
const std::vector<std::string>& fallbackIds();

std::vector<std::string> defaultApps(const std::vector<std::string>& favourites,
                                     const std::function<bool(const std::string&)>& isInstalled,
                                     const std::optional<std::string>& ownId);

}  // namespace tarnwick::LauncherLogic
