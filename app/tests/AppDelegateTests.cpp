#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "App/AppDelegate.h"
#include "ChildProcesses.h"
#include "CompanionTestStore.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/PairingWindowController.h"
#include "EventLoopWait.h"
#include "Lock/LockerController.h"
#include "LoginItem.h"
#include "MenuBar/MenuBarController.h"
#include "MenuBar/PanelView.h"
#include "MenuBar/PanelWindow.h"
#include "Power/IdleSleepGuard.h"
#include "Settings/AppSettings.h"
#include "Settings/GeneralPane.h"
#include "Settings/LockScreenPane.h"
#include "ShellTestSupport.h"
#include "Storage/LockState.h"
#include "Storage/SupportFolder.h"
#include "UniqueFd.h"
#include "linux/FileDefaults.h"
#include "memory/MemoryInputGuard.h"
#include "memory/MemorySecretStore.h"
#include "memory/MemorySleepHelperLink.h"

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
    void SetUp() override {
        ShellTest::SetUp();
        services->memorySessionLock().reading = false;
    }

    LockerLog lockerLog;
    SetupLog setupLog;
    double uptime = 100;
    std::vector<int> exits;  // the status of each end of the event loop
    std::vector<std::string> alerts;
    // What the last alert does once the user dismisses it.
    std::function<void()> alertDismissed;
    // Set: the delegate gets the real lock controller over this guard instead
    // of the fake, and `lockScreen` points at it once made.
    std::optional<MemoryInputGuard> realLockGuard;
    LockerController* lockScreen = nullptr;
    // The companion's secret store and owner authentication; none by default.
    CompanionController::Link companionLink;

    std::filesystem::path recordFile() const { return SupportFolder::path() / "password.json"; }

    std::unique_ptr<AppDelegate> makeDelegate(std::vector<std::string> args = {}) {
        AppDelegate::Options o;
        o.arguments = std::move(args);
        o.store = std::make_unique<PasswordStore>(recordFile(), 1);
        o.companionLink = companionLink;
        o.makeLocker = [this](PasswordStore& store, AppSettings&,
                              std::function<void(bool)> onUnlock) -> std::unique_ptr<LockerControlling> {
            if (!realLockGuard) return std::make_unique<FakeLocker>(lockerLog, std::move(onUnlock));
            LockerServices s;
            s.options = [] { return LockScreenOptions{}; };
            s.verifyCredential = [&store](const crypto::SecretBytes& credential) { return store.check(credential); };
            s.guard = &*realLockGuard;
            s.log = [](const std::string& line) { AppLog::write(line); };
            auto controller = std::make_unique<LockerController>(std::move(s), std::move(onUnlock));
            lockScreen = controller.get();
            return controller;
        };
        o.makeSetupWindow = [this](PasswordStore&, AppSettings&, std::function<void(const std::string&)> onSaved) {
            setupLog.onSaved = std::move(onSaved);
            return std::make_unique<FakeSetup>(setupLog);
        };
        o.uptime = [this] { return uptime; };
        o.exitEventLoop = [this](int status) { exits.push_back(status); };
        o.showAlert = [this](const std::string& title, const std::string& text, std::function<void()> dismissed) {
            alerts.push_back(title + "|" + text);
            alertDismissed = std::move(dismissed);
        };
        return std::make_unique<AppDelegate>(services->refs(), std::move(o));
    }

    // One wrong password typed into the real lock screen, its check awaited.
    void typeWrongPassword() {
        ASSERT_NE(lockScreen, nullptr);
        ASSERT_NE(lockScreen->activePanel(), nullptr);
        lockScreen->activePanel()->passwordField()->setText("wrong");
        lockScreen->submitCredential();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !lockScreen->session().checkInFlight(); }, 5000));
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
    // Every service is fresh for this test, so each one logs its start exactly
    // once, in this order.
    const std::vector<std::string> expected{
        "applicationDidFinishLaunching",
        "updater: inactive (no self-update on Linux; updates come from the package manager)",
        "legacy face data erase: done",
        "metrics: sampling started",
        "audio: started, 0 outputs",
        "display: dimmer started, 0 of 0 displays can be dimmed",
        "keep awake: sleep helper not installed",
        "companion: identity unavailable (no secret store); companion link disabled",
        "companion: agent wiring started",
        "alerts: monitor started",
        "configureStatusItem",
        "hotkey registered: ⌃⌥⌘L",
        "agent bridge listening on " + services->agentBridge.socketPath(),
    };
    auto lines = logLines();
    auto at = lines.begin();
    for (const auto& text : expected) {
        EXPECT_EQ(countLog(text), 1) << text;
        auto it = std::find(at, lines.end(), text);
        EXPECT_TRUE(it != lines.end()) << "missing or out of order: " << text;
        if (it != lines.end()) at = it + 1;
    }
    EXPECT_TRUE(services->metrics.isStarted());
    EXPECT_TRUE(services->agentBridge.isStarted());
    // Remote input starts out blocking everything; after launch it asks the
    // delegate, which finds neither the lock nor the session locked.
    EXPECT_FALSE(services->remoteInput.isLocked()) << "remote input got the delegate's test";
    ASSERT_NE(app->menuBar(), nullptr);
    EXPECT_FALSE(app->menuBar()->state().isPasscodeConfigured);
    EXPECT_TRUE(services->defaults().boolValue("legacyFaceDataErased").value_or(false));

    app->deferredLaunchActions();
    EXPECT_EQ(setupLog.shown, 1) << "no password yet: setup opens";
    app->applicationWillTerminate();
    EXPECT_FALSE(services->agentBridge.isStarted());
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
        EXPECT_TRUE(lockerLog.locks[0].relaunched) << "a lock taken up again, not a new one";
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
             {{"--open-settings=general"}, SettingsModel::Pane::general},
             {{"--open-settings=lock"}, SettingsModel::Pane::lock},
             {{"--open-settings=iphone"}, SettingsModel::Pane::iphone},
             {{"--open-settings=agents"}, SettingsModel::Pane::agents},
             {{"--open-settings=alerts"}, SettingsModel::Pane::alerts},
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
        EXPECT_EQ(app->mainWindow()->window()->windowTitle().toStdString(), SettingsModel::title(c.pane));
        ASSERT_NE(app->mainWindow()->currentPane(), nullptr);
        if (c.pane == SettingsModel::Pane::general) {
            EXPECT_NE(dynamic_cast<GeneralPane*>(app->mainWindow()->currentPane()), nullptr);
        }
        if (c.pane == SettingsModel::Pane::lock) {
            EXPECT_NE(dynamic_cast<LockScreenPane*>(app->mainWindow()->currentPane()), nullptr);
        }
        EXPECT_EQ(setupLog.shown, 0) << "settings instead of password setup";
        app->applicationWillTerminate();
    }
}

