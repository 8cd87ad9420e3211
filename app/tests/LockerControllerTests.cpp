#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QStyleHints>
#include <QTest>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "KeyCodes.h"
#include "Lock/LockerController.h"
#include "ManualLockTimers.h"
#include "Views/PINInputView.h"
#include "memory/MemoryInputGuard.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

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
        services.timers = &timers;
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
    testing::ManualLockTimers timers;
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

    // The lockout counts down once a second and lets the next guess in when it ends.
    for (int left = 5; left >= 1; --left) {
        EXPECT_EQ(status(), "Too many attempts. Try again in " + std::to_string(left) + "s.");
        timers.advance(999ms);
        EXPECT_EQ(status(), "Too many attempts. Try again in " + std::to_string(left) + "s.");
        EXPECT_FALSE(controller->activePanel()->passwordField()->isEnabled());
        timers.advance(1ms);
    }
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(controller->activePanel()->passwordField()->isEnabled());
    submit("nope");
    EXPECT_EQ(status(), "Too many attempts. Try again in 10s.") << "the count is not forgiven by the wait";

    // Each failure is logged with its count and any lockout, never with what was typed.
    std::vector<std::string> rejected;
    for (const auto& line : logLines) {
        EXPECT_EQ(line.find("nope"), std::string::npos) << line;
        if (line.starts_with("credential rejected")) rejected.push_back(line);
    }
    EXPECT_EQ(rejected, (std::vector<std::string>{"credential rejected: failed attempt 1",
                                                  "credential rejected: failed attempt 2",
                                                  "credential rejected: failed attempt 3; input locked out for 5 s",
                                                  "credential rejected: failed attempt 4; input locked out for 10 s"}));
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
    biometrics.available = false;
    controller->lock(LockTrigger::manual());
    controller->activePanel()->passwordField()->setText("right");
    controller->submitCredential();
    // The match can reach the controller only once the event loop runs again,
    // by then after another unlock and inside a new lock with its own check running.
    controller->requestUnlock(UnlockVerification::byCompanion("Phone"));
    controller->lock(LockTrigger::manual());
    // One worker runs the checks in turn and their results arrive in order:
    // once the second is in, the first was delivered before it.
    submit("nope");
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(unlocks.size(), 1u);
    EXPECT_TRUE(controller->isLocked()) << "the old check's match must not end the new lock";
    EXPECT_EQ(controller->session().failedAttempts(), 1);
    EXPECT_EQ(status(), "Incorrect — try again.");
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

TEST_F(LockerControllerTest, AKeyboardHeldElsewhereAtTheLockIsTakenOnTheGuardsNextRound) {
    biometrics.available = false;
    guard.startResult = InputGuard::StartResult::grabFailed;
    controller->lock(LockTrigger::manual());
    QLineEdit* field = controller->activePanel()->passwordField();
    EXPECT_EQ(status(), "Couldn't start input protection — the screen is still locked.");
    EXPECT_FALSE(field->isEnabled()) << "what is typed would reach the program holding the keyboard";
    const std::string takenBack = "input protection taken back: every key and click goes to the lock again";
    guard.startResult = InputGuard::StartResult::held;  // that program lets go
    timers.advance(249ms);
    EXPECT_FALSE(guard.held);
    EXPECT_EQ(timesLogged(takenBack), 0);
    timers.advance(1ms);
    EXPECT_TRUE(guard.held) << "taken on the guard's round every 250 ms";
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(field->isEnabled());
    // The log tells the whole story: failed at the lock, then taken back, once.
    EXPECT_TRUE(logged("event tap create failed: another program holds the keyboard or pointer"));
    EXPECT_EQ(timesLogged(takenBack), 1);
    EXPECT_FALSE(logged("event tap re-enabled after system disable"));
    timers.advance(1000ms);
    EXPECT_EQ(timesLogged(takenBack), 1);

    // Taken by the guard on its own, between the controller's rounds: logged all the same.
    controller->unlock(false);
    guard.startResult = InputGuard::StartResult::grabFailed;
    controller->lock(LockTrigger::manual());
    guard.held = true;
    timers.advance(250ms);
    EXPECT_EQ(timesLogged(takenBack), 2);
    EXPECT_EQ(status(), "");
}

