#include "Controls/LauncherLogic.h"

#include <algorithm>

namespace tarnwick::LauncherLogic {

const std::vector<std::string>& fallbackIds() {
    static const std::vector<std::string> ids = {
        "org.gnome.Terminal.desktop", "code.desktop",           "firefox-esr.desktop", "google-chrome.desktop",
        "org.gnome.Nautilus.desktop", "claude-desktop.desktop",
    };
    return ids;
}

std::vector<std::string> defaultApps(const std::vector<std::string>& favourites,
                                     const std::function<bool(const std::string&)>& isInstalled,
                                     const std::optional<std::string>& ownId) {
    const auto& source = favourites.empty() ? fallbackIds() : favourites;
    std::vector<std::string> taken;
    for (const auto& id : source) {
        if (ownId && id == *ownId) continue;
        if (std::find(taken.begin(), taken.end(), id) != taken.end()) continue;
        if (!isInstalled(id)) continue;
        taken.push_back(id);
    }
    if (taken.empty()) {
        for (const auto& id : fallbackIds())
            if (isInstalled(id)) taken.push_back(id);
    }
    if (taken.size() > kMaxApps) taken.resize(kMaxApps);
    return taken;
}

}  // namespace tarnwick::LauncherLogic
