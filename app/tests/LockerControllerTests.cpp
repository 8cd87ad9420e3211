#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "KeyCodes.h"
#include "Lock/LockerController.h"
#include "Views/PINInputView.h"
#include "memory/MemoryInputGuard.h"

namespace tarnwick {
namespace {

QApplication& app() {
    static int argc = 1;
    static char name[] = "lock_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *instance;
}

struct FakeBiometrics : LockBiometrics {
    bool available = true;
    std::function<void(Outcome)> pending;
    int cancels = 0;
    bool isAvailable() override { return available; }
    void evaluate(const std::string&, std::function<void(Outcome)> completion) override {
        pending = std::move(completion);
    }
    void cancel() override { ++cancels; }
};

class LockerControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        LockerServices services;
        services.options = [this] { return options; };
        services.verifyCredential = [this](const crypto::SecretBytes& secret) {
            const std::string_view credential(reinterpret_cast<const char*>(secret.data()), secret.size());
            checkedOffGuiThread = std::this_thread::get_id() != guiThread;
            ++checks;
            lastCredential = credential;
            if (checkThrows) throw std::runtime_error("record read failed");
            if (credential == "right" || credential == "2468" || credential == "246813")
                return CredentialMatch::password;
            if (credential == "RECOVERY") return CredentialMatch::recovery;
            return CredentialMatch::none;
        };
        services.guard = &guard;
        services.log = [this](const std::string& line) { logLines.push_back(line); };
        services.biometrics = &biometrics;
        services.captureFailedAttempt = [this](int attempt, int) { photos.push_back(attempt); };
        services.screens = [this] {
            ++screensAsked;
            return noScreens ? QList<QScreen*>{} : QGuiApplication::screens();
        };
        controller =
            std::make_unique<LockerController>(services, [this](bool recovery) { unlocks.push_back(recovery); });
    }

    void submit(const QString& text) {
        QLineEdit* field = controller->activePanel()->passwordField();
        field->setText(text);
        controller->submitCredential();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->session().checkInFlight(); }, 5000));
    }
    std::string status() const { return controller->session().lastStatus().text; }
    bool logged(const std::string& line) const { return timesLogged(line) > 0; }
    long timesLogged(const std::string& line) const { return std::count(logLines.begin(), logLines.end(), line); }

    LockScreenOptions options;
    MemoryInputGuard guard;
    FakeBiometrics biometrics;
    std::vector<std::string> logLines;
    std::vector<bool> unlocks;
    std::vector<int> photos;
    bool noScreens = false;
    std::atomic<bool> checkThrows{false};
    int screensAsked = 0;
    std::thread::id guiThread = std::this_thread::get_id();
    std::atomic<bool> checkedOffGuiThread{false};
    std::atomic<int> checks{0};
    std::string lastCredential;  // written on the check's thread, read after it finished
    std::unique_ptr<LockerController> controller;
};

TEST_F(LockerControllerTest, LockCoversEveryScreenAndHoldsTheInput) {
    biometrics.available = false;
    controller->lock(LockTrigger::manual());
    ASSERT_EQ(controller->panels().size(), QGuiApplication::screens().size());
    LockScreenPanel* active = controller->activePanel();
    ASSERT_NE(active, nullptr);
    EXPECT_TRUE(active->window()->isVisible());
    EXPECT_TRUE(active->isActive());
    EXPECT_TRUE(active->passwordField()->isEnabled());
    EXPECT_TRUE(guard.held);
    EXPECT_EQ(guard.window, active->window()->winId());
    EXPECT_TRUE(logged("event tap installed"));
    EXPECT_EQ(status(), "");
    EXPECT_FALSE(active->timeLabel()->text().isEmpty());
    EXPECT_LE(active->timeLabel()->text().count(':'), 1) << "hours and minutes, never seconds";
}