TEST_F(AppDelegateTest, DeleteEverythingErasesOurDataAndSecretsButNothingOutsideOurFolders) {
    writeRecord(1);
    auto secrets = std::make_shared<MemorySecretStore>();
    companionLink.secrets = secrets;
    const auto service = CompanionKeychain::serviceName();
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    secrets->write(service, "paired-phone", bytes);
    secrets->write("another.program", "key", bytes);
    const auto photos = SupportFolder::path() / "failed-attempts";
    put(photos / "2026-01-01T00-00-00.000Z.jpg", "jpeg");
    // The user's own files, reachable from inside our folders and from the
    // stored settings.
    const auto outside = root() / "Pictures";
    put(outside / "holiday.jpg", "mine");
    std::filesystem::create_directory_symlink(outside, photos / "linked");
    std::filesystem::create_directories(SupportFolder::legacyPath());
    std::filesystem::create_directory_symlink(outside, SupportFolder::legacyPath() / "Backgrounds");
    services->defaults().setString("backgroundMediaPath",
                                   (SupportFolder::legacyPath() / "Backgrounds/holiday.jpg").string());
    const auto o8 = (outside / "holiday.jpg").string();
    services->defaults().setData("backgroundMediaBookmark", ByteVector(o8.begin(), o8.end()));

    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    app->showMain(SettingsModel::Pane::general);
    app->deleteAppData();
    // The secret store's deletions run on the companion's own thread; the
    // rest is erased and the application quits once they are done.
    ASSERT_TRUE(test::waitUntil([&] { return !exits.empty(); }));
    app.reset();

    EXPECT_FALSE(std::filesystem::exists(recordFile()));
    EXPECT_FALSE(std::filesystem::exists(photos));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(SupportFolder::legacyPath())));
    EXPECT_EQ(contents(outside / "holiday.jpg"), "mine");
    EXPECT_FALSE(services->defaults().contains("backgroundMediaBookmark"));
    for (const auto& [key, value] : secrets->items) EXPECT_NE(key.first, service) << key.second << " left behind";
    EXPECT_EQ(secrets->items.count({"another.program", "key"}), 1u) << "another program's secret stays";
    EXPECT_EQ(exits, std::vector<int>{0});
}

// "Delete app data" with a keyring that refuses the deletion: the user is
// told, and the program quits only once they have read it; the unpaired
// phone's record of being forgotten outlives the erasure of the settings, so
// the next start refuses it.
TEST_F(AppDelegateTest, DeleteEverythingWithAKeyringThatRefusesKeepsTheUnpairedPhoneOutAndSaysSo) {
    writeRecord(1);
    auto secrets = std::make_shared<MemorySecretStore>();
    companionLink.secrets = secrets;
    companionLink.defaults = services->platform->defaults;
    CompanionKeychain(*secrets).savePairedPhone(PairedPhone{Uuid::random(), "Ada's phone", ByteVector(32, 1),
                                                            ByteVector(65, 4), std::chrono::system_clock::now()});
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    ASSERT_TRUE(test::waitUntil([&] { return app->companion().pairedPhone().has_value(); }));
    secrets->failure = SecretStoreError::Kind::locked;
    app->deleteAppData();
    ASSERT_TRUE(test::waitUntil([&] { return !alerts.empty(); }));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("could not be deleted"), std::string::npos) << alerts[0];
    // Plain words, not the keyring's error text.
    for (const char* raw : {"in-memory store", "paired-phone", "mac-identity"})
        EXPECT_EQ(alerts[0].find(raw), std::string::npos) << alerts[0];
    EXPECT_FALSE(std::filesystem::exists(recordFile()));
    EXPECT_TRUE(services->defaults().contains("companion.forgottenPhones"));
    EXPECT_EQ(app->deletionProgress(), nullptr) << "the keyring has answered";
    // Still running while the alert is up; the user's OK ends the run.
    QCoreApplication::processEvents();
    EXPECT_TRUE(exits.empty()) << "quit before the user could read why";
    ASSERT_TRUE(alertDismissed);
    alertDismissed();
    EXPECT_EQ(exits, std::vector<int>{0});
    app.reset();
    EXPECT_TRUE(services->defaults().contains("companion.forgottenPhones"));
}

// A secret store that does not answer while held.
class HeldSecretStore final : public SecretStore {
public:
    std::optional<crypto::SecretBytes> read(const std::string& service, const std::string& account) override {
        wait();
        std::lock_guard lock(mutex_);
        return inner_.read(service, account);
    }
    void write(const std::string& service, const std::string& account, std::span<const std::uint8_t> data) override {
        wait();
        std::lock_guard lock(mutex_);
        inner_.write(service, account, data);
    }
    void remove(const std::string& service, const std::string& account) override {
        wait();
        std::lock_guard lock(mutex_);
        inner_.remove(service, account);
    }
    std::vector<std::string> accounts(const std::string& service) override {
        wait();
        std::lock_guard lock(mutex_);
        return inner_.accounts(service);
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
        asked = false;
    }
    std::atomic<bool> asked{false};
    std::atomic<bool> answered{false};

private:
    void wait() {
        asked = true;
        std::unique_lock lock(mutex_);
        // Bounded, so a launch that waited for it fails the test instead of hanging.
        released_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_; });
        answered = true;
    }
    MemorySecretStore inner_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = true;
};

TEST_F(AppDelegateTest, LaunchDoesNotWaitForASecretStoreThatDoesNotAnswer) {
    auto store = std::make_shared<HeldSecretStore>();
    companionLink.secrets = store;
    companionLink.loopbackOnly = true;
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    EXPECT_FALSE(store->answered) << "launch waited for the secret store";
    EXPECT_TRUE(services->agentBridge.isStarted());
    EXPECT_NE(app->menuBar(), nullptr);
    EXPECT_EQ(countLog("agent bridge listening on " + services->agentBridge.socketPath()), 1);
    EXPECT_TRUE(app->companion().isStarting());

    store->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->companion().hasIdentity(); }, 5000));
    app->applicationWillTerminate();
}

