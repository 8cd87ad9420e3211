#pragma once
// The root of the application: starts every service in a fixed order at
// launch, owns the status item, the windows and the lock controller, turns
// every lock trigger into one lock operation and every unlock into one
// handler, and shuts the services down at termination.
//
// Everything runs on the GUI thread. Closures handed to other components hold
// the delegate through a QPointer and do nothing (or answer the stated
// default) once it is gone.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/AppServices.h"
#include "App/LockerControlling.h"
#include "Auth/PasswordStore.h"
#include "Companion/CompanionController.h"
#include "MenuBar/PanelSections.h"
#include "Settings/SettingsWindowController.h"

namespace tarnwick {

class AlertMonitor;
class CompanionAgentWiring;
class IdleSleepGuard;
class MenuBarController;
class PairingWindowController;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::vector<std::string> arguments;    // without the program name
        LockerFactory makeLocker;              // none: the lock screen is not available
        SetupWindowFactory makeSetupWindow;    // none: password setup is not available
        std::unique_ptr<PasswordStore> store;  // none: the standard store
        // Seconds of a clock that keeps counting across suspend.
        std::function<double()> uptime;
        // Ends the event loop (after the termination steps) with the
        // process's exit status.
        std::function<void(int status)> exitEventLoop;
        // Called first when the program starts to end, with the exit status
        // it will end with: from here on the shutdown runs against a deadline.
        std::function<void(int status)> shutdownBegins;
        // Shows an alert (the recovery code, what "Delete app data" could
        // not delete); it stays open, without blocking any other window,
        // until the user dismisses it, and then runs `dismissed` when given.
        std::function<void(const std::string& title, const std::string& text, std::function<void()> dismissed)>
            showAlert;
        // The companion link's secret store and service discovery.
        CompanionController::Link companionLink;
        // What the settings window reads of the system, and the pages the
        // composition root makes for its panes (General and Lock Screen have
        // their own when none is given).
        SettingsModel::Environment settingsEnvironment;
        SettingsWindowController::PaneFactories settingsPanes;
        // The panel's sections, tab by tab; none: the tabs show nothing.
        PanelSections panelSections;
        // Whether the desktop asks for reduced motion; none: full motion.
        std::function<bool()> reduceMotion;
    };

    AppDelegate(AppServices services, Options options);
    ~AppDelegate() override;

    // Application life cycle.
    void applicationDidFinishLaunching();
    bool applicationShouldTerminate();
    void applicationWillTerminate();
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // The quit path of the program: asks, then terminates with status 0. A
    // termination signal skips the question (the marker keeps a lock for the
    // next run) and, while locked, ends with 128 + the signal's number: a
    // failure, so that the supervisor starts the program again at once.
    void terminate();
    void terminateForSignal(int signal);
    // A second launch of the program asked this one to show itself, or to
    // open the settings pane named as in --open-settings=<pane>.
    void reopen(const std::optional<std::string>& settingsPane = std::nullopt);
    // A second launch was started with --open-pairing: pairing is asked for
    // here as a first start with it asks for it.
    void reopenPairing();
    // The pane the first --open-settings argument names: what follows "=",
    // empty when nothing does; none without such an argument.
    static std::optional<std::string> settingsPaneArgument(const std::vector<std::string>& args);

    // Action methods.
    void menuBarSettingsChanged();
    void registerLockShortcut();
    void macOSScreenLocked();
    void macOSScreenUnlocked();
    void checkForUpdates();
    void lockNow();
    void showPasswordSetup();
    void showMain() { showMain(std::nullopt); }
    void quit();

    void showMain(std::optional<SettingsModel::Pane> pane);
    void presentPairingWindow();
    void showRecoveryCode(const std::string& code);
    void refreshMenu();
    void configureStatusItem();
    void deleteAppData();

    // Lock glue.
    void lock(const LockTrigger& trigger);
    void handleUnlock(bool recoveryUsed);
    std::optional<bool> macOSSessionIsLocked();
    void sendIntruderPhotoToPhone(const std::filesystem::path& photo, int failedAttempts);
    CompanionController& companion();
    // The closures handed to remote input and the companion.
    bool inputBlocked();
    // The session's lock state read at most every 0.3 s; nullopt while it
    // cannot be read, which callers count as locked.
    std::optional<bool> macOSLockCached();

    bool isLocked() const { return isLocked_; }
    bool observedVerifiedMacOSLock() const { return observedVerifiedMacOSLock_; }
    PasswordStore& store() { return *store_; }
    MenuBarController* menuBar() const { return menuBar_.get(); }
    SettingsWindowController* mainWindow() const { return mainWindow_.get(); }
    SetupWindowControlling* setupWindow() const { return setupWindow_.get(); }
    PairingWindowController* pairingWindow() const { return pairingWindow_.get(); }
    // Shown while "Delete app data" waits for the keyring.
    QWidget* deletionProgress() const { return deletionProgress_.data(); }
    LockerControlling* locker() const { return locker_.get(); }
    IdleSleepGuard& idleSleepGuard() { return *idleSleepGuard_; }

    // What launch schedules for 0.2 s later: the windows the flags and the
    // state ask for.
    void deferredLaunchActions();

private:
    // The one way a run ends: the deadline starts, the termination steps run, the loop ends.
    void endRun(int status);
    // "Delete app data" once the keyring answered (or the run ends first):
    // the settings and files go; the forgotten phones that the keyring did
    // not confirm deleted stay written down. Once.
    void eraseLocalData(bool keyringDone);
    void dataDeleted(const std::string& notDeleted);
    std::function<void()> weakly(void (AppDelegate::*method)());

    AppServices services_;
    Options options_;
    std::unique_ptr<PasswordStore> store_;
    std::unique_ptr<MenuBarController> menuBar_;
    std::unique_ptr<PairingWindowController> pairingWindow_;
    std::unique_ptr<LockerControlling> locker_;
    std::unique_ptr<SetupWindowControlling> setupWindow_;
    std::unique_ptr<SettingsWindowController> mainWindow_;
    bool isLocked_ = false;
    bool observedVerifiedMacOSLock_ = false;
    std::unique_ptr<IdleSleepGuard> idleSleepGuard_;
    std::unique_ptr<CompanionController> companion_;
    std::unique_ptr<CompanionAgentWiring> companionWiring_;
    std::unique_ptr<AlertMonitor> alertMonitor_;
    struct {
        std::optional<bool> locked;
        double at = -10;
    } macOSLockReading_;
    bool terminated_ = false;
    // Counts lock, unlock and session signals, so that a session reading
    // asked for at lock time is dropped once something newer happened.
    std::uint64_t sessionReadingEpoch_ = 0;
    // The alert while it is open.
    QPointer<QWidget> alert_;
    // "Delete app data" waits for the keyring.
    bool deletingData_ = false;
    QPointer<QWidget> deletionProgress_;
};

}  // namespace tarnwick
