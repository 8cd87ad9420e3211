#pragma once
// The menu-bar panel's model and the actions the panel calls.

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace tarnwick {

struct PanelState {
    bool isPasscodeConfigured = true;
    std::chrono::system_clock::time_point unlockedSince = std::chrono::system_clock::now();
    std::string lockShortcut;
    std::string macName = defaultMacName();
    // The row whose approval card is open; cleared on a tab change and after the panel closed.
    std::optional<std::string> expandedApproval;
    // The room for the content, set on every open.
    double maxHeight = std::numeric_limits<double>::max();

    // The computer's host name, else "This Mac".
    static std::string defaultMacName();
};

struct PanelActions {
    std::function<void()> lockNow;
    std::function<void()> setUpPasscode;
    std::function<void()> openSettings;
    std::function<void()> openPairing;
    std::function<void()> openPhoneSettings;
    std::function<void()> quit;
};

}  // namespace tarnwick
