#include "App/AppDelegate.h"

#include <time.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "Agents/AgentBridge.h"
#include "Alerts/AlertMonitor.h"
#include "Alerts/AlertSettingsStore.h"
#include "App/UpdaterController.h"
#include "Companion/CompanionAgentWiring.h"
#include "Companion/PairingWindowController.h"
#include "Controls/DisplayDimmer.h"
#include "Controls/RemoteInputController.h"
#include "Controls/SystemAudio.h"
#include "Defaults.h"
#include "HotKeys/HotKeyCenter.h"
#include "Logging/AppLog.h"
#include "MenuBar/MenuBarController.h"
#include "Metrics/MetricsSampler.h"
#include "Power/IdleSleepGuard.h"
#include "Power/KeepAwakeController.h"
#include "SessionLockState.h"
#include "Settings/AppSettings.h"
#include "Settings/NotificationCenter.h"
#include "Storage/LegacyFaceData.h"
#include "Storage/LockState.h"
#include "Storage/TarnwickData.h"
#include "Uuid.h"

namespace tarnwick {
namespace {

// A marker we cannot stat (a permission or loop error, not "no such file")
// may still mean "was locked": lock again rather than let start-up throw or
// come up unlocked.
bool lockMarkerPresent() {
    std::error_code ec;
    const bool present = std::filesystem::exists(LockState::markerURL(), ec);
    if (ec) {
        AppLog::write("lock marker could not be read (" + ec.message() + "); treating it as present");
        return true;
    }
    return present;
}

constexpr const char* kClearClipboardKey = "clearClipboardOnLock";

double bootClockSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool hasArgument(const std::vector<std::string>& args, std::string_view arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

// The legacy clean-up's view of the user defaults.
class DefaultsForLegacy final : public LegacyDefaults {
public:
    explicit DefaultsForLegacy(Defaults& d) : d_(d) {}
    bool boolValue(std::string_view key) const override { return d_.boolValue(key).value_or(false); }
    void setBool(std::string_view key, bool value) override { d_.setBool(key, value); }
    std::optional<std::string> stringValue(std::string_view key) const override { return d_.string(key); }
    void setString(std::string_view key, std::string_view value) override { d_.setString(key, value); }
    void removeValue(std::string_view key) override { d_.remove(key); }

private:
    Defaults& d_;
};

// No earlier version of this program on Linux kept face-unlock secrets, so
// there is never such an item to delete.
class NoLegacySecrets final : public LegacySecretStore {
public:
    SecretDeleteStatus deleteGenericPassword(std::string_view, std::string_view) override {
        return SecretDeleteStatus::notFound;
    }
};

}  // namespace

AppDelegate::AppDelegate(AppServices services, Options options) : services_(services), options_(std::move(options)) {
    store_ = options_.store ? std::move(options_.store) : std::make_unique<PasswordStore>();
    if (!options_.uptime) options_.uptime = bootClockSeconds;
    if (!options_.exitEventLoop) options_.exitEventLoop = [](int status) { QCoreApplication::exit(status); };
    if (!options_.showAlert) {
        // Not modal, and no nested event loop: a lock that comes while the code
        // is on screen must still reach its windows and take the input (a modal
        // alert would block them), and must not tear the setup window down
        // underneath a save that is still on the stack. The alert stays under
        // the lock windows and is there again after the unlock.
        options_.showAlert = [this](const std::string& title, const std::string& text,
                                    std::function<void()> dismissed) {
            delete alert_.data();  // an older code no longer works
            auto* box = new QMessageBox;
            box->setObjectName("recoveryCodeAlert");
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setAttribute(Qt::WA_QuitOnClose, false);
            box->setWindowModality(Qt::NonModal);
            box->setText(QString::fromStdString(title));
            box->setInformativeText(QString::fromStdString(text));
            box->setStandardButtons(QMessageBox::Ok);
            box->setTextInteractionFlags(Qt::TextSelectableByMouse);
            // The code is in the informative text, which Qt makes unselectable:
            // a password-manager user copies it from there.
            if (auto* details = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
                details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            }
            if (dismissed) QObject::connect(box, &QMessageBox::finished, this, [dismissed] { dismissed(); });
            alert_ = box;
            box->show();
            box->raise();
            box->activateWindow();
        };
    }
    idleSleepGuard_ = std::make_unique<IdleSleepGuard>(services_.power);
}

AppDelegate::~AppDelegate() {
    delete alert_.data();
    delete deletionProgress_.data();
    // The panel, the pairing window and the settings window observe the
    // companion, which goes before them otherwise.
    menuBar_.reset();
    pairingWindow_.reset();
    mainWindow_.reset();
}

std::function<void()> AppDelegate::weakly(void (AppDelegate::*method)()) {
    QPointer<AppDelegate> self(this);
    return [self, method] {
        if (self) (self.data()->*method)();
    };
}

// ---- Launch -----------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
    AppLog::write("applicationDidFinishLaunching");
    services_.updater.start();
    // No Dock and no main menu exist here: a tray application has neither.