// The guards report what they see at once; the lock's own round only catches
// what they miss. It comes every quarter second while anything is amiss, and
// once a second while the lock is whole, so that an idle lock lets the machine rest.
TEST_F(LockerControllerTest, TheLockLooksItselfOverEverySecondWhenWholeAndFourTimesASecondWhenNot) {
    biometrics.available = false;
    controller->lock(LockTrigger::manual());
    timers.advance(250ms);
    ASSERT_TRUE(guard.held);
    // A grab lost without notice from a whole lock: the next round, a second on, takes it back.
    guard.held = false;
    timers.advance(999ms);
    EXPECT_FALSE(guard.held) << "looked at before the second was up";
    timers.advance(1ms);
    EXPECT_TRUE(guard.held);

    // Lost again while another program keeps it: tried every quarter second until it comes back.
    timers.advance(250ms);  // found whole again: back to once a second
    guard.held = false;
    guard.startResult = InputGuard::StartResult::grabFailed;
    const int before = guard.reasserts;
    timers.advance(1000ms);
    EXPECT_EQ(guard.reasserts - before, 1);
    timers.advance(750ms);
    EXPECT_EQ(guard.reasserts - before, 4) << "a round every 250 ms while the grab is held elsewhere";
    guard.startResult = InputGuard::StartResult::held;
    timers.advance(250ms);
    EXPECT_TRUE(guard.held);
    timers.advance(250ms);  // whole
    guard.held = false;
    timers.advance(999ms);
    EXPECT_FALSE(guard.held) << "once whole, the lock is looked at once a second again";
    timers.advance(1ms);
    EXPECT_TRUE(guard.held);
}

// A lock left alone stops its caret blinking, which would wake the machine
// twice a second for nobody; any key or click lets it blink again, and the
// unlock gives back the blink the application had.
TEST_F(LockerControllerTest, TheCaretRestsWhileTheLockIsLeftAlone) {
    QStyleHints* hints = QGuiApplication::styleHints();
    const int blink = hints->cursorFlashTime();
    ASSERT_GT(blink, 0);
    biometrics.available = false;
    controller->lock(LockTrigger::manual());
    timers.advance(9999ms);
    EXPECT_EQ(hints->cursorFlashTime(), blink);
    timers.advance(1ms);
    EXPECT_EQ(hints->cursorFlashTime(), 0) << "still blinking ten seconds after the last key";
    using Kind = InputGuard::ObservedInput::Kind;
    for (const Kind kind : {Kind::keyDown, Kind::keyUp, Kind::pointerDown, Kind::scroll}) {
        guard.observer({kind, kind == Kind::keyDown || kind == Kind::keyUp ? 0 : -1, 0});
        EXPECT_EQ(hints->cursorFlashTime(), blink) << "input of kind " << static_cast<int>(kind);
        timers.advance(9999ms);
        EXPECT_EQ(hints->cursorFlashTime(), blink) << "rested early after input of kind " << static_cast<int>(kind);
        timers.advance(1ms);
        EXPECT_EQ(hints->cursorFlashTime(), 0);
    }
    controller->unlock(false);
    EXPECT_EQ(hints->cursorFlashTime(), blink);
    controller->lock(LockTrigger::manual());
    controller->unlock(false);
    timers.advance(10s);
    EXPECT_EQ(hints->cursorFlashTime(), blink) << "an unlock before the rest leaves the blink alone";
}

TEST_F(LockerControllerTest, NoScreensAtAllIsLoggedOncePerEpisodeAndRetriedLessOften) {
    const std::string deferred = "display reconciliation deferred: no screens";
    // The moments, from now, at which the screens are asked for again.
    const auto nextAsks = [&](std::size_t count) {
        std::vector<long> at;
        const auto start = timers.now();
        for (int asked = screensAsked; at.size() < count && timers.now() - start < 30s;) {
            timers.advance(1ms);
            if (screensAsked != asked) at.push_back(static_cast<long>((timers.now() - start).count()));
            asked = screensAsked;
        }
        return at;
    };
    controller->lock(LockTrigger::manual());
    noScreens = true;
    controller->reconcileDisplayWindows();
    EXPECT_EQ(nextAsks(8), (std::vector<long>{50, 150, 350, 750, 1550, 3150, 6350, 9550}))
        << "retried after 50 ms, then twice as long each time, up to 3.2 s";
    EXPECT_EQ(timesLogged(deferred), 1);
    EXPECT_TRUE(controller->isLocked());
    for (const auto& panel : controller->panels()) EXPECT_TRUE(panel->window()->isVisible());

    noScreens = false;
    timers.advance(3200ms);
    EXPECT_TRUE(logged("display reconciliation resumed: screens are back"));
    noScreens = true;
    controller->reconcileDisplayWindows();
    EXPECT_EQ(timesLogged(deferred), 2) << "a new episode is logged again";
    EXPECT_EQ(nextAsks(1), std::vector<long>{50}) << "and starts with the short wait again";
    controller->unlock(false);
    EXPECT_TRUE(nextAsks(1).empty()) << "no retries once unlocked";
}