// "Delete app data" while the keyring takes its time: a window says what is
// waited for, and the program ends once the keyring answered, or at once when
// the user quits meanwhile; either way our data go, and a phone the keyring
// did not confirm deleted stays refused.
TEST_F(AppDelegateTest, DeleteEverythingShowsItWaitsForASlowKeyringAndAQuitMeanwhileStillDeletes) {
    // Each wait ends when what it waits for happens; the limit only ends a
    // run that hangs, however busy the machine.
    constexpr int untilHung = 120'000;
    for (const bool quitMeanwhile : {false, true}) {
        SCOPED_TRACE(quitMeanwhile ? "the user quits meanwhile" : "the keyring answers");
        exits.clear();
        writeRecord(1);
        auto secrets = std::make_shared<HeldSecretStore>();
        secrets->release();
        companionLink.secrets = secrets;
        companionLink.defaults = services->platform->defaults;
        CompanionKeychain(*secrets).savePairedPhone(PairedPhone{
            Uuid::random(), "Ada's phone", ByteVector(32, 1), ByteVector(65, 4), std::chrono::system_clock::now()});
        services->defaults().setString("lockTitle", "Desk");
        auto app = makeDelegate();
        app->applicationDidFinishLaunching();
        ASSERT_TRUE(test::waitUntil([&] { return app->companion().pairedPhone().has_value(); }, untilHung));

        // A pairing window left open goes with the link it is about.
        app->presentPairingWindow();
        ASSERT_TRUE(app->pairingWindow() && app->pairingWindow()->window()->isVisible());
        secrets->hold();
        app->deleteAppData();
        EXPECT_FALSE(app->pairingWindow()->window()->isVisible());
        ASSERT_TRUE(test::waitUntil([&] { return secrets->asked.load(); }, untilHung));
        QWidget* progress = app->deletionProgress();
        ASSERT_NE(progress, nullptr);
        EXPECT_TRUE(progress->isVisible());
        QDir().mkpath(TARNWICK_SCREENSHOT_DIR);
        EXPECT_TRUE(progress->grab().save(TARNWICK_SCREENSHOT_DIR "/delete-app-data-waiting.png"));
        EXPECT_TRUE(exits.empty());
        EXPECT_EQ(services->defaults().string("lockTitle"), "Desk") << "erased before the keyring answered";

        if (quitMeanwhile) {
            app->quit();
            EXPECT_EQ(exits, std::vector<int>{0});
            EXPECT_TRUE(services->defaults().contains("companion.forgottenPhones"))
                << "the keyring never confirmed the phone gone";
        } else {
            secrets->release();
            ASSERT_TRUE(test::waitUntil([&] { return !exits.empty(); }, untilHung));
            EXPECT_EQ(exits, std::vector<int>{0});
            EXPECT_TRUE(alerts.empty());
            EXPECT_FALSE(services->defaults().contains("companion.forgottenPhones"));
        }
        EXPECT_FALSE(services->defaults().string("lockTitle").has_value());
        EXPECT_FALSE(std::filesystem::exists(recordFile()));
        app.reset();
        secrets->release();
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
    // This run has no keyring: no password is asked for a pairing that
    // cannot happen, and the window says what is missing.
    EXPECT_EQ(countLog("companion: pairing not authorized (owner authentication unavailable)"), 0);
    ASSERT_NE(app->pairingWindow(), nullptr);
    EXPECT_EQ(app->pairingWindow()->window()->content().screen, PairingScreen::unavailable);
    EXPECT_FALSE(app->pairingWindow()->window()->content().payload);
    EXPECT_EQ(setupLog.shown, 0) << "a password exists";
}

TEST_F(AppDelegateTest, PairIPhoneAsksForTheOwnerThenOpensThePairingWindowUntilLocked) {
    writeRecord(1);
    companionLink.secrets = std::make_shared<MemorySecretStore>();
    companionLink.loopbackOnly = true;
    companionLink.ownerAuth = &services->ownerAuth;
    auto app = makeDelegate({"--open-pairing"});
    app->applicationDidFinishLaunching();
    app->deferredLaunchActions();
    // Asked once the companion's identity is in, read off the GUI thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return services->ownerAuth.isOpen(); }, 5000));
    EXPECT_EQ(services->ownerAuth.reasons, std::vector<std::string>{"pair an iPhone"});
    EXPECT_EQ(app->pairingWindow(), nullptr) << "nothing before the owner answers";

    services->ownerAuth.finish(true);
    QCoreApplication::processEvents();
    ASSERT_NE(app->pairingWindow(), nullptr);
    ASSERT_TRUE(app->pairingWindow()->window()->isVisible());
    EXPECT_TRUE(app->pairingWindow()->window()->qrCode());
    EXPECT_TRUE(app->companion().companionStatus().pairingPayload);

    // Locking closes the window, and with it the pairing session.
    app->lock(LockTrigger::manual());
    EXPECT_FALSE(app->pairingWindow()->window()->isVisible());
    EXPECT_FALSE(app->companion().companionStatus().pairingPayload);
    EXPECT_FALSE(app->companion().isPairingSessionOpen());
}

// Asking to pair while an unpairing waits on the keyring (its deletions
// answered late, refused, or never), by each way the application has: the
// settings' button, the panel's, either pressed while a look at the keyring
// is under way, and "--open-pairing" at a start that finds the deletion
// recorded. The app lives, the window says the unpairing has not finished
// (nobody is asked for a password for a code that cannot come), and once the
// keyring has deleted the old identity, the window goes on by itself: the
// owner is asked, and a code follows.
TEST_F(AppDelegateTest, PairingWhileAnUnpairingWaitsOnTheKeyringSaysSoByEveryWayIn) {
    enum class Way { settings, panel, panelDuringARead, openPairingAtStart, openPairingForwarded };
    enum class Answer { late, refused, never };
    const std::pair<Way, const char*> ways[] = {{Way::settings, "the settings' button"},
                                                {Way::panel, "the panel's button"},
                                                {Way::panelDuringARead, "the panel's button during a read"},
                                                {Way::openPairingAtStart, "--open-pairing at the next start"},
                                                {Way::openPairingForwarded, "--open-pairing of a second launch"}};
    const std::pair<Answer, const char*> answers[] = {
        {Answer::late, "answered late"}, {Answer::refused, "refused"}, {Answer::never, "never answered"}};
    writeRecord(1);
    for (const auto& [way, wayName] : ways) {
        for (const auto& [answer, answerName] : answers) {
            SCOPED_TRACE(std::string(wayName) + ", deletions " + answerName);
            // Nothing asked of the owner is left over from the last run.
            services->ownerAuth.finish(false);
            QCoreApplication::processEvents();
            const std::size_t asked = services->ownerAuth.reasons.size();
            for (const char* key : {"companion.identityCalls", "companion.forgottenPhones", "companion.pairedPhoneItem"})
                services->defaults().remove(key);
            auto memory = std::make_shared<MemorySecretStore>();
            auto store = std::make_shared<test::GuardedStore>(memory);
            {
                CompanionKeychain keychain(*memory);
                keychain.loadOrCreateIdentity("Studio");
                keychain.savePairedPhone(PairedPhone{Uuid::random(), "Ada's phone", ByteVector(32, 1),
                                                     ByteVector(65, 4), std::chrono::system_clock::now()});
            }
            companionLink.secrets = store;
            companionLink.defaults = services->platform->defaults;
            companionLink.loopbackOnly = true;
            companionLink.ownerAuth = &services->ownerAuth;
            companionLink.forgetRetryScale = 0.01;
            companionLink.keyringRetryScale = 0.01;
            // A deletion never answered is asked again within the test.
            companionLink.unansweredBound = answer == Answer::never ? 1 : 30;
            (answer == Answer::refused ? store->refuseRemovals : store->lateRemovals) = true;
            // Unpaired; the keyring has not deleted the identity.
            const auto unpair = [&](AppDelegate& app) {
                ASSERT_TRUE(test::waitUntil([&] { return app.companion().pairedPhone().has_value(); }));
                app.companion().unpair();
                ASSERT_TRUE(test::waitUntil([&] { return app.companion().companionStatus().unpairingPending.identity; }));
                if (answer == Answer::never) store->drop();
            };

            std::unique_ptr<AppDelegate> app;
            if (way == Way::openPairingAtStart) {
                auto first = makeDelegate();
                first->applicationDidFinishLaunching();
                unpair(*first);
                first.reset();
                app = makeDelegate({"--open-pairing"});
                app->applicationDidFinishLaunching();
                app->deferredLaunchActions();
            } else {
                app = makeDelegate();
                app->applicationDidFinishLaunching();
                unpair(*app);
                if (way == Way::panelDuringARead) {
                    // The link looks at the keyring again and again; one look hangs.
                    store->entered = false;
                    store->hold();
                    ASSERT_TRUE(
                        test::waitUntil([&] { return store->entered.load() && app->companion().isStarting(); }));
                }
                if (way == Way::settings) {
                    app->showMain(SettingsModel::Pane::iphone);
                    app->mainWindow()->model().callbacks().onPairIPhone();
                } else if (way == Way::openPairingForwarded) {
                    app->reopenPairing();
                } else {
                    // The panel offers no pairing that cannot happen; once the
                    // keyring has deleted the old identity, it does again.
                    app->menuBar()->open();
                    ASSERT_TRUE(app->menuBar()->isOpen());
                    // Once the footer is on screen.
                    ASSERT_TRUE(
                        test::waitUntil([&] { return app->menuBar()->panel()->view()->footerButton(0)->isVisible(); }));
                    QAbstractButton* pair = app->menuBar()->panel()->view()->footerButton(1);
                    EXPECT_FALSE(pair->isVisible()) << "pairing offered while the old identity is kept";
                    if (way == Way::panelDuringARead) store->release();
                    store->refuseRemovals = false;
                    store->lateRemovals = false;
                    store->land();
                    ASSERT_TRUE(test::waitUntil([&] { return pair->isVisible(); }));
                    EXPECT_EQ(services->ownerAuth.reasons.size(), asked);
                    QTest::mouseClick(pair, Qt::LeftButton);
                    ASSERT_TRUE(test::waitUntil([&] { return services->ownerAuth.isOpen(); }));
                    services->ownerAuth.finish(true);
                    ASSERT_TRUE(test::waitUntil([&] {
                        return app->pairingWindow() && app->pairingWindow()->window()->content().payload.has_value();
                    }));
                    EXPECT_TRUE(app->pairingWindow()->window()->isVisible());
                    app.reset();
                    store->release();
                    continue;
                }
            }
            ASSERT_TRUE(test::waitUntil([&] {
                return app->pairingWindow() && app->pairingWindow()->window()->isVisible();
            }));
            PairingWindow& window = *app->pairingWindow()->window();
            ASSERT_TRUE(test::waitUntil([&] { return window.content().screen == PairingScreen::unpairing; }))
                << window.content().title;
            EXPECT_EQ(window.titleLabel()->text(), "Unpairing has not finished");
            EXPECT_EQ(window.content().message.find("does not answer") != std::string::npos, answer != Answer::refused)
                << window.content().message;
            EXPECT_EQ(services->ownerAuth.reasons.size(), asked) << "a password asked for a code that cannot come";
            EXPECT_EQ(window.button("Show a Code"), nullptr);
            if (way == Way::settings && answer == Answer::never) {
                QDir().mkpath(TARNWICK_SCREENSHOT_DIR);
                EXPECT_TRUE(window.grab().save(TARNWICK_SCREENSHOT_DIR "/pairing-unpairing-not-finished.png"));
            }

            // The keyring does its part: the notice goes, and pairing goes on.
            store->refuseRemovals = false;
            store->lateRemovals = false;
            store->land();
            ASSERT_TRUE(test::waitUntil([&] { return services->ownerAuth.isOpen(); }))
                << "the window stays on: " << window.content().title;
            // The forgotten phone's record goes at its own next try.
            EXPECT_TRUE(test::waitUntil([&] { return !app->companion().companionStatus().unpairingPending; }));
            services->ownerAuth.finish(true);
            ASSERT_TRUE(test::waitUntil([&] { return window.content().payload.has_value(); }));
            EXPECT_EQ(window.content().screen, PairingScreen::showingCode);
            EXPECT_FALSE(window.content().notice);
            EXPECT_TRUE(window.isVisible());
            app.reset();
            store->release();
        }
    }
}

// The first moments of an Unpair, while the keyring has yet to answer its
// deletions and the link reads its identity again: no way in offers a code
// the link cannot make yet (the settings' button, the panel's, a second
// launch's --open-pairing, a window left open, a restart with --open-pairing
// whose own read is still under way), and nobody is asked for a password.
// Once the keyring answers, pairing goes on by itself, or is offered again.
TEST_F(AppDelegateTest, WhileTheLinkReadsItsIdentityNoWayInOffersACode) {
    enum class Way { settings, panel, openPairingForwarded, windowOpen, restart };
    const std::pair<Way, const char*> ways[] = {{Way::settings, "the settings' button"},
                                                {Way::panel, "the panel's button"},
                                                {Way::openPairingForwarded, "--open-pairing of a second launch"},
                                                {Way::windowOpen, "the pairing window left open"},
                                                {Way::restart, "a restart with --open-pairing"}};
    writeRecord(1);
    for (const auto& [way, wayName] : ways) {
        SCOPED_TRACE(wayName);
        services->ownerAuth.finish(false);
        QCoreApplication::processEvents();
        for (const char* key : {"companion.identityCalls", "companion.forgottenPhones", "companion.pairedPhoneItem"})
            services->defaults().remove(key);
        auto memory = std::make_shared<MemorySecretStore>();
        auto store = std::make_shared<test::GuardedStore>(memory);
        {
            CompanionKeychain keychain(*memory);
            keychain.loadOrCreateIdentity("Studio");
            keychain.savePairedPhone(PairedPhone{Uuid::random(), "Ada's phone", ByteVector(32, 1), ByteVector(65, 4),
                                                 std::chrono::system_clock::now()});
        }
        companionLink.secrets = store;
        companionLink.defaults = services->platform->defaults;
        companionLink.loopbackOnly = true;
        companionLink.ownerAuth = &services->ownerAuth;
        companionLink.forgetRetryScale = 0.01;
        companionLink.keyringRetryScale = 0.01;
        companionLink.unansweredBound = 30;

        auto app = makeDelegate();
        app->applicationDidFinishLaunching();
        ASSERT_TRUE(test::waitUntil([&] { return app->companion().pairedPhone().has_value(); }));
        if (way == Way::windowOpen) {
            app->companion().showPairing();
            ASSERT_TRUE(test::waitUntil([&] { return services->ownerAuth.isOpen(); }));
            services->ownerAuth.finish(true);
            ASSERT_TRUE(
                test::waitUntil([&] { return app->pairingWindow() && app->pairingWindow()->window()->isVisible(); }));
        }
        if (way == Way::panel) {
            app->menuBar()->open();
            ASSERT_TRUE(app->menuBar()->isOpen());
            // Once the footer is on screen, offering pairing.
            ASSERT_TRUE(test::waitUntil([&] { return app->menuBar()->panel()->view()->footerButton(1)->isVisible(); }));
        }
        const std::size_t asked = services->ownerAuth.reasons.size();
        // The keyring takes its time over the deletions.
        store->entered = false;
        store->hold();
        app->companion().unpair();
        ASSERT_TRUE(test::waitUntil([&] { return store->entered.load() && app->companion().isStarting(); }));
        if (way == Way::restart) {
            app.reset();
            store->entered = false;
            app = makeDelegate({"--open-pairing"});
            app->applicationDidFinishLaunching();
            app->deferredLaunchActions();
            ASSERT_TRUE(test::waitUntil([&] { return app->companion().isStarting(); }));
        }
        // A restart knows from its settings that the identity's deletion was
        // asked for; the running app does not know yet how it went.
        const CompanionStatus reading = app->companion().companionStatus();
        EXPECT_TRUE(way == Way::restart ? reading.unpairingPending.identity : reading.linkStarting);
        EXPECT_FALSE(PairingPresenter::linkCanPair(reading));

        switch (way) {
            case Way::settings:
                app->showMain(SettingsModel::Pane::iphone);
                app->mainWindow()->model().callbacks().onPairIPhone();
                break;
            case Way::panel:
                EXPECT_TRUE(app->menuBar()->panel()->view()->footerButton(0)->isVisible());
                EXPECT_FALSE(app->menuBar()->panel()->view()->footerButton(1)->isVisible())
                    << "the panel offers pairing while the link reads its identity";
                break;
            case Way::openPairingForwarded:
                app->reopenPairing();
                break;
            case Way::windowOpen:
            case Way::restart:
                break;
        }
        // The phone goes from view once its forgetting is on disk.
        ASSERT_TRUE(test::waitUntil([&] { return !app->companion().companionStatus().isPaired(); }));
        // A window up says no code, and offers none.
        if (app->pairingWindow() && app->pairingWindow()->window()->isVisible()) {
            const PairingWindow& window = *app->pairingWindow()->window();
            EXPECT_FALSE(window.content().payload);
            EXPECT_FALSE(window.content().squareButton) << *window.content().squareButton;
            EXPECT_EQ(window.button("Show a Code"), nullptr);
            EXPECT_EQ(window.button("Show a New Code"), nullptr);
            EXPECT_EQ(window.button("Pair a Different iPhone"), nullptr);
        }
        EXPECT_EQ(services->ownerAuth.reasons.size(), asked) << "a password asked for a code that cannot come";

        // The keyring answers: the new identity is in, and pairing goes on
        // (or, in the panel, is offered again).
        store->release();
        ASSERT_TRUE(test::waitUntil([&] { return app->companion().hasIdentity(); }));
        EXPECT_FALSE(app->companion().companionStatus().linkStarting);
        if (way == Way::panel) {
            QAbstractButton* pair = app->menuBar()->panel()->view()->footerButton(1);
            ASSERT_TRUE(test::waitUntil([&] { return pair->isVisible(); }));
            QTest::mouseClick(pair, Qt::LeftButton);
        }
        ASSERT_TRUE(test::waitUntil([&] { return services->ownerAuth.isOpen(); }));
        services->ownerAuth.finish(true);
        ASSERT_TRUE(test::waitUntil(
            [&] { return app->pairingWindow() && app->pairingWindow()->window()->content().payload.has_value(); }));
        EXPECT_TRUE(app->pairingWindow()->window()->isVisible());
        app.reset();
    }
}

TEST_F(AppDelegateTest, LockNowInThePanelLocksAndClosesIt) {
    writeRecord(1);
    services->settings.setLockShortcuts({{13, 0x100000, "W"}});
    auto app = makeDelegate({"--open-menubar-panel"});
    app->applicationDidFinishLaunching();
    app->deferredLaunchActions();
    auto* bar = app->menuBar();
    ASSERT_TRUE(bar->isOpen());
    QAbstractButton* lock = bar->panel()->lockButton();
    EXPECT_EQ(lock->text(), "Lock Now");
    EXPECT_EQ(lock->accessibleDescription(), "Shortcut ⌘W");

    // Pictures of the open panel for review by eye, light and dark.
    QDir().mkpath(TARNWICK_SCREENSHOT_DIR);
    const QPalette original = QApplication::palette();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !bar->panel()->animating(); }));
    EXPECT_TRUE(bar->panel()->grab().save(TARNWICK_SCREENSHOT_DIR "/panel-light.png"));
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(40, 40, 42));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    dark.setColor(QPalette::Text, QColor(235, 235, 235));
    dark.setColor(QPalette::PlaceholderText, QColor(160, 160, 165));
    bar->panel()->setTheme(dark);
    EXPECT_TRUE(bar->panel()->grab().save(TARNWICK_SCREENSHOT_DIR "/panel-dark.png"));
    bar->panel()->setTheme(original);

    QTest::mouseClick(lock, Qt::LeftButton);
    EXPECT_TRUE(app->isLocked());
    EXPECT_FALSE(bar->isOpen());
    bar->statusItemClicked();
    EXPECT_FALSE(bar->isOpen()) << "a click on the icon does nothing while locked";
}

