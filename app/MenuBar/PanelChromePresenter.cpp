#include "MenuBar/PanelChromePresenter.h"

namespace tarnwick {

LockButtonModel lockButtonModel(bool isPasscodeConfigured, const std::string& lockShortcut) {
    if (!isPasscodeConfigured)
        return {LockButtonModel::Action::setUpPasscode, "Set Up a Passcode…", "", "Set Up a Passcode…",
                "Tarnwick needs a passcode before it can lock this Mac"};
    return {LockButtonModel::Action::lockNow, "Lock Now", lockShortcut, "Lock Now",
            lockShortcut.empty() ? "" : "Shortcut " + lockShortcut};
}

}  // namespace tarnwick