    const auto& args = options_.arguments;
    if (hasArgument(args, "--reset-password")) {
        try {
            store_->deleteRecord();
        } catch (const std::exception&) {
        }
    }

    // Only a record that was read and found unusable goes; one that could not
    // be read at all may be fine, and deleting it would lose the credential.
    switch (store_->recordStatus()) {
        case PasswordRecordStatus::invalid:
            try {
                store_->deleteRecord();
            } catch (const std::exception&) {
            }
            break;
        case PasswordRecordStatus::unreadable:
            AppLog::write("password record could not be read; keeping it");
            break;
        case PasswordRecordStatus::absent:
        case PasswordRecordStatus::usable:
            break;
    }

    {
        DefaultsForLegacy legacyDefaults(services_.defaults);
        NoLegacySecrets secrets;
        LegacyFaceData::eraseIfNeeded(legacyDefaults, secrets);
    }

    services_.metrics.start();
    services_.audio.start();
    services_.dimmer.start();
    services_.keepAwake.start();

    auto& companion = this->companion();
    companion.start();
    companion.presentPairingWindow = weakly(&AppDelegate::presentPairingWindow);

    QPointer<AppDelegate> self(this);
    services_.remoteInput.isLocked = [self] { return self ? self->inputBlocked() : true; };
    companion.isMacOSScreenLocked = [self] { return self ? self->macOSLockCached() : std::optional<bool>(true); };

    companionWiring_ = std::make_unique<CompanionAgentWiring>(companion, services_);
    companionWiring_->start();

    alertMonitor_ = std::make_unique<AlertMonitor>(
        services_.alertSettings, services_.metrics, services_.agentBridge, companion, services_.notifier,
        [self] { return self ? self->isLocked_ : false; }, services_.defaults);
    alertMonitor_->start();

    configureStatusItem();
    registerLockShortcut();
    services_.agentBridge.start();

    services_.notifications.observe(AppSettings::menuBarChangedNotification, this,
                                    weakly(&AppDelegate::menuBarSettingsChanged));
    services_.notifications.observe(AppSettings::shortcutChangedNotification, this,
                                    weakly(&AppDelegate::registerLockShortcut));
    services_.sessionLock.observe(weakly(&AppDelegate::macOSScreenLocked), weakly(&AppDelegate::macOSScreenUnlocked));

    if (store_->isConfigured() && lockMarkerPresent()) {
        AppLog::write("relaunch while marked locked → re-locking");
        lock(LockTrigger::relaunch());
    }