TEST_F(AppDelegateTest, WithoutAPasscodeThePanelOffersOnlyItsSetUp) {
    auto app = makeDelegate({"--open-menubar-panel"});
    app->applicationDidFinishLaunching();
    app->deferredLaunchActions();
    auto* bar = app->menuBar();
    if (!bar->isOpen()) bar->open();
    ASSERT_TRUE(bar->isOpen());
    QAbstractButton* button = bar->panel()->lockButton();
    EXPECT_EQ(button->text(), "Set Up a Passcode…");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !bar->panel()->animating(); }));
    EXPECT_TRUE(bar->panel()->grab().save(TARNWICK_SCREENSHOT_DIR "/panel-no-passcode.png"));
    const int shown = setupLog.shown;
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(app->isLocked());
    EXPECT_EQ(setupLog.shown, shown + 1);
    EXPECT_FALSE(bar->isOpen());
}

TEST_F(AppDelegateTest, TrayIconFollowsKeepAwakeAndSkipsUpdatesThatChangeNothing) {
    writeRecord(1);
    auto app = makeDelegate({});
    app->applicationDidFinishLaunching();
    auto* bar = app->menuBar();
    EXPECT_EQ(bar->accessibilityText(), "Tarnwick: Unlocked");
    const int before = bar->iconUpdates();
    bar->refreshIcon();
    EXPECT_EQ(bar->iconUpdates(), before) << "nothing changed: no tray traffic";

    services->keepAwake.start(KeepAwakeMode::duration(600));
    EXPECT_EQ(bar->awakeBadge(), AwakeBadge::keepingAwake);
    EXPECT_EQ(bar->accessibilityText(), "Tarnwick: Unlocked, keeping the Mac awake");
    EXPECT_EQ(bar->iconUpdates(), before + 1);
    services->keepAwake.stop();
    EXPECT_EQ(bar->awakeBadge(), AwakeBadge::none);
    EXPECT_EQ(bar->iconUpdates(), before + 2);
}

