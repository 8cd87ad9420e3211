#include <gtest/gtest.h>

#include <QCoreApplication>

#include "Agents/AgentBridge.h"
#include "App/AppDelegate.h"
#include "Controls/RemoteInputController.h"
#include "MenuBar/MenuBarController.h"
#include "Power/IdleSleepGuard.h"
#include "Settings/AppSettings.h"
#include "ShellTestSupport.h"
#include "Storage/LockState.h"
#include "Storage/SupportFolder.h"

namespace tarnwick {
namespace {

struct LockerLog {
    std::vector<LockTrigger> locks;
    int unlocks = 0;
    bool refuseUnlock = false;
};

class FakeLocker final : public LockerControlling {
public:
    FakeLocker(LockerLog& log, std::function<void(bool)> onUnlock) : log_(log), onUnlock_(std::move(onUnlock)) {}
    void lock(const LockTrigger& t) override {
        log_.locks.push_back(t);
        locked_ = true;
    }
    void unlock(bool recoveryUsed) override {
        ++log_.unlocks;
        locked_ = false;
        onUnlock_(recoveryUsed);
    }
    bool requestUnlock(const UnlockVerification&) override {
        if (!locked_ || log_.refuseUnlock) return false;
        unlock(false);
        return true;
    }
    bool isLocked() const override { return locked_; }

private:
    LockerLog& log_;
    std::function<void(bool)> onUnlock_;
    bool locked_ = false;
};

struct SetupLog {
    int shown = 0;
    int closed = 0;
    std::function<void(const std::string&)> onSaved;
};

class FakeSetup final : public SetupWindowControlling {
public:
    explicit FakeSetup(SetupLog& log) : log_(log) {}
    void show() override { ++log_.shown; }
    void close() override { ++log_.closed; }

private:
    SetupLog& log_;
};

class AppDelegateTest : public test::ShellTest {
protected:
    LockerLog lockerLog;
    SetupLog setupLog;
    double uptime = 100;
    int exits = 0;
    std::vector<std::string> alerts;

    std::filesystem::path recordFile() const { return SupportFolder::path() / "password.json"; }

    std::unique_ptr<AppDelegate> makeDelegate(std::vector<std::string> args = {}) {
        AppDelegate::Options o;
        o.arguments = std::move(args);
        o.store = std::make_unique<PasswordStore>(recordFile(), 1);
        o.makeLocker = [this](PasswordStore&, AppSettings&, std::function<void(bool)> onUnlock) {
            return std::make_unique<FakeLocker>(lockerLog, std::move(onUnlock));
        };
        o.makeSetupWindow = [this](PasswordStore&, AppSettings&, std::function<void(const std::string&)> onSaved) {
            setupLog.onSaved = std::move(onSaved);
            return std::make_unique<FakeSetup>(setupLog);
        };
        o.uptime = [this] { return uptime; };
        o.exitEventLoop = [this] { ++exits; };
        o.showAlert = [this](const std::string& title, const std::string& text) {
            alerts.push_back(title + "|" + text);
        };
        return std::make_unique<AppDelegate>(std::move(o));
    }

    void writeRecord(std::int64_t iterations) {
        SupportFolder::ensureExists();
        PasswordStore store(recordFile(), 1);
        store.save("secret");
        auto j = nlohmann::json::parse(contents(recordFile()));
        j["iterations"] = iterations;
        put(recordFile(), j.dump());
    }
};

TEST_F(AppDelegateTest, LaunchStartsEveryServiceInOrder) {
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    // Services that start once per process log only the first time; every line
    // that is there must be in this order, and the per-launch ones must be there.
    const std::vector<std::pair<std::string, bool>> expected{
        {"applicationDidFinishLaunching", true},
        {"legacy face data erase: done", true},
        {"metrics: sampler started", false},
        {"audio: listening to the default output device", false},
        {"display: dimmer started", true},
        {"keep awake: started with 0 active agents", true},
        {"companion: started, no phone paired", true},
        {"companion: agent wiring started", true},
        {"alerts: monitor started", true},
        {"configureStatusItem", true},
        {"hotkey registered: ⌃⌥⌘L", true},
        {"agent bridge: started", false},
    };
    auto lines = logLines();
    std::size_t at = 0;
    for (const auto& [text, always] : expected) {
        auto it = std::find(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), text);
        if (it == lines.end()) {
            EXPECT_FALSE(always) << "missing or out of order: " << text;
            continue;
        }
        at = static_cast<std::size_t>(it - lines.begin()) + 1;
    }
    EXPECT_TRUE(AgentBridge::shared().isRunning());
    EXPECT_TRUE(RemoteInputController::shared().isLocked) << "remote input got its test";
    ASSERT_NE(app->menuBar(), nullptr);
    EXPECT_FALSE(app->menuBar()->state().isPasscodeConfigured);
    EXPECT_TRUE(Defaults::standard().boolValue("legacyFaceDataErased").value_or(false));