TEST_F(LockerControllerTest, ControlEditsTheFieldWhileSuperAndCopyStayBlocked) {
    controller->lock(LockTrigger::manual());
    ASSERT_TRUE(guard.filter);
    constexpr auto ctrl = keycodes::kControl, shift = keycodes::kShift, alt = keycodes::kOption,
                   super = keycodes::kCommand;
    const struct {
        const char* name;
        int keyCode;
        std::uint32_t flags;
        bool blocked;
    } cases[] = {
        {"Ctrl+A", 0, ctrl, false},        {"Ctrl+V", 9, ctrl, false},
        {"Ctrl+Z", 6, ctrl, false},        {"Ctrl+Shift+Z", 6, ctrl | shift, false},
        {"Ctrl+Left", 123, ctrl, false},   {"Ctrl+Backspace", 51, ctrl, false},
        {"Ctrl+C", 8, ctrl, true},         {"Ctrl+X", 7, ctrl, true},
        {"Ctrl+Tab", 48, ctrl, true},      {"Ctrl+Alt+V", 9, ctrl | alt, true},
        {"Super+V", 9, super, true},       {"Super+A", 0, super, true},
        {"Super+Ctrl+V", 9, super | ctrl, true},
        {"V", 9, 0, false},                {"Shift+V", 9, shift, false},
        {"Alt+Space", 49, alt, true},      {"F5", 96, 0, true},
    };
    for (const auto& c : cases) EXPECT_EQ(guard.filter(c.keyCode, c.flags), c.blocked) << c.name;
}

TEST_F(LockerControllerTest, TheCheckGetsTheTypedTextAsUtf8) {
    biometrics.available = false;
    controller->lock(LockTrigger::manual());
    submit(QString::fromUtf8("p\u00e4ss \u20ac\U0001F511"));
    EXPECT_EQ(lastCredential, "p\u00e4ss \u20ac\U0001F511");
    EXPECT_EQ(checks, 1);
}

TEST_F(LockerControllerTest, TheStatusPillFitsItsMessageOnAtMostTwoLines) {
    app();
    LockStatusView view;
    auto* label = view.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    const int line = label->fontMetrics().lineSpacing();
    view.show("Incorrect — try again.", LockStatusTone::error);
    EXPECT_EQ(label->height(), label->heightForWidth(label->width()));
    EXPECT_LT(label->height(), 2 * line) << "a short message stays on one line";
    view.show(QString::fromUtf8(lock_texts::inputProtectionFailed), LockStatusTone::error);
    EXPECT_LE(label->width(), 280);
    EXPECT_GE(label->height(), 2 * line) << "a long one wraps";
    view.show(QString(400, 'x') + " " + QString(400, 'y') + " " + QString(400, 'z'), LockStatusTone::info);
    EXPECT_LE(label->height(), 2 * line);
    view.show("", LockStatusTone::info);
    EXPECT_FALSE(view.pillVisible());
}

TEST_F(LockerControllerTest, WrongGuessesCountThenLockOutAndRefuseThePhone) {
    biometrics.available = false;
    options.capturePhotoOnFailure = true;
    controller->lock(LockTrigger::manual());
    submit("");
    EXPECT_EQ(controller->session().failedAttempts(), 0) << "an empty field counts nothing";
    submit("nope");
    EXPECT_EQ(status(), "Incorrect — try again.");
    EXPECT_TRUE(controller->activePanel()->passwordField()->text().isEmpty());
    EXPECT_TRUE(controller->activePanel()->passwordField()->isEnabled());
    EXPECT_TRUE(controller->activePanel()->status()->pillVisible());
    submit("nope");
    submit("nope");
    EXPECT_TRUE(checkedOffGuiThread);
    EXPECT_EQ(status(), "Too many attempts. Try again in 5s.");
    EXPECT_EQ(controller->activePanel()->status()->text().toStdString(), status());
    EXPECT_FALSE(controller->activePanel()->passwordField()->isEnabled());
    EXPECT_EQ(photos, (std::vector<int>{1, 2, 3}));

    EXPECT_FALSE(controller->requestUnlock(UnlockVerification::byCompanion("Phone")));
    EXPECT_TRUE(logged("requestUnlock refused during lockout: companion(Phone)"));
    EXPECT_TRUE(controller->isLocked());
    EXPECT_TRUE(unlocks.empty());
}