TEST_F(AppDelegateTest, PanelTabsPersistTheChoiceAndShowBadges) {
    writeRecord(1);
    services->defaults().setValue("menuBarPanelTab", "Mac");  // not a tab: the agents tab
    services->keepAwake.start(KeepAwakeMode::indefinite());
    auto app = makeDelegate({"--open-menubar-panel"});
    app->applicationDidFinishLaunching();
    app->deferredLaunchActions();
    auto* bar = app->menuBar();
    ASSERT_TRUE(bar->isOpen());
    EXPECT_EQ(bar->selectedTab(), PanelTab::agents);
    const auto badges = bar->badges();
    ASSERT_EQ(badges.count(PanelTab::awake), 1u);
    EXPECT_EQ(badges.at(PanelTab::awake).displayText(), "On");
    EXPECT_EQ(badges.count(PanelTab::agents), 0u);

    bar->panel()->activateWindow();
    for (auto [key, tab] : {std::pair{Qt::Key_2, PanelTab::awake}, std::pair{Qt::Key_4, PanelTab::iphone},
                            std::pair{Qt::Key_3, PanelTab::mac}}) {
        QTest::keyClick(bar->panel(), key, Qt::ControlModifier);
        EXPECT_EQ(bar->selectedTab(), tab);
        EXPECT_EQ(services->defaults().value("menuBarPanelTab"), nlohmann::json(panelTabRawValue(tab)));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !bar->panel()->animating(); }));
        EXPECT_TRUE(bar->panel()->grab().save(
            QString(TARNWICK_SCREENSHOT_DIR "/panel-tab-%1.png").arg(QString::fromStdString(panelTabRawValue(tab)))));
    }
    services->keepAwake.stop();
}