    app->deferredLaunchActions();
    EXPECT_EQ(setupLog.shown, 1) << "no password yet: setup opens";
    app->applicationWillTerminate();
    EXPECT_FALSE(AgentBridge::shared().isRunning());
}

TEST_F(AppDelegateTest, LaunchDeletesOnlyARecordThatWasReadAndIsInvalid) {
    struct Case {
        const char* name;
        std::function<void()> make;
        bool kept;
    };
    std::vector<Case> cases{
        {"iterations 0", [&] { writeRecord(0); }, false},
        {"iterations 1000001", [&] { writeRecord(1'000'001); }, false},
        {"not JSON", [&] { put(recordFile(), "{oops"); }, false},
        {"iterations 1", [&] { writeRecord(1); }, true},
        {"iterations 1000000", [&] { writeRecord(1'000'000); }, true},
        {"unreadable", [&] { std::filesystem::create_directories(recordFile()); }, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(recordFile());
        c.make();
        auto app = makeDelegate();
        app->applicationDidFinishLaunching();
        EXPECT_EQ(std::filesystem::exists(recordFile()), c.kept);
        app->applicationWillTerminate();
    }
    EXPECT_EQ(countLog("password record could not be read; keeping it"), 1);
}

TEST_F(AppDelegateTest, RelaunchWhileMarkedLockedLocksAgainUnlessThePasswordWasReset) {
    writeRecord(1);
    LockState::mark();
    {
        auto app = makeDelegate();
        app->applicationDidFinishLaunching();
        EXPECT_TRUE(app->isLocked());
        EXPECT_EQ(countLog("relaunch while marked locked → re-locking"), 1);
        ASSERT_EQ(lockerLog.locks.size(), 1u);
        EXPECT_TRUE(lockerLog.locks[0].isManual());
        app->deferredLaunchActions();
        EXPECT_EQ(setupLog.shown, 0);
    }
    auto app = makeDelegate({"--reset-password"});
    app->applicationDidFinishLaunching();
    EXPECT_FALSE(app->isLocked());
    EXPECT_FALSE(std::filesystem::exists(recordFile()));
    EXPECT_TRUE(std::filesystem::exists(LockState::markerURL())) << "the marker waits for the next lock cycle";
    app->deferredLaunchActions();
    EXPECT_EQ(setupLog.shown, 1);
}

TEST_F(AppDelegateTest, AMarkerThatCannotBeReadLocksAgainInsteadOfFailingStartUp) {
    writeRecord(1);
    std::filesystem::create_directories(LockState::markerURL().parent_path());
    std::filesystem::create_symlink(LockState::markerURL(), LockState::markerURL());  // a loop: stat fails
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    EXPECT_TRUE(app->isLocked());
    EXPECT_EQ(countLog("relaunch while marked locked → re-locking"), 1);
}

TEST_F(AppDelegateTest, OpenSettingsFlagChoosesThePane) {
    struct Case {
        std::vector<std::string> args;
        SettingsModel::Pane pane;
    };
    for (const auto& c : std::vector<Case>{
             {{"--open-settings=agents"}, SettingsModel::Pane::agents},
             {{"--open-settings=nope"}, SettingsModel::Pane::general},
             {{"--open-settings="}, SettingsModel::Pane::general},
             {{"--open-settings=lock", "--open-settings=alerts"}, SettingsModel::Pane::lock},
         }) {
        SCOPED_TRACE(c.args.front());
        setupLog = {};
        auto app = makeDelegate(c.args);
        app->applicationDidFinishLaunching();
        app->deferredLaunchActions();
        ASSERT_NE(app->mainWindow(), nullptr);
        EXPECT_EQ(app->mainWindow()->model().selection(), c.pane);
        EXPECT_TRUE(app->mainWindow()->window()->isVisible());
        EXPECT_EQ(setupLog.shown, 0) << "settings instead of password setup";
        app->applicationWillTerminate();
    }
}

TEST_F(AppDelegateTest, OpenSettingsWhileReLockedOpensNothing) {
    writeRecord(1);
    LockState::mark();
    auto app = makeDelegate({"--open-settings=agents", "--open-pairing"});
    app->applicationDidFinishLaunching();
    app->deferredLaunchActions();
    EXPECT_EQ(app->mainWindow(), nullptr);
    EXPECT_EQ(countLog("companion: pairing not authorized (owner authentication unavailable)"), 0);
}

TEST_F(AppDelegateTest, OpenPairingFlagAsksForPairingOnlyWhileUnlocked) {
    writeRecord(1);
    auto app = makeDelegate({"--open-pairing"});
    app->applicationDidFinishLaunching();
    app->deferredLaunchActions();
    EXPECT_EQ(countLog("companion: pairing not authorized (owner authentication unavailable)"), 1);
    EXPECT_EQ(setupLog.shown, 0) << "a password exists";
}

TEST_F(AppDelegateTest, PanelFlagOpensThePanelWithTheFirstSetShortcut) {
    writeRecord(1);
    AppSettings::shared().setLockShortcuts({{-1, 0, ""}, {13, 0x100000, "W"}});
    auto app = makeDelegate({"--open-menubar-panel"});
    app->applicationDidFinishLaunching();
    app->deferredLaunchActions();
    EXPECT_TRUE(app->menuBar()->isOpen());
    EXPECT_EQ(app->menuBar()->state().lockShortcut, "⌘W");
    EXPECT_EQ(setupLog.shown, 0) << "a password exists";
    app->lockNow();
    EXPECT_FALSE(app->menuBar()->isOpen()) << "locking closes the panel";
    app->menuBar()->open();
    EXPECT_FALSE(app->menuBar()->isOpen()) << "the panel stays shut while locked";
}

TEST_F(AppDelegateTest, LockAndUnlockKeepEverythingInStep) {
    Defaults::standard().setBool("clearClipboardOnLock", true);
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();

    app->lockNow();
    EXPECT_FALSE(app->isLocked()) << "no password: no lock";
    EXPECT_FALSE(std::filesystem::exists(LockState::markerURL()));

    writeRecord(1);
    app->showPasswordSetup();
    ASSERT_NE(app->setupWindow(), nullptr);
    app->lockNow();
    EXPECT_TRUE(app->isLocked());
    EXPECT_EQ(setupLog.closed, 1);
    EXPECT_EQ(app->setupWindow(), nullptr);
    EXPECT_TRUE(app->menuBar()->isLocked());
    EXPECT_TRUE(std::filesystem::exists(LockState::markerURL()));
    EXPECT_TRUE(app->idleSleepGuard().active());
    EXPECT_TRUE(app->companion().isLocked());
    EXPECT_EQ(countLog("clipboard cleared on lock"), 1);

    app->lockNow();
    EXPECT_EQ(lockerLog.locks.size(), 1u) << "locking twice changes nothing";
    EXPECT_EQ(countLog("lockNow requested"), 3);

    app->showMain();
    app->showPasswordSetup();
    app->quit();
    EXPECT_EQ(app->mainWindow(), nullptr);
    EXPECT_EQ(app->setupWindow(), nullptr);
    EXPECT_EQ(exits, 0);
    app->terminate();
    EXPECT_EQ(countLog("termination rejected while locked"), 1);
    EXPECT_EQ(exits, 0);

    app->locker()->unlock(false);
    EXPECT_FALSE(app->isLocked());
    EXPECT_FALSE(app->menuBar()->isLocked());
    EXPECT_FALSE(std::filesystem::exists(LockState::markerURL()));
    EXPECT_FALSE(app->idleSleepGuard().active());
    EXPECT_EQ(countLog("idle-sleep guard end"), 1);
    EXPECT_FALSE(app->companion().isLocked());
    EXPECT_EQ(app->setupWindow(), nullptr) << "the setup window does not come back by itself";
    EXPECT_TRUE(std::filesystem::exists(recordFile()));
}

TEST_F(AppDelegateTest, UnlockingWithTheRecoveryCodeAsksForANewPassword) {
    writeRecord(1);
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    app->lockNow();
    app->locker()->unlock(true);
    EXPECT_EQ(countLog("handleUnlock recoveryUsed=true"), 1);
    EXPECT_FALSE(std::filesystem::exists(recordFile()));
    EXPECT_FALSE(app->menuBar()->state().isPasscodeConfigured);
    EXPECT_EQ(setupLog.shown, 1);
    app->lockNow();
    EXPECT_FALSE(app->isLocked());

    setupLog.onSaved("ABCDE-FGHJK-LMNPQ-RSTUV");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0],
              "Save your recovery code|Store this in your password manager:\n\nABCDE-FGHJK-LMNPQ-RSTUV\n\nIf you ever "
              "forget your password, enter this code on the lock screen to set a new one.");
}