TEST_F(LockerControllerTest, RightPasswordOrRecoveryCodeUnlocksAndReleasesEverything) {
    biometrics.available = false;
    controller->lock(LockTrigger::manual());
    submit("right");
    EXPECT_EQ(unlocks, std::vector<bool>{false});
    EXPECT_FALSE(controller->isLocked());
    EXPECT_FALSE(guard.held);
    for (const auto& panel : controller->panels()) EXPECT_FALSE(panel->window()->isVisible());
    EXPECT_TRUE(logged("unlock begin recoveryUsed=false"));

    controller->lock(LockTrigger::manual());
    submit("RECOVERY");
    EXPECT_EQ(unlocks, (std::vector<bool>{false, true}));
}

TEST_F(LockerControllerTest, PhoneUnlocksOnlyWhileLocked) {
    EXPECT_FALSE(controller->requestUnlock(UnlockVerification::byCompanion("Phone")));
    EXPECT_TRUE(logLines.empty());
    controller->lock(LockTrigger::manual());
    EXPECT_TRUE(controller->requestUnlock(UnlockVerification::byCompanion("Phone")));
    EXPECT_TRUE(logged("requestUnlock: companion(Phone)"));
    EXPECT_EQ(unlocks, std::vector<bool>{false});
}

TEST_F(LockerControllerTest, AResultArrivingAfterAnotherUnlockIsIgnored) {
    controller->lock(LockTrigger::manual());
    controller->activePanel()->passwordField()->setText("right");
    controller->submitCredential();
    controller->requestUnlock(UnlockVerification::byCompanion("Phone"));
    controller->lock(LockTrigger::manual());
    QTest::qWait(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return unlocks.size() >= 1; }, 2000));
    QCoreApplication::processEvents();
    EXPECT_EQ(unlocks.size(), 1u);
    EXPECT_TRUE(controller->isLocked()) << "the old check's match must not end the new lock";
}

TEST_F(LockerControllerTest, ACheckThatFailsWithAnErrorIsAFailedAttemptNotACrash) {
    biometrics.available = false;
    controller->lock(LockTrigger::manual());
    checkThrows = true;
    submit("right");
    EXPECT_TRUE(controller->isLocked());
    EXPECT_TRUE(unlocks.empty());
    EXPECT_EQ(controller->session().failedAttempts(), 1);
    EXPECT_EQ(status(), "Incorrect — try again.");
    EXPECT_TRUE(controller->activePanel()->passwordField()->isEnabled()) << "the next guess can be typed";
    checkThrows = false;
    submit("right");
    EXPECT_EQ(unlocks, std::vector<bool>{false});
}

TEST_F(LockerControllerTest, WithoutInputProtectionTheScreensStayCovered) {
    guard.startResult = InputGuard::StartResult::unprotectedSession;
    biometrics.available = false;
    controller->lock(LockTrigger::manual());
    EXPECT_TRUE(controller->isLocked());
    EXPECT_EQ(status(), "Couldn't start input protection — the screen is still locked.");
    for (const auto& panel : controller->panels()) EXPECT_TRUE(panel->window()->isVisible());
}

TEST_F(LockerControllerTest, NoScreensAtAllIsLoggedOncePerEpisodeAndRetriedLessOften) {
    const std::string deferred = "display reconciliation deferred: no screens";
    controller->lock(LockTrigger::manual());
    noScreens = true;
    const int before = screensAsked;
    controller->reconcileDisplayWindows();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screensAsked >= before + 4; }, 3000)) << "it keeps retrying";
    EXPECT_EQ(timesLogged(deferred), 1);
    EXPECT_TRUE(controller->isLocked());
    for (const auto& panel : controller->panels()) EXPECT_TRUE(panel->window()->isVisible());

    noScreens = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return logged("display reconciliation resumed: screens are back"); }, 5000));
    noScreens = true;
    controller->reconcileDisplayWindows();
    EXPECT_EQ(timesLogged(deferred), 2) << "a new episode is logged again";
    noScreens = false;
    controller->unlock(false);
    const int afterUnlock = screensAsked;
    QTest::qWait(120);
    EXPECT_EQ(screensAsked, afterUnlock) << "no retries once unlocked";
}