TEST_F(AppDelegateTest, PanelFlagOpensThePanelWithTheFirstSetShortcut) {
    writeRecord(1);
    services->settings.setLockShortcuts({{-1, 0, ""}, {13, 0x100000, "W"}});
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
    services->defaults().setBool("clearClipboardOnLock", true);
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
    EXPECT_TRUE(exits.empty());
    app->terminate();
    EXPECT_EQ(countLog("termination rejected while locked"), 1);
    EXPECT_TRUE(exits.empty());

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
    auto& session = services->memorySessionLock();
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
    auto& session = services->memorySessionLock();
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    auto& blocked = services->remoteInput.isLocked;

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
    // The companion counts it as locked too, but learns that it is unknown.
    EXPECT_EQ(app->companion().isMacOSScreenLocked(), std::nullopt);
    session.reading = true;
    uptime += 1;
    EXPECT_TRUE(blocked());
    EXPECT_EQ(app->companion().isMacOSScreenLocked(), std::optional<bool>(true));
    session.reading = false;
    uptime += 1;
    app->lockNow();
    EXPECT_TRUE(blocked());
}

TEST_F(AppDelegateTest, HotKeyLockGoesThroughTheLockController) {
    writeRecord(1);
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();

    // A press of the registered default shortcut locks with it as the trigger.
    ASSERT_TRUE(services->memoryHotKeys().press(37, 0x1900));
    QCoreApplication::processEvents();
    ASSERT_TRUE(app->isLocked());
    ASSERT_EQ(lockerLog.locks.size(), 1u);
    EXPECT_EQ(lockerLog.locks[0], LockTrigger::byHotKey(LockShortcut::defaultShortcut()));
    app->locker()->unlock(false);

    // A changed shortcut list is registered again on its notification.
    services->settings.setLockShortcuts({{13, 0x100000, "W"}});
    services->notifications.post(AppSettings::shortcutChangedNotification);
    EXPECT_EQ(countLog("hotkey registered: ⌘W"), 1);
    ASSERT_TRUE(services->memoryHotKeys().press(13, 0x100));
    QCoreApplication::processEvents();
    EXPECT_TRUE(app->isLocked());
    app->applicationWillTerminate();
}

// The phone's verified unlock travels the road the companion service will
// use: the closure the delegate gave the companion controller, then the real
// lock screen, which refuses outside a lock and during a lockout.
TEST_F(AppDelegateTest, ThePhoneUnlocksThroughTheCompanionOnlyWhenTheLockScreenAllows) {
    writeRecord(1);
    realLockGuard.emplace();
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    const auto& companion = app->companion();
    const auto phone = UnlockVerification::byCompanion("Phone");

    EXPECT_FALSE(companion.requestUnlock(phone)) << "no lock screen yet";

    app->lockNow();
    ASSERT_NE(lockScreen, nullptr);
    ASSERT_TRUE(lockScreen->isLocked());
    EXPECT_TRUE(companion.requestUnlock(phone));
    EXPECT_EQ(countLog("requestUnlock: companion(Phone)"), 1);
    EXPECT_FALSE(lockScreen->isLocked());
    EXPECT_FALSE(app->isLocked()) << "the delegate's unlock handler ran";
    EXPECT_FALSE(app->companion().isLocked());
    EXPECT_FALSE(std::filesystem::exists(LockState::markerURL()));
    EXPECT_FALSE(realLockGuard->held);

    EXPECT_FALSE(companion.requestUnlock(phone)) << "nothing to unlock";

    app->lockNow();
    ASSERT_TRUE(lockScreen->isLocked());
    for (int i = 0; i < 3; ++i) typeWrongPassword();
    ASSERT_FALSE(lockScreen->inputEnabled()) << "three wrong guesses start a lockout";
    EXPECT_FALSE(companion.requestUnlock(phone));
    EXPECT_EQ(countLog("requestUnlock refused during lockout: companion(Phone)"), 1);
    EXPECT_TRUE(lockScreen->isLocked());
    EXPECT_TRUE(app->isLocked());
    EXPECT_TRUE(std::filesystem::exists(LockState::markerURL()));
    EXPECT_TRUE(realLockGuard->held);
}

TEST_F(AppDelegateTest, ASignalTerminatesEvenWhileLockedAndTheMarkerStays) {
    writeRecord(1);
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    app->lockNow();
    app->terminateForSignal(15);
    EXPECT_EQ(exits, std::vector<int>{143}) << "a failure, so that the user unit starts us again";
    EXPECT_EQ(countLog("termination signal 15 while locked"), 1);
    EXPECT_FALSE(services->agentBridge.isStarted()) << "the termination steps ran";
    EXPECT_TRUE(std::filesystem::exists(LockState::markerURL()));
}

TEST_F(AppDelegateTest, EndingWhileUnlockedIsACleanExit) {
    writeRecord(1);
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    app->terminateForSignal(15);
    app->quit();
    EXPECT_EQ(exits, (std::vector<int>{0, 0}));

    // Before launch has read the marker, the marker decides.
    exits.clear();
    LockState::mark();
    makeDelegate()->terminateForSignal(1);
    EXPECT_EQ(exits, std::vector<int>{129});
}

// Settings go to disk a moment after they change; quitting and locking do
// not wait for that moment to pass.
TEST_F(AppDelegateTest, SettingsAreOnDiskAfterAQuitAndSoonAfterALock) {
    writeRecord(1);
    const auto file = root() / "settings" / "defaults.json";
    auto onDisk = [&file] {
        std::ifstream in(file);
        auto j = nlohmann::json::parse(in, nullptr, false);
        return j.is_object() ? j : nlohmann::json::object();
    };
    auto makeServices = [&file] {
        auto platform = makeMemoryPlatform();
        // Far longer than the test: only the delegate can make it write.
        platform->defaults = std::make_shared<FileDefaults>(file, std::chrono::hours(1));
        return std::make_unique<test::TestServices>(std::move(platform));
    };
    services = makeServices();
    {
        auto app = makeDelegate();
        app->applicationDidFinishLaunching();
        services->settings.setBlurLevel(0.25);
        app->lockNow();
        ASSERT_TRUE(test::waitUntil([&] { return onDisk().value("blurLevel", -1.0) == 0.25; }));
        services->settings.setLockTitle("Desk");
        app->terminateForSignal(15);
        EXPECT_EQ(onDisk().value("lockTitle", ""), "Desk") << "on disk before the event loop ends";
    }
    services.reset();
    services = makeServices();
    EXPECT_EQ(services->settings.lockTitle(), "Desk") << "a second store on the same file";
    EXPECT_EQ(services->settings.blurLevel(), 0.25);
}

