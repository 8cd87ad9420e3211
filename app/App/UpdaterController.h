#pragma once
// The software updater. Programs here are installed and updated by the
// system's package manager, so there is no self-update: started, the
// controller says it is inactive, and a check does nothing.

namespace tarnwick {

class UpdaterController {
public:
    // Whether the program runs from an application bundle: never here.
    static bool isBundledApp() { return false; }
    void start();
    void checkForUpdates();
};

}  // namespace tarnwick