TEST_F(AppDelegateTest, TheSessionLockReleasesTheLockOnlyAfterItWasSeenLocked) {
    writeRecord(1);
    auto& session = test::memorySessionLock();
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();

    // Unlock signal without a confirmed lock: rejected.
    app->lockNow();
    session.emitUnlocked();
    EXPECT_TRUE(app->isLocked());
    EXPECT_EQ(countLog("rejected unverified macOS screen-unlocked notification"), 1);

    // A lock signal the reading does not confirm changes nothing.
    session.reading = false;
    session.emitLocked();
    EXPECT_EQ(countLog("rejected unverified macOS screen-locked notification"), 1);
    EXPECT_FALSE(app->observedVerifiedMacOSLock());

    // Confirmed lock, then an unreadable session at the unlock: rejected, flag kept.
    session.reading = true;
    session.emitLocked();
    EXPECT_EQ(countLog("verified macOS screen lock"), 1);
    session.reading = std::nullopt;
    session.emitUnlocked();
    EXPECT_TRUE(app->isLocked());
    EXPECT_TRUE(app->observedVerifiedMacOSLock());

    // Confirmed unlock: stand down.
    session.reading = false;
    session.emitUnlocked();
    EXPECT_FALSE(app->isLocked());
    EXPECT_EQ(countLog("standDown: releasing after trusted macOS unlock"), 1);

    // Locking while the session is already locked counts as confirmed at once.
    session.reading = true;
    app->lockNow();
    EXPECT_TRUE(app->observedVerifiedMacOSLock());
    session.reading = false;
    session.emitUnlocked();
    EXPECT_FALSE(app->isLocked());
}