// The gate reads the keyboard every 25 ms and gives up at 450 ms. Input stays
// off, and whatever landed in the field meanwhile is thrown away, until both
// the shortcut's key and its modifiers are up; it comes on at the first moment
// that is seen, and not a moment before.
TEST_F(LockerControllerTest, HotKeyLockWaitsForTheKeysToBeReleased) {
    constexpr auto ctrl = keycodes::kControl, alt = keycodes::kOption, shift = keycodes::kShift;
    constexpr int kKey = keycodes::code(keycodes::Key::l);
    struct Step {
        int at;  // ms after the lock
        std::optional<bool> keyDown;
        std::optional<std::uint32_t> modifiers;
        bool keyUpSeen = false;  // the guard reports the key's release as an event
    };
    const struct Case {
        const char* name;
        std::uint32_t shortcut;
        bool keyDown;
        std::uint32_t modifiers;
        std::vector<Step> steps;
        int enabledAt;
    } cases[] = {
        {"key then modifier up between polls: the next poll", ctrl | alt, true, ctrl,
         {{110, false, {}}, {160, {}, 0u}}, 175},
        {"a modifier outside the shortcut holds nothing", ctrl | alt, true, ctrl, {{60, false, shift}}, 75},
        {"the modifier still held: the give-up", ctrl | alt, true, ctrl, {{30, false, {}}}, 450},
        {"the key still held: the give-up", ctrl, true, ctrl, {{30, {}, 0u}}, 450},
        {"a seen key-up needs no poll", 0, true, 0, {{60, {}, {}, true}}, 60},
        {"without modifiers only the key counts", 0, true, shift, {{210, false, {}}}, 225},
        {"nothing held at the lock: no wait", ctrl | alt, false, 0, {}, 0},
    };
    biometrics.available = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guard.keysDown = c.keyDown ? std::set<int>{kKey} : std::set<int>{};
        guard.modifiers = c.modifiers;
        controller->lock(LockTrigger::byHotKey({kKey, c.shortcut, "L"}));
        QLineEdit* field = controller->activePanel()->passwordField();
        if (controller->hotKeyGatePending()) field->setText("l");  // the shortcut's own key
        std::optional<int> enabledAt;
        for (int t = 0; t <= 500; ++t) {
            if (t > 0) timers.advance(1ms);
            for (const Step& step : c.steps) {
                if (step.at != t) continue;
                if (step.keyDown) guard.keysDown = *step.keyDown ? std::set<int>{kKey} : std::set<int>{};
                if (step.modifiers) guard.modifiers = *step.modifiers;
                if (step.keyUpSeen) guard.observer({InputGuard::ObservedInput::Kind::keyUp, kKey, guard.modifiers});
            }
            ASSERT_EQ(field->isEnabled(), !controller->hotKeyGatePending()) << t << " ms";
            if (!enabledAt && field->isEnabled()) enabledAt = t;
            if (enabledAt) {
                EXPECT_TRUE(field->isEnabled()) << "off again at " << t << " ms";
            }
        }
        EXPECT_EQ(enabledAt, c.enabledAt);
        EXPECT_TRUE(field->text().isEmpty());
        EXPECT_TRUE(controller->inputEnabled());
        controller->unlock(false);
    }
}

TEST_F(LockerControllerTest, HotKeyGateGivesUpWhenTheKeysStayDown) {
    guard.keysDown = {37};
    controller->lock(LockTrigger::byHotKey({37, 0, "L"}));
    EXPECT_TRUE(controller->hotKeyGatePending());
    timers.advance(449ms);
    EXPECT_TRUE(controller->hotKeyGatePending());
    EXPECT_FALSE(controller->inputEnabled());
    EXPECT_FALSE(controller->activePanel()->passwordField()->isEnabled());
    timers.advance(1ms);
    EXPECT_FALSE(controller->hotKeyGatePending()) << "given up at 450 ms";
    EXPECT_TRUE(controller->inputEnabled());
    EXPECT_TRUE(controller->activePanel()->passwordField()->isEnabled());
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

TEST_F(LockerControllerTest, TheFingerprintPromptOpensOnItsOwnShortlyAfterTheLock) {
    options.useTouchID = true;
    options.touchIDPromptOnLock = true;
    controller->lock(LockTrigger::manual());
    EXPECT_EQ(status(), "") << "no hint while the prompt is about to open";
    timers.advance(349ms);
    EXPECT_FALSE(biometrics.pending);
    timers.advance(1ms);
    EXPECT_TRUE(biometrics.pending);
    EXPECT_TRUE(controller->biometricInProgress());
    biometrics.pending(LockBiometrics::Outcome::cancelled);
    EXPECT_EQ(status(), "Press Return or tap Use Touch ID to unlock with your fingerprint.");
    EXPECT_FALSE(controller->biometricInProgress());
}

}  // namespace
}  // namespace tarnwick