    QTimer::singleShot(200, this, [this] { deferredLaunchActions(); });
}

void AppDelegate::deferredLaunchActions() {
    const auto& args = options_.arguments;
    const auto pane = settingsPaneArgument(args);
    if (pane) showMain(SettingsModel::paneFromRaw(*pane));
    if (!pane && !store_->isConfigured()) showPasswordSetup();
    if (hasArgument(args, "--open-menubar-panel") && menuBar_) menuBar_->open();
    if (hasArgument(args, "--open-pairing") && !isLocked_) companion().showPairing();
}

// ---- Termination ------------------------------------------------------------

bool AppDelegate::applicationShouldTerminate() {
    if (isLocked_) {
        AppLog::write("termination rejected while locked");
        return false;
    }
    return true;
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    // A quit while "Delete app data" waits for the keyring still deletes
    // what is ours; the phone the keyring kept stays refused.
    eraseLocalData(false);
    services_.dimmer.restore();
    // Settings are written a moment after they change: the last ones reach
    // the disk now, before anything that may wait (the sleep helper's round
    // trip, the bridge's stop) and be cut short by the shutdown's deadline.
    services_.defaults.flush();
    services_.keepAwake.shutdown();
    services_.agentBridge.stop();
    // Whatever those changed goes after, as far as the deadline lets it.
    services_.defaults.writeSoon();
}

void AppDelegate::terminate() {
    if (!applicationShouldTerminate()) return;
    endRun(0);
}

void AppDelegate::endRun(int status) {
    if (options_.shutdownBegins) options_.shutdownBegins(status);
    applicationWillTerminate();
    options_.exitEventLoop(status);
}

void AppDelegate::terminateForSignal(int signal) {
    AppLog::write("termination signal " + std::to_string(signal) + (isLocked_ ? " while locked" : ""));
    // A signal that comes while launch has yet to act on the marker ends a run
    // that the marker will lock as well.
    const bool locked = isLocked_ || (store_->isConfigured() && lockMarkerPresent());
    // A failure status (the shell's 128 + signal) is what makes the user unit
    // start us again at once; the marker then locks the screens again.
    endRun(locked ? 128 + signal : 0);
}

std::optional<std::string> AppDelegate::settingsPaneArgument(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg.rfind("--open-settings", 0) != 0) continue;
        // Split once at "="; the pane is what follows, empty when nothing does.
        const auto eq = arg.find('=');
        return eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    }
    return std::nullopt;
}

void AppDelegate::reopen(const std::optional<std::string>& settingsPane) {
    if (settingsPane) {
        AppLog::write("reopen: a second launch asked this instance to open settings");
        showMain(SettingsModel::paneFromRaw(*settingsPane));
        return;
    }
    AppLog::write("reopen: a second launch asked this instance to show itself");
    bool anyVisible = false;
    for (const QWidget* w : QApplication::topLevelWidgets()) anyVisible = anyVisible || w->isVisible();
    applicationShouldHandleReopen(anyVisible);
}

void AppDelegate::reopenPairing() {
    AppLog::write("reopen: a second launch asked this instance to pair an iPhone");
    if (!isLocked_) companion().showPairing();
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) {
        if (store_->isConfigured())
            showMain(std::nullopt);
        else
            showPasswordSetup();
    }
    return true;
}

// ---- Action methods ---------------------------------------------------------

void AppDelegate::menuBarSettingsChanged() {
    if (menuBar_) menuBar_->refreshIcon();
}

void AppDelegate::registerLockShortcut() {
    QPointer<AppDelegate> self(this);
    services_.hotKeys.registerShortcuts(services_.settings.lockShortcuts(), [self](const LockShortcut& s) {
        if (self) self->lock(LockTrigger::byHotKey(s));
    });
}

void AppDelegate::checkForUpdates() {
    if (UpdaterController::isBundledApp()) services_.updater.checkForUpdates();
}

void AppDelegate::lockNow() {
    lock(LockTrigger::manual());
}

void AppDelegate::quit() {
    if (!isLocked_) terminate();
}

// ---- Status item ------------------------------------------------------------

