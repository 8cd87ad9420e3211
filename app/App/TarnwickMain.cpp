#include "App/TarnwickMain.h"

#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Agents/AgentBridge.h"
#include "Alerts/AlertMonitor.h"
#include "Alerts/AlertSettingsStore.h"
#include "App/AppDelegate.h"
#include "App/ShutdownDeadline.h"
#include "App/UpdaterController.h"
#include "Background/BackgroundPlayer.h"
#include "Background/SystemWallpaperLibrary.h"
#include "Camera/FailedAttemptCamera.h"
#include "Camera/FailedAttemptStore.h"
#include "Controls/AppLauncher.h"
#include "Controls/DisplayDimmer.h"
#include "Controls/RemoteInputController.h"
#include "Controls/ShortcutsRunner.h"
#include "Controls/SystemAudio.h"
#include "DisplayCheck.h"
#include "HotKeys/HotKeyCenter.h"
#include "InstanceLock.h"
#include "LoginItem.h"
#include "Lock/LockScreenFactory.h"
#include "Logging/AppLog.h"
#include "MenuBar/Sections/SectionRegistration.h"
#include "MenuBar/Sections/SystemSections.h"
#include "Metrics/MetricsSampler.h"
#include "Power/KeepAwakeController.h"
#include "Power/SleepHelperClient.h"
#include "Settings/AppSettings.h"
#include "Settings/DesktopOpener.h"
#include "Settings/NotificationCenter.h"
#include "Settings/Panes/SettingsPanes.h"
#include "Setup/SetupWindowController.h"
#include "Storage/SupportFolder.h"
#include "SystemServiceDiscovery.h"
#include "TerminationSignals.h"
#include "linux/AtspiTextFocusSource.h"
#include "linux/BluezGattPeripheral.h"
#include "linux/GSettingsNaturalScrolling.h"
#include "linux/GSettingsReducedMotion.h"
#include "linux/LibsecretStore.h"
#include "linux/LinuxOwnerAuthenticator.h"
#include "linux/LinuxPlatform.h"
#include "linux/LinuxSystemMetrics.h"
#include "linux/QtCameraSource.h"
#include "linux/ThemeSystemSounds.h"
#include "linux/SystemdServiceWatchdog.h"
#include "linux/SystemdUserUnitLoginItem.h"
#include "linux/X11LockCover.h"
#include "linux/XTestRemoteInputEngine.h"

namespace tarnwick {
namespace {

// Qt picks X11 unless told otherwise; another platform (offscreen, for one)
// needs no X display.
bool usesX11() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return platform == nullptr || *platform == '\0' || std::string_view(platform).starts_with("xcb");
}

// A later launch's request. The running copy listens from the moment its
// application object exists, a little after it took the instance lock: a
// request that finds nobody listening yet is sent again until the time is
// up. One that reached a listener is never sent twice.
ReopenAnswer askRunningInstance(const std::filesystem::path& socket, const ReopenRequest& request) {
    using namespace std::chrono;
    constexpr auto kAnswerTime = milliseconds(2000);
    const auto deadline = steady_clock::now() + seconds(10);
    for (;;) {
        const auto asked = steady_clock::now();
        const auto left = duration_cast<milliseconds>(deadline - asked);
        const auto answer = requestReopen(socket, std::min(left, kAnswerTime), request);
        const auto now = steady_clock::now();
        // Nobody there is told at once; a listener that took the request and
        // said nothing has used the whole answer time.
        if (answer != ReopenAnswer::noAnswer || now - asked >= kAnswerTime / 2 || now >= deadline) return answer;
        std::this_thread::sleep_for(milliseconds(50));
    }
}

// Requests from later launches, taken from the moment the application object
// exists and held until launching is done, so that none is lost to a
// half-started application and each is acted on as a launch with its
// arguments would be.
class LaterLaunches {
public:
    explicit LaterLaunches(const std::filesystem::path& socket) {
        try {
            listener_ = std::make_unique<ReopenListener>(socket, [this](const ReopenRequest& request) {
                if (delegate_)
                    act(request);
                else
                    held_.push_back(request);
            });
        } catch (const std::exception& e) {
            AppLog::write(std::string("reopen requests unavailable: ") + e.what());
        }
    }
    // Launching is done: what waited is acted on, in the order it came.
    void launched(AppDelegate& delegate) {
        delegate_ = &delegate;
        for (const auto& request : std::exchange(held_, {})) act(request);
    }
    // The delegate goes: requests are held (and dropped) from here on.
    void ending() { delegate_ = nullptr; }

private:
    void act(const ReopenRequest& request) {
        if (request.pairing)
            delegate_->reopenPairing();
        else
            delegate_->reopen(request.settingsPane);
    }