// At quit the settings reach the disk before anything that may wait: the
// sleep helper's round trip takes up to a second of the shutdown's bound.
TEST_F(AppDelegateTest, SettingsAreOnDiskBeforeTheQuitWaitsForTheSleepHelper) {
    writeRecord(1);
    const auto file = root() / "settings" / "defaults.json";
    auto platform = makeMemoryPlatform();
    // Far longer than the test: only the delegate can make it write.
    platform->defaults = std::make_shared<FileDefaults>(file, std::chrono::hours(1));
    auto* helper = dynamic_cast<MemorySleepHelperLink*>(platform->sleepHelper.get());
    ASSERT_NE(helper, nullptr);
    services = std::make_unique<test::TestServices>(std::move(platform));
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    // Lid-closed mode holds a sleep lease, given back at quit with a round trip.
    helper->state = SleepHelperLink::UnitState::running;
    services->sleepHelper.refresh();
    while (!helper->sent.empty()) helper->answer(false);
    services->keepAwake.setLidClosed(true);
    ASSERT_FALSE(helper->sent.empty());
    helper->answer(true);
    ASSERT_TRUE(services->keepAwake.status().lidClosed);

    services->settings.setLockTitle("Desk");
    std::optional<std::string> onDiskWhileWaiting;
    helper->whileWaiting = [&] {
        std::ifstream in(file);
        const auto j = nlohmann::json::parse(in, nullptr, false);
        onDiskWhileWaiting = j.is_object() ? j.value("lockTitle", "") : "";
    };
    app->quit();
    EXPECT_EQ(exits, std::vector<int>{0});
    ASSERT_TRUE(onDiskWhileWaiting) << "no round trip with the sleep helper at quit";
    EXPECT_EQ(*onDiskWhileWaiting, "Desk");
}

TEST_F(AppDelegateTest, TheScreensAreCoveredBeforeAskingTheSessionOrThePowerManager) {
    writeRecord(1);
    auto& session = services->memorySessionLock();
    auto& power = services->memoryPower();
    session.holdAnswers = true;
    power.holdAnswers = true;
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();

    session.reading = true;
    app->lockNow();
    ASSERT_EQ(lockerLog.locks.size(), 1u) << "covered without waiting for either answer";
    EXPECT_FALSE(app->idleSleepGuard().active());
    EXPECT_FALSE(app->observedVerifiedMacOSLock());
    session.answerWaiting();
    power.answerWaiting();
    EXPECT_TRUE(app->observedVerifiedMacOSLock()) << "a session locked at lock time counts once the answer is in";
    EXPECT_TRUE(app->idleSleepGuard().active());
    EXPECT_EQ(power.held.size(), 1u);
    app->locker()->unlock(false);

    // A session signal that comes before the lock-time answer has the newer
    // word; an assertion granted after the unlock is given straight back.
    session.reading = false;
    app->lockNow();
    session.reading = true;
    session.emitLocked();
    ASSERT_TRUE(app->observedVerifiedMacOSLock());
    session.reading = false;
    session.answerWaiting();
    EXPECT_TRUE(app->observedVerifiedMacOSLock()) << "the stale answer was applied";
    app->locker()->unlock(false);
    power.answerWaiting();
    EXPECT_FALSE(app->idleSleepGuard().active());
    EXPECT_TRUE(power.held.empty()) << "the display would never sleep again";

    // Answers that arrive after the delegate is gone change nothing.
    app->lockNow();
    app.reset();
    session.answerWaiting();
    power.answerWaiting();
    EXPECT_TRUE(power.held.empty());
}

TEST_F(AppDelegateTest, ReopenOpensSettingsOrSetupOnlyWhenNoWindowIsVisible) {
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    app->reopen();
    EXPECT_EQ(setupLog.shown, 1) << "no password: setup";

    writeRecord(1);
    app->reopen();
    ASSERT_NE(app->mainWindow(), nullptr);
    EXPECT_TRUE(app->mainWindow()->window()->isVisible());
    app->mainWindow()->model().setSelection(SettingsModel::Pane::alerts);
    app->reopen();
    EXPECT_EQ(app->mainWindow()->model().selection(), SettingsModel::Pane::alerts) << "a visible window: nothing";
    EXPECT_EQ(countLog("showMain"), 1);
    app->applicationWillTerminate();
}

// A later launch's --open-settings=<pane> opens that pane, also over a
// window already shown.
TEST_F(AppDelegateTest, ReopenWithAPaneOpensThatPane) {
    writeRecord(1);
    auto app = makeDelegate();
    app->applicationDidFinishLaunching();
    app->reopen(std::string("alerts"));
    ASSERT_NE(app->mainWindow(), nullptr);
    EXPECT_TRUE(app->mainWindow()->window()->isVisible());
    EXPECT_EQ(app->mainWindow()->model().selection(), SettingsModel::Pane::alerts);
    app->reopen(std::string("agents"));
    EXPECT_EQ(app->mainWindow()->model().selection(), SettingsModel::Pane::agents);
    app->applicationWillTerminate();

    using Args = std::vector<std::string>;
    EXPECT_EQ(AppDelegate::settingsPaneArgument(Args{"--x", "--open-settings=agents", "--open-settings=lock"}),
              "agents");
    EXPECT_EQ(AppDelegate::settingsPaneArgument(Args{"--open-settings"}), "");
    EXPECT_EQ(AppDelegate::settingsPaneArgument(Args{"--open-pairing"}), std::nullopt);
}

// ---- The program as a process ------------------------------------------------

// The program started with the test's HOME and data folder, no message bus
// and the given display settings; its output is collected.
using Environment = std::vector<std::pair<std::string, std::string>>;

