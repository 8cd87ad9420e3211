#pragma once
// What the panel's header and lock button show, as plain values the view
// draws and tests read. Pure.

#include <string>

namespace tarnwick {

struct LockButtonModel {
    enum class Action { lockNow, setUpPasscode };
    Action action = Action::lockNow;
    std::string title;
    std::string keyCap;  // empty: no key cap
    std::string accessibilityLabel;
    std::string accessibilityHint;

    bool operator==(const LockButtonModel&) const = default;
};

// Without a passcode the panel never offers Lock Now: only the set-up button.
LockButtonModel lockButtonModel(bool isPasscodeConfigured, const std::string& lockShortcut);

// "Unlocked since " and the time, already formatted in the user's locale.
inline std::string unlockedSinceText(const std::string& time) {
    return "Unlocked since " + time;
}

}  // namespace tarnwick