    AppDelegate* delegate_ = nullptr;
    std::vector<ReopenRequest> held_;
    std::unique_ptr<ReopenListener> listener_;
};

}  // namespace

int TarnwickMain::main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits the mask.
    deferTerminationSignals();
    // From here on a line that finds the log held by another process waits
    // on a thread of its own instead of holding its caller, the GUI thread
    // least of all. Made first and gone last, so that every line of the run,
    // the last one too, lands within its bound.
    AppLog::Writer logWriter;
    // The unit arms its watchdog once we say we are ready (below, when
    // launching is done); a unit written by an older version arms it at the
    // fork, and gets the same start allowance from here.
    SystemdServiceWatchdog watchdog;
    watchdog.extendOnce(std::chrono::seconds(SystemdUserUnitLoginItem::kStartSeconds));
    // Outlives everything below: once a quit begins, whatever still waits at
    // the end (a hung service, a device, a copy) is cut short in time.
    ShutdownDeadline shutdown(watchdog);
    // A second copy would fight the first over the hot keys, the marker and
    // the bridge socket. Checked before Qt starts, so that the refusal is clear
    // even where no display can be opened.
    SupportFolder::ensureExists();
    // Killed by a broken pipe, the program would end with what a supervisor
    // counts as a clean stop, leaving a locked screen uncovered.
    std::signal(SIGPIPE, SIG_IGN);
    const auto reopenSocket = SupportFolder::path() / "instance.sock";
    auto instance = InstanceLock::acquire(SupportFolder::path() / "tarnwick.lock");
    if (instance.outcome == InstanceLock::Outcome::heldElsewhere) {
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        // The running copy checks the record at every unlock; only a start
        // of its own may delete it, so nothing is reset (and nothing shown).
        if (std::find(arguments.begin(), arguments.end(), "--reset-password") != arguments.end()) {
            std::fprintf(stderr,
                         "Tarnwick is already running for this user: quit it first, then start it with "
                         "--reset-password.\n");
            AppLog::write("second instance refused: --reset-password while Tarnwick is running; nothing was reset");
            return kExitStatusStartRefused;
        }
        std::fprintf(stderr, "Tarnwick is already running for this user.\n");
        // What a first start does with its arguments, the running one does:
        // open the settings pane asked for, then pair.
        const auto pane = AppDelegate::settingsPaneArgument(arguments);
        const bool pairing = std::find(arguments.begin(), arguments.end(), "--open-pairing") != arguments.end();
        bool shown = true;
        if (pane || !pairing)
            shown = askRunningInstance(reopenSocket, ReopenRequest{pane, false}) == ReopenAnswer::shown;
        if (pairing)
            shown = askRunningInstance(reopenSocket, ReopenRequest{std::nullopt, true}) == ReopenAnswer::shown && shown;
        AppLog::write(std::string("second instance refused: Tarnwick is already running") +
                      (shown ? "; asked it to show itself" : "; it did not answer the request to show itself"));
        return kExitStatusStartRefused;
    }
    if (instance.outcome == InstanceLock::Outcome::failed) {
        std::fprintf(stderr, "Tarnwick could not take its instance lock in %s: %s\n", SupportFolder::path().c_str(),
                     instance.error.c_str());
        return kExitStatusStartRefused;
    }

    if (usesX11()) {
        if (auto reason = displayUnavailableReason()) {
            std::fprintf(stderr, "Tarnwick needs an X display and cannot start: %s.\n", reason->c_str());
            return kExitStatusStartRefused;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("Tarnwick");
    QApplication::setApplicationVersion(TARNWICK_VERSION);
    QApplication::setDesktopFileName(QString::fromUtf8(kBundleIdentifier.data(), kBundleIdentifier.size()));
    // The windows come and go; the tray item keeps the program running.
    QApplication::setQuitOnLastWindowClosed(false);
    // A later launch may ask for something at once: from here on it is heard.
    LaterLaunches laterLaunches(reopenSocket);
    // Beats from the GUI thread: a stopped or hung event loop no longer guards
    // the lock. They start with the "ready" below.
    QTimer watchdogBeat;
    const auto startBeating = [&watchdog, &watchdogBeat] {
        watchdog.ready();
        const auto timeout = watchdog.timeout();
        if (!timeout) return;
        QObject::connect(&watchdogBeat, &QTimer::timeout, &watchdogBeat, [&watchdog] { watchdog.alive(); });
        watchdogBeat.start(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*timeout / 4),
                                    std::chrono::milliseconds(50)));
    };

    // The composition root: every service the program runs, built once, in
    // the order of what each depends on, and handed on by reference. Nothing
    // here starts work; the delegate starts the services at launch in their
    // fixed order and owns what it builds itself (the lock screen, the
    // companion, its agent wiring, the alert monitor, the status item and the
    // windows). Locals are destroyed in reverse, so every service outlives
    // the delegate.
    auto executable = QCoreApplication::applicationFilePath().toStdString();
    std::unique_ptr<Platform> platform = makeLinuxPlatform(executable);
    for (const auto& note : platform->notes) AppLog::write("platform: " + note);
    platform->notifier->checkAuthorized([](bool authorized) {
        if (!authorized) AppLog::write("platform: desktop notifications: no notification service yet");
    });

    NotificationCenter notifications;
    AppSettings settings(*platform->defaults, *platform->loginItem);
    settings.biometricAvailable = [&fingerprint = *platform->biometrics] { return fingerprint.isAvailable(); };
    // Measured by a player process, as the lock shows it: a picture that
    // crashes its decoder takes the player down, not Tarnwick.
    settings.averageLuminance = [](const std::filesystem::path& file) {
        BackgroundPlayer::Options options;
        options.log = [](const std::string& line) { AppLog::write(line); };
        return BackgroundPlayer::measure({file}, std::move(options));
    };
    HotKeyCenter hotKeys(*platform->hotKeys);
    UpdaterController updater;
    MetricsSampler metrics(std::make_unique<LinuxSystemMetrics>());
    SystemAudio audio(*platform->sound);
    DisplayDimmer dimmer(*platform->defaults, *platform->gamma, *platform->wake);
    AppLauncher launcher(*platform->defaults, platform->favouriteApps);
    ShortcutsRunner shortcuts(*platform->defaults);
    LinuxOwnerAuthenticator ownerAuth(*platform->biometrics);
    AgentBridge agentBridge(ownerAuth);
    SleepHelperClient sleepHelper(*platform->sleepHelper);
    KeepAwakeController keepAwake(*platform->defaults, *platform->power, sleepHelper, *platform->userIdle,
                                  *platform->systemSleep);
    keepAwake.activeAgents = [&agentBridge] { return agentBridge.activeCount(); };
    XTestRemoteInputEngine remoteInputEngine;  // on $DISPLAY; unavailable without X or XTEST
    AtspiTextFocusSource textFocus;
    GSettingsNaturalScrolling naturalScrolling;
    GSettingsReducedMotion reducedMotion;
    reducedMotion.reducesMotion();  // a first reading in the background, ready for the first open
    RemoteInputController::Options remoteInputOptions;
    remoteInputOptions.focus = &textFocus;
    remoteInputOptions.naturalScrolling = [&naturalScrolling] { return naturalScrolling.value(); };
    // The delegate gives it its "input blocked" test.
    RemoteInputController remoteInput(remoteInputEngine, remoteInputOptions);
    AlertSettingsStore alertSettings(*platform->defaults);
    QtCameraSource cameraSource;
    CameraDevices cameras(cameraSource, *platform->defaults);
    FailedAttemptCamera failedAttemptCamera(cameras);

    AppServices services{
        .defaults = *platform->defaults,
        .sessionLock = *platform->sessionLock,
        .power = *platform->power,
        .notifier = *platform->notifier,
        .notifications = notifications,
        .settings = settings,
        .hotKeys = hotKeys,
        .updater = updater,
        .metrics = metrics,
        .audio = audio,
        .dimmer = dimmer,
        .launcher = launcher,
        .shortcuts = shortcuts,
        .keepAwake = keepAwake,
        .remoteInput = remoteInput,
        .agentBridge = agentBridge,
        .alertSettings = alertSettings,
    };

    AppDelegate::Options options;
    options.makeLocker = lockScreenFactory(*platform->biometrics, &failedAttemptCamera, platform->desktopPicture.get());
    options.makeSetupWindow = setupWindowFactory();
    options.companionLink.secrets = std::make_shared<LibsecretStore>();
    options.companionLink.defaults = platform->defaults;
    // Pairing opens only after the owner proved who they are.
    options.companionLink.ownerAuth = &ownerAuth;
    {
        std::string note;
        options.companionLink.discovery = platform::makeSystemServiceDiscovery(&note);
        if (!note.empty()) AppLog::write("companion: " + note);
    }
    ThemeSystemSounds systemSounds;
    options.companionLink.userIdle = platform->userIdle.get();
    options.companionLink.sounds = &systemSounds;
    if (auto reason = BluezGattPeripheral::unavailableReason()) {
        AppLog::write("companion: Bluetooth LE unavailable (" + *reason +
                      "); the phone connects over the local network only");
    } else {
        AppLog::write("companion: Bluetooth LE through BlueZ on the system bus");
    }
    // Started with the network listener once a phone is paired or a pairing
    // offer is open. Made without BlueZ too: it then reports Bluetooth
    // unsupported, so the phone is not taken to be out of range and
    // walk-away says why it waits; and it comes up should BlueZ start later.
    options.companionLink.bluetooth = [](GattPeripheralDelegate& delegate) {
        return std::make_unique<BluezGattPeripheral>(delegate);
    };
    {
        auto& env = options.settingsEnvironment;
        env.touchIDAvailable = [&fingerprint = *platform->biometrics] { return fingerprint.isAvailable(); };
        env.displayNames = [] {
            std::vector<std::string> names;
            for (auto* screen : QGuiApplication::screens()) names.push_back(screen->name().toStdString());
            return names;
        };
        env.cameras = [&cameras] {
            std::vector<SettingsModel::Camera> list;
            for (const auto& d : cameras.survey().devices) list.push_back({d.uniqueID, d.name});
            return list;
        };
        // No prompt exists: a camera is ready when its device node opens.
        env.cameraAuthorization = [&cameras] {
            const auto& survey = cameras.survey();
            if (!survey.resolved) return CameraAuthorization::unknown;
            if (!survey.opens) return CameraAuthorization::notDetermined;
            return *survey.opens ? CameraAuthorization::authorized : CameraAuthorization::denied;
        };
        env.refreshCameras = [&cameras](std::function<void()> done) { cameras.refreshSurvey(std::move(done)); };
        // The lock screen can hold the keyboard and pointer only under X11.
        env.inputProtectionPossible = [] { return QGuiApplication::platformName() == "xcb"; };
        env.openPath = [](const std::filesystem::path& p) { return openWithDesktop(p); };
        env.executable = executable;
        env.wallpaperAssets = [] { return SystemWallpaperLibrary::assets(); };
        env.photoFolder = [] { return FailedAttemptStore::directory(); };
        env.recentPhotos = [](std::size_t limit) { return FailedAttemptStore::recentPhotos(limit); };
        env.updater = &updater;
    }
    // The settings pages are made only once launching is done, when the
    // delegate below exists and holds the companion controller.
    AppDelegate* application = nullptr;
    SettingsPaneServices paneServices{
        .companion = [&application]() -> CompanionStatusProviding& { return application->companion(); },
        .agentBridge = agentBridge,
        .alerts = alertSettings,
        .notifier = *platform->notifier,
        .launcher = launcher,
        .shortcuts = shortcuts,
        .helperPath = AgentConnections::installedHelperPath(),
        // The companion controller keeps this switch (and stores it).
        .sendsApprovalsToPhone = [&application] { return application->companion().sendsApprovalsToPhone(); },
        .setSendsApprovalsToPhone = [&application](bool on) { application->companion().setSendsApprovalsToPhone(on); },
    };
    addSettingsPanes(options.settingsPanes, std::move(paneServices));
    // The panel's sections, tab by tab, in order. Each factory is handed the
    // panel's state, providers and actions and may capture the services above.
    PanelSections panelSections;
    addAgentsAndMetricsSections(panelSections, [&alertSettings]() -> std::optional<int> {
        const auto t = alertSettings.preferences().shownUsageThreshold();
        if (!t) return std::nullopt;
        return static_cast<int>(std::clamp<std::int64_t>(*t, 0, 100));
    });
    addSystemSections(panelSections, {keepAwake, sleepHelper, audio, dimmer});
    options.panelSections = std::move(panelSections);
    options.reduceMotion = [&reducedMotion] { return reducedMotion.reducesMotion(); };
    for (int i = 1; i < argc; ++i) options.arguments.emplace_back(argv[i]);
    options.shutdownBegins = [&shutdown](int status) { shutdown.begin(status); };
    int status = 0;
    {
        AppDelegate delegate(services, std::move(options));
        application = &delegate;
        onTerminationSignal(&delegate, [&delegate](int signal) { delegate.terminateForSignal(signal); });
        QTimer::singleShot(0, &delegate, [&delegate, &laterLaunches, &services, &startBeating] {
            delegate.applicationDidFinishLaunching();
            // An earlier run that ended while locked left its cover up; with
            // no lock to put over it (unlocked, or nothing to unlock with) it goes now.
            if (!delegate.isLocked() && usesX11()) X11LockCover().removeLeftovers();
            laterLaunches.launched(delegate);
            // A probe's own setup is part of its start, not a stall of the
            // running program.
            if (afterLaunch) afterLaunch(services, delegate);
            // Launched, and relocked where the last run ended locked: from
            // here on the watchdog guards the event loop.
            startBeating();
        });
        status = QApplication::exec();
        // However the loop ended, what follows runs against the deadline.
        shutdown.begin(status);
        laterLaunches.ending();
    }
    AppLog::write("exited");
    return status;
}

}  // namespace tarnwick