void AppDelegate::configureStatusItem() {
    AppLog::write("configureStatusItem");
    QPointer<AppDelegate> self(this);
    PanelActions actions;
    actions.lockNow = [self] {
        if (self) self->lock(LockTrigger::manual());
    };
    actions.setUpPasscode = weakly(&AppDelegate::showPasswordSetup);
    actions.openSettings = [self] {
        if (self) self->showMain(std::nullopt);
    };
    actions.openPairing = [self] {
        if (self && !self->isLocked_) self->companion().showPairing();
    };
    actions.openPhoneSettings = [self] {
        if (self) self->showMain(SettingsModel::Pane::iphone);
    };
    actions.quit = [self] {
        if (self && !self->isLocked_) self->terminate();
    };
    auto controller = std::make_unique<MenuBarController>(PanelState{}, services_.settings, services_.agentBridge,
                                                          companion(), services_.metrics, std::move(actions));
    controller->state().isPasscodeConfigured = store_->isConfigured();
    controller->setKeepAwake(services_.keepAwake);
    controller->setSections(options_.panelSections);
    controller->reduceMotion = options_.reduceMotion;
    controller->usageAlertThreshold = [&store = services_.alertSettings] {
        return store.preferences().shownUsageThreshold();
    };
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        AppLog::write("status item: the desktop has no system tray; running without one");
    menuBar_ = std::move(controller);
}

void AppDelegate::refreshMenu() {
    if (menuBar_) menuBar_->state().isPasscodeConfigured = store_->isConfigured();
}

// ---- Windows ----------------------------------------------------------------

void AppDelegate::showMain(std::optional<SettingsModel::Pane> pane) {
    AppLog::write("showMain");
    if (isLocked_) return;
    if (!mainWindow_) {
        QPointer<AppDelegate> self(this);
        SettingsModel::Callbacks callbacks{
            .onLock =
                [self] {
                    if (self) self->lock(LockTrigger::manual());
                },
            .onChangePasscode = weakly(&AppDelegate::showPasswordSetup),
            .onDeleteApp = weakly(&AppDelegate::deleteAppData),
            .onPairIPhone =
                [self] {
                    if (self && !self->isLocked_) self->companion().showPairing();
                },
        };
        auto model = std::make_unique<SettingsModel>(services_.settings, services_.notifications, std::move(callbacks),
                                                     options_.settingsEnvironment);
        // The window builds the page it opens on: only the one asked for.
        if (pane) model->setSelection(*pane);
        model->refresh();
        mainWindow_ =
            std::make_unique<SettingsWindowController>(std::move(model), services_.hotKeys, options_.settingsPanes);
    }
    mainWindow_->show(pane);
}

void AppDelegate::showPasswordSetup() {
    AppLog::write("showPasswordSetup");
    if (isLocked_) return;
    if (!options_.makeSetupWindow) {
        AppLog::write("password setup window unavailable");
        return;
    }
    QPointer<AppDelegate> self(this);
    setupWindow_ = options_.makeSetupWindow(*store_, services_.settings, [self](const std::string& code) {
        if (!self) return;
        self->refreshMenu();
        self->showRecoveryCode(code);
    });
    if (setupWindow_) setupWindow_->show();
}

void AppDelegate::showRecoveryCode(const std::string& code) {
    options_.showAlert(
        "Save your recovery code",
        "Store this in your password manager:\n\n" + code +
            "\n\nIf you ever forget your password, enter this code on the lock screen to set a new one.",
        {});
}

void AppDelegate::presentPairingWindow() {
    if (isLocked_) return;
    if (!pairingWindow_) pairingWindow_ = std::make_unique<PairingWindowController>(companion());
    pairingWindow_->show();
}