TEST_F(AppDelegateTest, InputIsBlockedWhileLockedOrWhileTheSessionIsLockedOrUnreadable) {
    writeRecord(1);
    auto& session = test::memorySessionLock();
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    auto& blocked = RemoteInputController::shared().isLocked;

    session.reading = false;
    uptime = 200;
    EXPECT_FALSE(blocked());
    int reads = session.reads;
    session.reading = std::nullopt;
    uptime += 0.2;
    EXPECT_FALSE(blocked()) << "within 0.3 s the cached reading holds";
    EXPECT_EQ(session.reads, reads);
    uptime += 0.2;
    EXPECT_TRUE(blocked()) << "an unreadable session counts as locked";
    session.reading = true;
    uptime += 1;
    EXPECT_TRUE(blocked());
    session.reading = false;
    uptime += 1;
    app->lockNow();
    EXPECT_TRUE(blocked());
}

TEST_F(AppDelegateTest, PhoneUnlockAndHotKeyLockGoThroughTheLockController) {
    writeRecord(1);
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();

    // A press of the registered default shortcut locks with it as the trigger.
    ASSERT_TRUE(test::memoryHotKeys().press(37, 0x1900));
    QCoreApplication::processEvents();
    ASSERT_TRUE(app->isLocked());
    ASSERT_EQ(lockerLog.locks.size(), 1u);
    EXPECT_EQ(lockerLog.locks[0], LockTrigger::byHotKey(LockShortcut::defaultShortcut()));

    // The companion's unlock closure answers what the lock controller answers.
    lockerLog.refuseUnlock = true;
    EXPECT_FALSE(app->locker()->requestUnlock(UnlockVerification::byCompanion("Phone")));
    EXPECT_TRUE(app->isLocked());
    lockerLog.refuseUnlock = false;
    EXPECT_TRUE(app->locker()->requestUnlock(UnlockVerification::byCompanion("Phone")));
    EXPECT_FALSE(app->isLocked());

    // A changed shortcut list is registered again on its notification.
    AppSettings::shared().setLockShortcuts({{13, 0x100000, "W"}});
    NotificationCenter::shared().post(AppSettings::shortcutChangedNotification);
    EXPECT_EQ(countLog("hotkey registered: ⌘W"), 1);
    app->applicationWillTerminate();
}

TEST_F(AppDelegateTest, ASignalTerminatesEvenWhileLockedAndTheMarkerStays) {
    writeRecord(1);
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    app->lockNow();
    app->terminateForSignal(15);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(countLog("termination signal 15 while locked"), 1);
    EXPECT_EQ(countLog("agent bridge: stopped"), 1);
    EXPECT_TRUE(std::filesystem::exists(LockState::markerURL()));
}

}  // namespace
}  // namespace tarnwick