TEST_F(LockerControllerTest, HotKeyLockWaitsForTheKeysToBeReleased) {
    guard.keysDown = {37};
    guard.modifiers = keycodes::kControl;
    controller->lock(
        LockTrigger::byHotKey({keycodes::code(keycodes::Key::l), keycodes::kControl | keycodes::kOption, "L"}));
    EXPECT_TRUE(controller->hotKeyGatePending());
    EXPECT_FALSE(controller->activePanel()->passwordField()->isEnabled());
    guard.keysDown.clear();
    QTest::qWait(60);
    EXPECT_TRUE(controller->hotKeyGatePending()) << "the modifier is still held";
    guard.modifiers = keycodes::kShift;  // not part of the shortcut
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->hotKeyGatePending(); }, 400));
    EXPECT_TRUE(controller->activePanel()->passwordField()->isEnabled());
}

TEST_F(LockerControllerTest, HotKeyGateGivesUpWhenTheKeysStayDown) {
    guard.keysDown = {37};
    controller->lock(LockTrigger::byHotKey({37, 0, "L"}));
    EXPECT_TRUE(controller->hotKeyGatePending());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->hotKeyGatePending(); }, 2000));
    EXPECT_TRUE(controller->inputEnabled());
}

TEST_F(LockerControllerTest, PinStyleChecksTheKeypadAndTheRecoveryField) {
    biometrics.available = false;
    options.unlockStyle = UnlockStyle::pin;
    controller->lock(LockTrigger::manual());
    LockScreenPanel* panel = controller->activePanel();
    ASSERT_NE(panel->pinInput(), nullptr);
    EXPECT_EQ(panel->passwordField(), nullptr);
    for (char c : std::string("1111")) QTest::keyClick(panel->pinInput(), c);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->session().failedAttempts() == 1; }, 5000));
    EXPECT_EQ(panel->pinInput()->digits(), "") << "a wrong PIN is cleared";

    controller->toggleRecoveryEntry();
    EXPECT_TRUE(panel->showsRecovery());
    EXPECT_TRUE(panel->pinInput()->isHidden());
    EXPECT_EQ(status(), "Enter your recovery code.");
    panel->recoveryField()->setText("RECOVERY");
    controller->submitRecoveryField();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !unlocks.empty(); }, 5000));
    EXPECT_EQ(unlocks, std::vector<bool>{true});
}

TEST_F(LockerControllerTest, FourAndSixDigitPinsAreCheckedOnceAndUnlock) {
    biometrics.available = false;
    options.unlockStyle = UnlockStyle::pin;
    for (const auto& [length, pin] : {std::pair{4, std::string("2468")}, std::pair{6, std::string("246813")}}) {
        options.pinLength = length;
        checks = 0;
        const auto unlocksBefore = unlocks.size();
        controller->lock(LockTrigger::manual());
        PINInputView* keypad = controller->activePanel()->pinInput();
        // A digit typed after the last one must not start a second check.
        for (char c : pin + "9") QTest::keyClick(keypad, c);
        ASSERT_TRUE(QTest::qWaitFor([&] { return unlocks.size() == unlocksBefore + 1; }, 5000)) << length;
        EXPECT_EQ(checks, 1) << length;
        EXPECT_EQ(unlocks.size(), unlocksBefore + 1) << length;
        EXPECT_FALSE(unlocks.back()) << "a PIN is no recovery code";
    }
}

TEST_F(LockerControllerTest, TouchIDOutcomesAndLateRepliesAfterAnUnlock) {
    options.useTouchID = true;
    controller->lock(LockTrigger::manual());
    EXPECT_EQ(status(), "Press Return or tap Use Touch ID to unlock with your fingerprint.");
    controller->touchIDTapped();
    ASSERT_TRUE(biometrics.pending);
    biometrics.pending(LockBiometrics::Outcome::failed);
    EXPECT_EQ(status(), "Touch ID didn't match. Enter your passcode.");
    EXPECT_EQ(controller->session().failedAttempts(), 0) << "a Touch ID failure is no failed attempt";

    controller->touchIDTapped();
    auto late = biometrics.pending;
    controller->requestUnlock(UnlockVerification::byCompanion("Phone"));
    EXPECT_EQ(biometrics.cancels, 1);
    late(LockBiometrics::Outcome::success);
    EXPECT_EQ(unlocks.size(), 1u) << "the success of a prompt from before the unlock changes nothing";
}

}  // namespace
}  // namespace tarnwick