void AppDelegate::deleteAppData() {
    if (isLocked_ || deletingData_) return;
    AppLog::write("deleteAppData requested");
    try {
        store_->deleteRecord();
    } catch (const std::exception&) {
    }
    // Without starting afresh, so no new identity is stored. The settings go
    // once the secret store has answered: a phone whose record it would not
    // delete keeps its forgotten-phone record, which still refuses it at the
    // next start and retries the deletion. The GUI thread waits for none of
    // it; a keyring that takes its time is shown to be waited for.
    deletingData_ = true;
    // Whatever the pairing window says is about a link being deleted now.
    if (pairingWindow_ && pairingWindow_->window()) pairingWindow_->window()->close();
    auto* progress = new QProgressDialog;
    progress->setObjectName("deletionProgress");
    progress->setWindowTitle("Deleting Tarnwick");
    progress->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->setAttribute(Qt::WA_QuitOnClose, false);
    progress->setLabelText("Deleting Tarnwick\u2019s data\u2026\nWaiting for the keyring to delete the phone link\u2019s "
                           "keys.");
    progress->setCancelButton(nullptr);
    progress->setRange(0, 0);
    progress->setMinimumDuration(0);
    deletionProgress_ = progress;
    progress->show();
    QPointer<AppDelegate> self(this);
    companion().eraseAll([self](const std::string& notDeleted) {
        if (self) self->dataDeleted(notDeleted);
    });
}

void AppDelegate::dataDeleted(const std::string& notDeleted) {
    eraseLocalData(notDeleted.empty());
    delete deletionProgress_.data();
    if (notDeleted.empty()) {
        terminate();
        return;
    }
    // The keyring's own words went to the log; the user is told what they
    // mean, and the program ends once they have read it.
    QPointer<AppDelegate> self(this);
    options_.showAlert(
        "Some app data could not be deleted",
        "The keyring did not delete the phone link\u2019s keys: it may be locked or not answering. The unpaired "
        "iPhone stays refused; unlock the keyring and open Tarnwick again to finish.",
        [self] {
            if (self) self->terminate();
        });
}

void AppDelegate::eraseLocalData(bool keyringDone) {
    if (!std::exchange(deletingData_, false)) return;
    services_.settings.eraseForUninstall();
    if (!keyringDone) companion().keepForgottenRecord();
    TarnwickData::eraseStoredFiles();
    NoLegacySecrets secrets;
    LegacyFaceData::eraseAll(secrets);
}

// ---- Lock glue --------------------------------------------------------------

CompanionController& AppDelegate::companion() {
    if (!companion_) {
        QPointer<AppDelegate> self(this);
        companion_ = std::make_unique<CompanionController>(
            [self](const UnlockVerification& v) {
                if (!self || !self->locker_) return false;
                return self->locker_->requestUnlock(v);
            },
            [self] {
                if (self) self->lock(LockTrigger::manual());
            },
            options_.companionLink);
    }
    return *companion_;
}