class AppProcess {
public:
    explicit AppProcess(const Environment& env, const char* argument = nullptr) {
        auto out = UniquePipe::open();
        if (!out) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out->write.get(), 1);
            ::dup2(out->write.get(), 2);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
            ::unsetenv("QT_QPA_PLATFORM");
            ::unsetenv("DISPLAY");
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            ::execl(TARNWICK_APP_PATH, TARNWICK_APP_PATH, argument, nullptr);
            ::_exit(127);
        }
        out_ = std::move(out->read);
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;
    ~AppProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    void signal(int s) const { ::kill(pid_, s); }
    // The raw wait status.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // What it said up to the end of its first line.
    std::string firstLine() {
        std::string said;
        for (char c = 0; said.find('\n') == std::string::npos && ::read(out_.get(), &c, 1) == 1;) said += c;
        return said;
    }
    std::string output() {
        std::string said;
        char buf[512];
        for (ssize_t n; (n = ::read(out_.get(), buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
        return said;
    }

private:
    pid_t pid_ = -1;
    UniqueFd out_;
};

// What the user unit's Restart=on-failure makes of a wait status: the
// stand-in for the user manager.
bool unitRestarts(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != kExitStatusStartRefused;
    if (!WIFSIGNALED(status)) return false;
    const int s = WTERMSIG(status);
    return s != SIGHUP && s != SIGINT && s != SIGTERM && s != SIGPIPE;
}

class ProgramTest : public AppDelegateTest {
protected:
    static std::string logText() {
        std::string text;
        for (const auto& line : logLines()) text += line + "\n";
        return text;
    }
    static bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    static std::string oneLine(std::string s) {
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
};

TEST_F(ProgramTest, WithoutADisplayItSaysSoInOneLineAndExitsForGood) {
    for (const char* display : {"", ":93"}) {
        SCOPED_TRACE(display);
        AppProcess app(Environment{{"DISPLAY", display}});
        const std::string said = app.output();
        const int status = app.wait();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), kExitStatusStartRefused);
        EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
        EXPECT_EQ(said.rfind("Tarnwick needs an X display and cannot start: ", 0), 0u) << said;
    }
}

TEST_F(ProgramTest, ASecondLaunchAsksTheRunningOneToShowItself) {
    // With a password set, launching opens no window, so the reopen has
    // something to show.
    writeRecord(1);
    AppProcess first(Environment{{"QT_QPA_PLATFORM", "offscreen"}});
    const auto socket = SupportFolder::path() / "instance.sock";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(socket); }));

    AppProcess second(Environment{{"QT_QPA_PLATFORM", "offscreen"}});
    const std::string said = second.output();
    const int status = second.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitStatusStartRefused);
    EXPECT_EQ(said, "Tarnwick is already running for this user.\n");
    EXPECT_EQ(countLog("second instance refused: Tarnwick is already running; asked it to show itself"), 1);
    // No window is open: reopening shows the settings window.
    ASSERT_TRUE(waitFor([&] { return countLog("reopen: a second launch asked this instance to show itself") == 1; }));
    ASSERT_TRUE(waitFor([&] { return countLog("showMain") == 1; }));

    // A settings pane asked of a later launch opens in the running one.
    AppProcess third(Environment{{"QT_QPA_PLATFORM", "offscreen"}}, "--open-settings=agents");
    EXPECT_EQ(third.output(), "Tarnwick is already running for this user.\n");
    third.wait();
    ASSERT_TRUE(waitFor([&] { return countLog("reopen: a second launch asked this instance to open settings") == 1; }));
    ASSERT_TRUE(waitFor([&] { return countLog("showMain") == 2; }));

    // So does a wish to pair: the running one asks for pairing, and opens
    // no settings for it.
    AppProcess fourth(Environment{{"QT_QPA_PLATFORM", "offscreen"}}, "--open-pairing");
    EXPECT_EQ(fourth.output(), "Tarnwick is already running for this user.\n");
    fourth.wait();
    ASSERT_TRUE(
        waitFor([&] { return countLog("reopen: a second launch asked this instance to pair an iPhone") == 1; }));
    EXPECT_EQ(countLog("second instance refused: Tarnwick is already running; asked it to show itself"), 3);
    EXPECT_EQ(countLog("reopen: a second launch asked this instance to show itself"), 1);
    EXPECT_EQ(countLog("showMain"), 2);

    first.signal(SIGTERM);
    const int firstStatus = first.wait();
    EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << "unlocked: a clean exit";
    EXPECT_FALSE(std::filesystem::exists(socket));
}

// Whether some process holds an flock on `file`, read from /proc/locks so
// that looking never takes it.
bool flockHeld(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(st.st_ino);
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::string number, kind, advisory, mode, pid, device;
        in >> number >> kind >> advisory >> mode >> pid >> device;
        if (kind == "FLOCK" && device.ends_with(inode)) return true;
    }
    return false;
}

// A later launch with --open-pairing right after the first start took the
// instance lock, long before it has finished launching: the running one asks
// for pairing once it can, and the later launch says it was heard. The first
// start is held still from the moment it took the lock until the later one
// has asked, however fast either runs.
TEST_F(ProgramTest, OpenPairingRightAfterTheFirstStartIsHeldUntilItCanPair) {
    writeRecord(1);
    AppProcess first(Environment{{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(waitFor([] { return flockHeld(SupportFolder::path() / "tarnwick.lock"); }));
    first.signal(SIGSTOP);
    AppProcess second(Environment{{"QT_QPA_PLATFORM", "offscreen"}}, "--open-pairing");
    // Said just before it asks.
    std::string said = second.firstLine();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.signal(SIGCONT);
    said += second.output();
    EXPECT_EQ(said, "Tarnwick is already running for this user.\n");
    second.wait();
    EXPECT_EQ(countLog("second instance refused: Tarnwick is already running; asked it to show itself"), 1)
        << logText();
    ASSERT_TRUE(waitFor([&] { return countLog("reopen: a second launch asked this instance to pair an iPhone") == 1; }))
        << logText();
    // Acted on as a start with --open-pairing would: once launching is done.
    const auto lines = logLines();
    const auto launched = std::ranges::find_if(
        lines, [](const std::string& l) { return l.find("applicationDidFinishLaunching") != std::string::npos; });
    const auto asked = std::ranges::find_if(lines, [](const std::string& l) {
        return l.find("reopen: a second launch asked this instance to pair an iPhone") != std::string::npos;
    });
    EXPECT_LT(launched, asked) << logText();

    first.signal(SIGTERM);
    const int status = first.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The password can be reset only by a start of its own: with Tarnwick
// running, a start with --reset-password says to quit it first, exits with a
// failure and leaves the record and the running program as they were.
TEST_F(ProgramTest, ResetPasswordWhileRunningSaysToQuitFirstAndResetsNothing) {
    writeRecord(1);
    const std::string before = contents(recordFile());
    AppProcess first(Environment{{"QT_QPA_PLATFORM", "offscreen"}});
    const auto socket = SupportFolder::path() / "instance.sock";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(socket); }));

    AppProcess reset(Environment{{"QT_QPA_PLATFORM", "offscreen"}}, "--reset-password");
    const std::string said = reset.output();
    const int status = reset.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(said,
              "Tarnwick is already running for this user: quit it first, then start it with --reset-password.\n");
    EXPECT_EQ(countLog("second instance refused: --reset-password while Tarnwick is running; nothing was reset"), 1);
    EXPECT_EQ(contents(recordFile()), before) << "the record is kept";
    EXPECT_EQ(countLog("reopen: a second launch asked this instance to show itself"), 0)
        << "the running one is not asked to open anything";

    first.signal(SIGTERM);
    const int firstStatus = first.wait();
    EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << "ran on until quit";
    EXPECT_EQ(countLog("showMain"), 0);
}

// kill -9 of a locked Tarnwick under a supervisor that restarts as the user
// unit does: the screens are covered again at once. A quit while unlocked is
// not restarted.
TEST_F(ProgramTest, KilledWhileLockedItIsRestartedAndLocksAgain) {
    test::VirtualDisplay display;
    if (!display.start()) GTEST_SKIP() << "Xvfb could not be started";
    writeRecord(1);
    LockState::mark();
    const Environment env{{"DISPLAY", display.name()}};
    auto covered = [&](int n) { return waitFor([&] { return countLog("event tap installed") == n; }); };

    auto app = std::make_unique<AppProcess>(env);
    ASSERT_TRUE(covered(1)) << "locked at start by the marker; the log:\n" << logText();
    for (int signal : {SIGKILL, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const int before = countLog("event tap installed");
        const auto killedAt = std::chrono::steady_clock::now();
        app->signal(signal);
        const int status = app->wait();
        ASSERT_TRUE(unitRestarts(status)) << "wait status " << status;
        app = std::make_unique<AppProcess>(env);
        ASSERT_TRUE(covered(before + 1)) << logText();
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count();
        std::cout << "covered again " << took << " s after signal " << signal << "\n";
    }
    app->signal(SIGKILL);
    app->wait();

    LockState::clear();
    const int launches = countLog("applicationDidFinishLaunching");
    app = std::make_unique<AppProcess>(env);
    ASSERT_TRUE(waitFor([&] { return countLog("applicationDidFinishLaunching") > launches; }));
    app->signal(SIGTERM);
    const int status = app->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(unitRestarts(status));
}

}  // namespace
}  // namespace tarnwick