void AppDelegate::lock(const LockTrigger& trigger) {
    AppLog::write("lockNow requested");
    if (!store_->isConfigured() || isLocked_) return;
    if (!locker_ && !options_.makeLocker) {
        // Without a lock screen there is nothing to lock with; claiming a lock
        // (marker, state to the phone) would be a lie.
        AppLog::write("lock screen unavailable: not locking");
        return;
    }
    if (setupWindow_) {
        setupWindow_->close();
        setupWindow_.reset();
    }
    if (!locker_) {
        QPointer<AppDelegate> self(this);
        locker_ = options_.makeLocker(*store_, services_.settings, [self](bool recoveryUsed) {
            if (self) self->handleUnlock(recoveryUsed);
        });
        locker_->onFailedAttemptPhoto = [self](const std::filesystem::path& photo, int failedAttempts) {
            if (self) self->sendIntruderPhotoToPhone(photo, failedAttempts);
        };
    }
    isLocked_ = true;
    if (menuBar_) menuBar_->setIsLocked(true);
    if (pairingWindow_ && pairingWindow_->window()) pairingWindow_->window()->close();
    LockState::mark();
    if (services_.defaults.boolValue(kClearClipboardKey).value_or(false)) {
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            // Selecting text on X11 copies it to the PRIMARY selection too, where
            // a middle click pastes it: that one goes as well.
            app->clipboard()->clear(QClipboard::Clipboard);
            if (app->clipboard()->supportsSelection()) app->clipboard()->clear(QClipboard::Selection);
        }
        AppLog::write("clipboard cleared on lock");
    }
    services_.remoteInput.lockStateChanged(true);
    // The screens are covered before anything that waits on another process:
    // a slow or hung session manager must not hold the desktop open.
    locker_->lock(trigger);
    companion().setLocked(true);
    // A locked machine may be left to run out of power: settings changed
    // just before go to disk now rather than after the usual moment.
    services_.defaults.writeSoon();

    observedVerifiedMacOSLock_ = false;
    const auto epoch = ++sessionReadingEpoch_;
    QPointer<AppDelegate> self(this);
    services_.sessionLock.readLocked([self, epoch](std::optional<bool> locked) {
        // A session signal or an unlock since the question was asked has the
        // newer word; this answer is stale then.
        if (!self || self->sessionReadingEpoch_ != epoch || !self->isLocked_) return;
        self->observedVerifiedMacOSLock_ = locked == true;
    });
    idleSleepGuard_->begin();
}

void AppDelegate::handleUnlock(bool recoveryUsed) {
    AppLog::write(std::string("handleUnlock recoveryUsed=") + (recoveryUsed ? "true" : "false"));
    isLocked_ = false;
    ++sessionReadingEpoch_;
    if (menuBar_) menuBar_->setIsLocked(false);
    LockState::clear();
    idleSleepGuard_->end();
    companion().setLocked(false);
    services_.remoteInput.lockStateChanged(false);
    if (recoveryUsed) {
        try {
            store_->deleteRecord();
        } catch (const std::exception&) {
        }
        refreshMenu();
        showPasswordSetup();
    }
}

std::optional<bool> AppDelegate::macOSSessionIsLocked() {
    return services_.sessionLock.isLocked();
}

std::optional<bool> AppDelegate::macOSLockCached() {
    double now = options_.uptime();
    if (now - macOSLockReading_.at > 0.3) {
        macOSLockReading_.locked = macOSSessionIsLocked();
        macOSLockReading_.at = now;
    }
    return macOSLockReading_.locked;
}

bool AppDelegate::inputBlocked() {
    return isLocked_ || macOSLockCached().value_or(true);
}

void AppDelegate::macOSScreenLocked() {
    if (!isLocked_) return;
    ++sessionReadingEpoch_;
    if (macOSSessionIsLocked() == true) {
        observedVerifiedMacOSLock_ = true;
        AppLog::write("verified macOS screen lock");
    } else {
        AppLog::write("rejected unverified macOS screen-locked notification");
    }
}

void AppDelegate::macOSScreenUnlocked() {
    AppLog::write("macOS screen unlocked");
    if (!isLocked_) return;
    ++sessionReadingEpoch_;
    if (observedVerifiedMacOSLock_ && macOSSessionIsLocked() == false) {
        observedVerifiedMacOSLock_ = false;
        AppLog::write("standing down Tarnwick after trusted macOS unlock");
        if (locker_ && locker_->isLocked()) {
            AppLog::write("standDown: releasing after trusted macOS unlock");
            locker_->unlock(false);
        }
        return;
    }
    AppLog::write("rejected unverified macOS screen-unlocked notification");
}

void AppDelegate::sendIntruderPhotoToPhone(const std::filesystem::path& photo, int failedAttempts) {
    auto& c = companion();
    if (!c.companionStatus().pairedDeviceName) return;
    c.publishIntruderPhoto({Uuid::random(), std::chrono::system_clock::now(), failedAttempts, photo});
}

}  // namespace tarnwick
